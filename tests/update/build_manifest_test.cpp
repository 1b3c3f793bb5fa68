// The chunk lists of the build manifest: a launcher rebuilds a large file from them, so a list
// that does not make up exactly its file, or whose archive ranges are not the entry's own bytes
// in order, must make the whole manifest unusable.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <tuple>

#include "update/protocol/build_manifest.h"

namespace tavrin {
namespace {

using nlohmann::json;

// Sixty-four copies of one character give every digest field the length of a hex SHA-256; the case
// that sets one to "abc" shows a shorter string is refused.
std::string digest(char c) { return std::string(64, c); }

// One folder, then one file of 60,000 bytes in three chunks whose compressed bytes follow its
// local header, then a link; the central directory after them.
json chunkedManifest() {
  const std::string path = "app/data.bin";
  const int64_t fileOffset = 40;
  // The entry's local header is 30 bytes plus the 12-byte path, 42 in all, so the first chunk's
  // archive bytes start at 40 + 42 = 82.
  const int64_t header = 30 + static_cast<int64_t>(path.size());
  json chunks = json::array();
  int64_t content = 0;
  int64_t raw = fileOffset + header;
  // Each chunk compresses to half its length: content offsets 0, 20000 and 50000, and archive
  // ranges 82+10000, 10082+15000 and 25082+5000, each starting where the previous one ended.
  for (int64_t length : {20000, 30000, 10000}) {
    chunks.push_back({{"offset", content}, {"length", length}, {"sha256", digest('1')}, {"raw_offset", raw},
                      {"raw_length", length / 2}, {"raw_sha256", digest('2')}});
    content += length;
    raw += length / 2;
  }
  // The entry spans its header and all chunk bytes, 30082 - 40 = 30042, so the last chunk's bytes
  // end exactly at the entry's end, which the refusal cases then move past.
  const int64_t fileLength = raw - fileOffset;
  // The link follows at 30082 with 50 bytes, the central directory at 30132, and the build ends
  // 100 bytes later at 30232.
  const int64_t linkOffset = fileOffset + fileLength;
  return {{"format", "tavrin-build-manifest-3"},
          {"build_size", linkOffset + 50 + 100},
          {"build_sha256", digest('b')},
          {"piece_size", 65536},
          {"pieces", {digest('d')}},
          {"directory_offset", linkOffset + 50},
          {"entries",
           {{{"path", "app/"}, {"type", "dir"}, {"mode", 0755}, {"offset", 0}, {"length", 40}, {"raw_sha256", digest('c')}},
            {{"path", path},
             {"type", "file"},
             {"size", content},
             {"sha256", digest('a')},
             {"mode", 0644},
             {"offset", fileOffset},
             {"length", fileLength},
             {"raw_sha256", digest('c')},
             {"chunks", chunks}},
            {{"path", "app/link"},
             {"type", "link"},
             {"target", "data.bin"},
             {"mode", 0777},
             {"offset", linkOffset},
             {"length", 50},
             {"raw_sha256", digest('c')}}}}};
}

// The same file stored: each chunk's archive bytes are its content.
json storedManifest() {
  json manifest = chunkedManifest();
  json& file = manifest["entries"][1];
  // Stored chunks keep the first archive offset, 82, and from there each takes as many archive
  // bytes as it has content.
  int64_t raw = file["chunks"][0]["raw_offset"];
  for (json& chunk : file["chunks"]) {
    // A chunk without raw_sha256 is read as stored and one with it as compressed, as the check
    // against compressed() in the first test shows.
    chunk.erase("raw_sha256");
    chunk["raw_offset"] = raw;
    chunk["raw_length"] = chunk["length"];
    raw += chunk["length"].get<int64_t>();
  }
  // Stored bytes end at 82 + 60000 = 60082 instead of 30082; the 30000 extra bytes lengthen the
  // file entry and push the link, the directory and the build size back by the same amount, so the
  // layout still adds up.
  const int64_t grown = raw - file["offset"].get<int64_t>() - file["length"].get<int64_t>();
  file["length"] = file["length"].get<int64_t>() + grown;
  manifest["entries"][2]["offset"] = manifest["entries"][2]["offset"].get<int64_t>() + grown;
  manifest["directory_offset"] = manifest["directory_offset"].get<int64_t>() + grown;
  manifest["build_size"] = manifest["build_size"].get<int64_t>() + grown;
  return manifest;
}

// The chunk list of the file entry, the second entry; the refusal cases spoil it through this
// reference.
json& chunk(json& manifest, int index) { return manifest["entries"][1]["chunks"][index]; }
// Rewrites an integer field in place as its value plus `by`.
void add(json& value, int64_t by) { value = value.get<int64_t>() + by; }

TEST(BuildManifestChunks, ListsThatTileTheirFileAreRead) {
  // Both layouts must parse: compressed chunks at half size, and stored chunks whose archive bytes
  // equal their content.
  for (const json& manifest : {chunkedManifest(), storedManifest()}) {
    std::string why;
    const auto parsed = BuildManifest::parse(manifest.dump(), &why);
    ASSERT_TRUE(parsed) << why;
    const ManifestEntry& file = parsed->entries[1];
    ASSERT_EQ(file.chunks.size(), 3u);
    EXPECT_EQ(file.chunks[1].offset, 20000);
    EXPECT_EQ(file.chunks[1].length, 30000);
    // Archive ranges are read back as listed, contiguous in either layout.
    EXPECT_EQ(file.chunks[2].raw_offset, file.chunks[1].raw_offset + file.chunks[1].raw_length);
    // compressed() is true exactly when the source chunk carried raw_sha256: true for
    // chunkedManifest, false for storedManifest.
    EXPECT_EQ(file.chunks[0].compressed(), manifest["entries"][1]["chunks"][0].contains("raw_sha256"));
    // What toText writes is read back as it was, in the format that lists chunks.
    const std::string text = parsed->toText();
    EXPECT_EQ(json::parse(text).at("format"), "tavrin-build-manifest-3");
    // Every chunk field must survive a second parse of the written text.
    const auto again = BuildManifest::parse(text, &why);
    ASSERT_TRUE(again) << why;
    ASSERT_EQ(again->entries[1].chunks.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      const ManifestChunk& a = file.chunks[i];
      const ManifestChunk& b = again->entries[1].chunks[i];
      EXPECT_EQ(std::tie(a.offset, a.length, a.sha256, a.raw_offset, a.raw_length, a.raw_sha256),
                std::tie(b.offset, b.length, b.sha256, b.raw_offset, b.raw_length, b.raw_sha256));
    }
  }
}

// A manifest without chunks keeps the earlier format, which launchers that know no chunks read;
// that format has no chunks to read.
TEST(BuildManifestChunks, WithoutChunksTheEarlierFormatIsWrittenAndRead) {
  json manifest = chunkedManifest();
  // The earlier format name with the chunk lists still present: they are not read, and the
  // manifest is still accepted.
  manifest["format"] = "tavrin-build-manifest-2";
  const auto parsed = BuildManifest::parse(manifest.dump());
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->entries[1].chunks.empty());
  // With no chunks parsed, toText writes the earlier format name again.
  EXPECT_EQ(json::parse(parsed->toText()).at("format"), "tavrin-build-manifest-2");
  // A format name beyond the one that lists chunks is refused outright.
  manifest["format"] = "tavrin-build-manifest-4";
  EXPECT_FALSE(BuildManifest::parse(manifest.dump()));
}

TEST(BuildManifestChunks, ListsThatDoNotMakeUpTheirFileOrItsBytesAreRefused) {
  // Each case spoils a fresh copy of chunkedManifest, whose file chunks have offsets 0, 20000 and
  // 50000, lengths 20000, 30000 and 10000, and archive ranges starting at 82, 10082 and 25082 with
  // lengths 10000, 15000 and 5000.
  const std::pair<const char*, std::function<void(json&)>> cases[] = {
      {"a gap between chunks", [](json& m) { add(chunk(m, 1)["offset"], 1); }},
      {"overlapping chunks", [](json& m) { add(chunk(m, 1)["offset"], -1); }},
      {"chunks short of the file's end", [](json& m) { m["entries"][1]["chunks"].erase(2); }},
      {"chunks past the file's end", [](json& m) { add(chunk(m, 2)["length"], 1); }},
      {"a first chunk after the file's start", [](json& m) { m["entries"][1]["chunks"].erase(0); }},
      {"an empty chunk", [](json& m) { chunk(m, 2)["length"] = 0; }},
      {"a chunk longer than the chunker cuts",
       [](json& m) {
         // The size grows with the chunk, so the list still tiles the file and only the chunker's
         // upper bound is broken.
         add(chunk(m, 2)["length"], ContentChunker::kMaxChunk);
         add(m["entries"][1]["size"], ContentChunker::kMaxChunk);
       }},
      {"a chunk's bytes inside the local header", [](json& m) { add(chunk(m, 0)["raw_offset"], -1); }},
      {"a gap between chunk bytes", [](json& m) { add(chunk(m, 1)["raw_offset"], 1); }},
      {"overlapping chunk bytes", [](json& m) { add(chunk(m, 2)["raw_offset"], -1); }},
      {"chunk bytes out of order",
       [](json& m) {
         // Swapping the first two archive offsets, 82 and 10082, keeps both ranges inside the
         // entry, but the first chunk's bytes then come after the second's.
         const json first = chunk(m, 0)["raw_offset"];
         chunk(m, 0)["raw_offset"] = chunk(m, 1)["raw_offset"];
         chunk(m, 1)["raw_offset"] = first;
       }},
      {"chunk bytes past the entry", [](json& m) { add(chunk(m, 2)["raw_length"], 1); }},
      {"chunk bytes in another entry", [](json& m) { add(chunk(m, 2)["raw_length"], 40); }},
      {"empty chunk bytes", [](json& m) { chunk(m, 1)["raw_length"] = 0; }},
      {"a stored chunk among compressed ones", [](json& m) { chunk(m, 1).erase("raw_sha256"); }},
      {"a stored chunk whose bytes are not its length",
       [](json& m) {
         // Every chunk becomes stored, so none is mixed among compressed ones, yet each archive
         // length is still half its content length.
         for (int i = 0; i < 3; ++i) chunk(m, i).erase("raw_sha256");
       }},
      {"a chunk without a digest", [](json& m) { chunk(m, 1)["sha256"] = "abc"; }},
      {"a chunk without its bytes' digest", [](json& m) { chunk(m, 1)["raw_sha256"] = 7; }},
      {"a fractional offset", [](json& m) { chunk(m, 1)["offset"] = 20000.5; }},
      {"an empty list", [](json& m) { m["entries"][1]["chunks"] = json::array(); }},
      {"a list that is not one", [](json& m) { m["entries"][1]["chunks"] = json::object(); }},
      {"chunks of a link", [](json& m) { m["entries"][2]["chunks"] = m["entries"][1]["chunks"]; }},
      {"chunks of a folder", [](json& m) { m["entries"][0]["chunks"] = m["entries"][1]["chunks"]; }},
  };
  // Several cases break a bound by a few bytes: raw_offset 81 falls inside the 82-byte prefix,
  // raw_length + 1 on the last chunk ends at 30083 past the entry, and + 40 ends at 30122 inside
  // the link's bytes.
  for (const auto& [name, spoil] : cases) {
    json manifest = chunkedManifest();
    spoil(manifest);
    std::string why;
    // A refusal must also say why: the reason string may not be left empty.
    EXPECT_FALSE(BuildManifest::parse(manifest.dump(), &why)) << name;
    EXPECT_FALSE(why.empty()) << name;
  }
}

}  // namespace
}  // namespace tavrin
