#include "chunk_proof.h"

#include <zlib.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/sha256.h"

namespace tavrin::publish {

namespace {

std::optional<std::string> sha256Of(const void* data, std::size_t length) {
  platform::Sha256 sha;
  if (!sha.update(data, length)) return std::nullopt;
  const auto digest = sha.finish();
  if (!digest) return std::nullopt;
  return platform::Sha256::hex(*digest);
}

// The content of one chunk's compressed bytes, inflated with no history; nullopt when they are
// not a deflate stream, or hold more or less than `length` bytes.
std::optional<std::string> inflateAlone(const std::string& raw, int64_t length) {
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return std::nullopt;
  // One byte more than the chunk: content beyond it is caught, not cut off.
  std::string content(static_cast<std::size_t>(length) + 1, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  stream.avail_in = static_cast<uInt>(raw.size());
  stream.next_out = reinterpret_cast<Bytef*>(content.data());
  stream.avail_out = static_cast<uInt>(content.size());
  const int status = inflate(&stream, Z_SYNC_FLUSH);
  const bool whole = (status == Z_OK || status == Z_STREAM_END || status == Z_BUF_ERROR) && stream.avail_in == 0 &&
                     stream.total_out == static_cast<uLong>(length);
  inflateEnd(&stream);
  if (!whole) return std::nullopt;
  content.resize(static_cast<std::size_t>(length));
  return content;
}

}  // namespace

Outcome<void, ChunkProofError> proveChunks(const std::filesystem::path& zip, const BuildManifest& manifest) {
  std::ifstream in(zip, std::ios::binary);
  if (!in) return Failure{ChunkProofError::Unreadable, "cannot read " + zip.string()};
  std::string raw;
  for (const ManifestEntry& entry : manifest.entries) {
    for (const ManifestChunk& chunk : entry.chunks) {
      auto disagrees = [&](const std::string& how) {
        return Failure{ChunkProofError::Disagrees,
                       "the chunk at " + std::to_string(chunk.offset) + " of " + entry.path + " " + how};
      };
      raw.resize(static_cast<std::size_t>(chunk.raw_length));
      in.seekg(static_cast<std::streamoff>(chunk.raw_offset));
      in.read(raw.data(), static_cast<std::streamsize>(raw.size()));
      if (in.gcount() != static_cast<std::streamsize>(raw.size()))
        return Failure{ChunkProofError::Unreadable, "cannot read " + zip.string()};
      if (!chunk.compressed()) {
        if (sha256Of(raw.data(), raw.size()) != chunk.sha256) return disagrees("is not the content it lists");
        continue;
      }
      if (sha256Of(raw.data(), raw.size()) != chunk.raw_sha256) return disagrees("is not the archive's bytes");
      const auto content = inflateAlone(raw, chunk.length);
      if (!content) return disagrees("does not inflate alone to its length");
      if (sha256Of(content->data(), content->size()) != chunk.sha256) return disagrees("inflates to other content");
    }
  }
  return {};
}

}  // namespace tavrin::publish
