// Which chunks of a changed large file are copied from its installed version and which fetched.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/sha256.h"
#include "support/test_support.h"
#include "update/install/chunk_plan.h"
#include "update/protocol/content_chunker.h"

namespace tavrin {
namespace {

// A file of chunks named by letters, each `length` bytes of content and half that in the
// archive, its raw bytes from offset 1000 on.
ManifestEntry fileOf(const std::string& letters, int64_t length = 100) {
  // Chunk i covers content from i×length and archive bytes from 1000 + i×length/2; with the
  // default length 100, chunk 2 has raw offset 1100 and raw length 50, the numbers the expected
  // runs use.
  ManifestEntry entry;
  int64_t raw = 1000;
  for (char letter : letters) {
    ManifestChunk chunk;
    chunk.offset = entry.size;
    chunk.length = length;
    // The digest is 64 copies of the letter, so equal letters mean equal content.
    chunk.sha256 = std::string(64, letter);
    chunk.raw_offset = raw;
    chunk.raw_length = length / 2;
    chunk.raw_sha256 = std::string(64, '0');
    raw += chunk.raw_length;
    entry.size += length;
    entry.chunks.push_back(chunk);
  }
  return entry;
}

// A fetched run flattened for comparison: its archive byte range, then the index and count of the
// chunks it covers.
struct FetchedRun {
  int64_t first_byte, length;
  std::size_t first, count;
  bool operator==(const FetchedRun&) const = default;
};

std::vector<FetchedRun> runsOf(const ChunkPlan& plan) {
  std::vector<FetchedRun> runs;
  for (const auto& run : plan.fetched) runs.push_back({run.bytes.first, run.bytes.length, run.first, run.count});
  return runs;
}

TEST(ChunkPlan, ChunksTheInstalledFileHoldsAreCopiedTheOthersFetchedInRuns) {
  // In "abXdef" only chunk 2 is new and is fetched as its archive bytes 1100..1150; in "abcXdef"
  // the inserted chunk is index 3 at 1150, and d, e and f are found one place earlier in the
  // installed file; with nothing installed, the three neighbours form one run, 1000 + 150.
  const struct Case {
    const char* name;
    std::string installed;
    std::string next;
    std::vector<FetchedRun> fetched;
    std::string inPlace = "";  // '+' where a stopped run already wrote the chunk
  } cases[] = {
      {"unchanged", "abcdef", "abcdef", {}},
      {"one chunk changed", "abcdef", "abXdef", {{1100, 50, 2, 1}}},
      {"two neighbours changed: one range", "abcdef", "abXYef", {{1100, 100, 2, 2}}},
      {"two apart: two ranges", "abcdef", "aXcdYf", {{1050, 50, 1, 1}, {1200, 50, 4, 1}}},
      {"a chunk inserted: the rest is found where it moved", "abcdef", "abcXdef", {{1150, 50, 3, 1}}},
      {"nothing installed", "", "abc", {{1000, 150, 0, 3}}},
      {"a content listed twice is copied twice", "ab", "abab", {}},
      {"chunks in place are neither copied nor fetched", "abcdef", "abXYef", {{1150, 50, 3, 1}}, "+ +  +"},
      {"in place and nothing installed", "", "abcd", {{1050, 50, 1, 1}, {1150, 50, 3, 1}}, "+ + "},
  };
  // With the marks "+ +  +" on abXYef, a, X and f are skipped, b and e are copied and only Y is
  // fetched; in "+ + " the placed chunk 2 splits the fetch of chunks 1 and 3 into two runs.
  for (const Case& c : cases) {
    const ManifestEntry installed = fileOf(c.installed);
    const ManifestEntry next = fileOf(c.next);
    std::vector<bool> inPlace;
    for (const char mark : c.inPlace) inPlace.push_back(mark == '+');
    // inPlace may be shorter than the chunk list, and it is empty in the cases that give no marks.
    const ChunkPlan plan = ChunkPlan::of(next, installed.chunks, inPlace);
    EXPECT_EQ(runsOf(plan), c.fetched) << c.name;
    std::size_t fetchedChunks = 0;
    for (const FetchedRun& run : c.fetched) fetchedChunks += run.count;
    const auto placed = static_cast<std::size_t>(std::count(inPlace.begin(), inPlace.end(), true));
    // Every chunk of the new file is counted exactly once: copied, fetched in a run, or already in
    // place.
    EXPECT_EQ(plan.reused.size() + fetchedChunks + placed, next.chunks.size()) << c.name;
    // A chunk already in place is never also copied; the bounds check allows inPlace to be shorter
    // than the list.
    for (const auto& reused : plan.reused) EXPECT_FALSE(reused.chunk < inPlace.size() && inPlace[reused.chunk]) << c.name;
    // Each copied chunk comes from where the installed file holds that content.
    for (const auto& reused : plan.reused) {
      // find gives the first installed chunk with that letter, so a content listed twice, as in
      // "abab", is expected to be copied from its first place, offset 0 or 100.
      const auto at = c.installed.find(c.next[reused.chunk]);
      ASSERT_NE(at, std::string::npos) << c.name;
      EXPECT_EQ(reused.from, static_cast<int64_t>(at) * 100) << c.name;
    }
  }
}

// A digest with another length is other content: it is fetched.
TEST(ChunkPlan, TheSameDigestWithAnotherLengthIsNotTheSameContent) {
  // The new file has lengths of 100 and the installed one 120: the digests match letter for
  // letter, yet nothing is reused, and both chunks are fetched as 2 × 50 archive bytes.
  const ChunkPlan plan = ChunkPlan::of(fileOf("ab", 100), fileOf("ab", 120).chunks);
  EXPECT_TRUE(plan.reused.empty());
  EXPECT_EQ(plan.fetchedBytes(), 100);
}

std::string sha256Of(const std::string& bytes) {
  platform::Sha256 sha;
  EXPECT_TRUE(sha.update(bytes.data(), bytes.size()));
  return platform::Sha256::hex(*sha.finish());
}

// An installed file its manifest lists whole is cut as the publisher cuts: a new version that
// changed a little inside it finds the rest there.
TEST(ChunkPlan, AnInstalledFileIsCutAsThePublisherCutsIt) {
  testing::TempDir dir;
  // 3 MiB of bytes from testing::randomBytes, with no chunk list, so its chunks must come from
  // chunksOfFile cutting the file itself.
  const std::string installed = testing::randomBytes(3 << 20, 11);
  testing::writeFile(dir / "installed.bin", installed);
  const auto chunks = ChunkPlan::chunksOfFile(dir / "installed.bin");
  ASSERT_TRUE(chunks);
  std::vector<int64_t> lengths;
  for (const ManifestChunk& chunk : *chunks) {
    lengths.push_back(chunk.length);
    EXPECT_EQ(chunk.sha256, sha256Of(installed.substr(static_cast<std::size_t>(chunk.offset),
                                                      static_cast<std::size_t>(chunk.length))));
  }
  // The cuts found in the installed file equal those ContentChunker finds on the same bytes in
  // memory.
  EXPECT_EQ(lengths, ContentChunker::chunkLengths(installed.data(), installed.size()));

  std::string changed = installed;
  // 100 bytes in the middle are replaced by 300 new ones, so only the chunks around that edit
  // should differ.
  changed.replace(changed.size() / 2, 100, testing::randomBytes(300, 12));
  ManifestEntry next;
  int64_t at = 0;
  for (int64_t length : ContentChunker::chunkLengths(changed.data(), changed.size())) {
    ManifestChunk chunk;
    chunk.offset = at;
    chunk.length = length;
    chunk.sha256 = sha256Of(changed.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(length)));
    // Each archive range equals its content range, as for stored chunks, so fetchedBytes counts
    // content bytes.
    chunk.raw_offset = at;
    chunk.raw_length = length;
    next.chunks.push_back(chunk);
    at += length;
  }
  const ChunkPlan plan = ChunkPlan::of(next, *chunks);
  ASSERT_FALSE(plan.fetched.empty());
  // Only the few chunks around the edit are fetched: at most three chunks of the largest size the
  // chunker cuts.
  EXPECT_LE(plan.fetchedBytes(), 3 * ContentChunker::kMaxChunk);
  for (const auto& reused : plan.reused) {
    const ManifestChunk& chunk = next.chunks[reused.chunk];
    // Each reused chunk's source range in the installed file holds exactly the bytes the new chunk
    // lists.
    EXPECT_TRUE(installed.substr(static_cast<std::size_t>(reused.from), static_cast<std::size_t>(chunk.length)) ==
                changed.substr(static_cast<std::size_t>(chunk.offset), static_cast<std::size_t>(chunk.length)));
  }
  // A file that does not exist gives no chunk list.
  EXPECT_FALSE(ChunkPlan::chunksOfFile(dir / "missing.bin"));
}

}  // namespace
}  // namespace tavrin
