// A build's manifest, as the update service (or a static server) hands it out. Parsing either
// refuses it or yields entries that tile the archive up to its central directory, files that
// name a digest, and pieces that cover the archive; nothing else may happen.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "update/protocol/build_manifest.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)tavrin::fuzz::scratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string why;
  const auto manifest = tavrin::BuildManifest::parse(text, &why);
  if (!manifest) {
    FUZZ_CHECK(!why.empty());
    return 0;
  }
  FUZZ_CHECK(manifest->build_size > 0 && manifest->build_sha256.size() == 64);
  int64_t end = 0;
  for (const auto& entry : manifest->entries) {
    FUZZ_CHECK(entry.offset == end && entry.length > 0 && entry.offset + entry.length <= manifest->build_size);
    end = entry.offset + entry.length;
    FUZZ_CHECK(entry.raw_sha256.size() == 64);
    if (entry.kind == tavrin::ManifestEntry::Kind::File) FUZZ_CHECK(entry.size >= 0 && entry.sha256.size() == 64);
    // Chunks tile their file, and their archive bytes follow one another inside the entry.
    int64_t content = 0;
    int64_t raw = entry.offset;
    for (const auto& chunk : entry.chunks) {
      FUZZ_CHECK(chunk.offset == content && chunk.length > 0 && chunk.raw_length > 0);
      // The first begins past the local header; each later one where the one before it ends.
      FUZZ_CHECK(content == 0 ? chunk.raw_offset > raw : chunk.raw_offset == raw);
      FUZZ_CHECK(chunk.compressed() || chunk.raw_length == chunk.length);
      content += chunk.length;
      raw = chunk.raw_offset + chunk.raw_length;
    }
    FUZZ_CHECK(entry.chunks.empty() || (content == entry.size && raw <= entry.offset + entry.length));
  }
  FUZZ_CHECK(end == manifest->directory_offset && manifest->directory_offset <= manifest->build_size);
  FUZZ_CHECK(manifest->piece_size > 0 &&
             static_cast<int64_t>(manifest->pieces.size()) * manifest->piece_size >= manifest->build_size);
  // What parses, writes back to a manifest that parses the same.
  const auto again = tavrin::BuildManifest::parse(manifest->toText());
  FUZZ_CHECK(again && again->entries.size() == manifest->entries.size());
  for (std::size_t i = 0; i < manifest->entries.size(); ++i)
    FUZZ_CHECK(again->entries[i].chunks.size() == manifest->entries[i].chunks.size());
  return 0;
}
