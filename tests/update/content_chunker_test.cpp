// Content-defined chunks: the publisher and every launcher must cut a file alike, forever, and
// an edit must move only the chunks around it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "update/protocol/content_chunker.h"

namespace tavrin {
namespace {

// Reproducible bytes that do not repeat (xorshift), `seed` picking the sequence.
std::string noise(std::size_t length, uint64_t seed) {
  std::string bytes(length, '\0');
  uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  return bytes;
}

std::vector<int64_t> lengthsOf(const std::string& content) {
  return ContentChunker::chunkLengths(content.data(), content.size());
}

// The chunks' contents, to compare two versions of a file by what they share.
std::vector<std::string> chunksOf(const std::string& content) {
  std::vector<std::string> chunks;
  std::size_t at = 0;
  for (int64_t length : lengthsOf(content)) {
    chunks.push_back(content.substr(at, static_cast<std::size_t>(length)));
    at += static_cast<std::size_t>(length);
  }
  return chunks;
}

TEST(ContentChunker, ChunksTileTheContentWithinTheirBounds) {
  const std::string contents[] = {noise(5 << 20, 1), std::string(3 << 20, '\0'), std::string(1 << 20, 'a'),
                                  noise(ContentChunker::kMinChunk - 1, 2), noise(ContentChunker::kMaxChunk, 3)};
  for (const std::string& content : contents) {
    const auto lengths = lengthsOf(content);
    ASSERT_FALSE(lengths.empty());
    EXPECT_EQ(std::accumulate(lengths.begin(), lengths.end(), int64_t{0}), static_cast<int64_t>(content.size()));
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      EXPECT_LE(lengths[i], ContentChunker::kMaxChunk) << i;
      // Only the last chunk may be short: the content ended.
      if (i + 1 < lengths.size()) {
        EXPECT_GT(lengths[i], ContentChunker::kMinChunk) << i;
      }
    }
  }
  EXPECT_TRUE(lengthsOf("").empty());
  // On content without repetitions the sizes gather around the average, far from both bounds.
  const auto lengths = lengthsOf(contents[0]);
  const int64_t average = static_cast<int64_t>(contents[0].size() / lengths.size());
  EXPECT_GT(average, ContentChunker::kAverageChunk / 2);
  EXPECT_LT(average, ContentChunker::kAverageChunk * 2);
}

// The cut points are part of the manifest format: these are the ones every release must find.
TEST(ContentChunker, CutsAreTheFormatsOwn) {
  const auto lengths = lengthsOf(noise(1 << 20, 7));
  const std::vector<int64_t> expected = {77375, 86019, 170463, 136507, 71597, 79889,
                                         86958, 97629, 48693,  101779, 20812, 70855};
  EXPECT_EQ(lengths, expected);
}

// However the content arrives, the chunks are the same.
TEST(ContentChunker, CutsDoNotDependOnHowTheContentIsRead) {
  const std::string content = noise(2 << 20, 4);
  const auto whole = lengthsOf(content);
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{100'003}}) {
    // Byte by byte, the first 600 KiB are enough to cross several cuts.
    const std::size_t limit = piece == 1 ? 600u << 10 : content.size();
    ContentChunker chunker;
    std::vector<int64_t> lengths;
    int64_t start = 0;
    for (std::size_t at = 0; at < limit;) {
      const std::size_t end = std::min(limit, at + piece);
      while (at < end) {
        bool cut = false;
        at += chunker.scan(reinterpret_cast<const unsigned char*>(content.data()) + at, end - at, cut);
        if (cut) {
          lengths.push_back(static_cast<int64_t>(at) - start);
          start = static_cast<int64_t>(at);
        }
      }
    }
    EXPECT_EQ(chunker.pending(), static_cast<int64_t>(limit) - start) << piece;
    ASSERT_GE(whole.size(), lengths.size()) << piece;
    EXPECT_EQ(lengths, std::vector<int64_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(lengths.size())))
        << piece;
  }
}

// An edit changes the chunks that hold it and the few after it, until a cut point of the old
// content is found again; all other chunks are the old ones.
TEST(ContentChunker, AnEditMovesOnlyTheChunksAroundIt) {
  const std::string original = noise(4 << 20, 5);
  struct Edit {
    const char* name;
    std::size_t at;
    std::size_t removed;
    std::string inserted;
  };
  const Edit edits[] = {
      {"a byte inserted at the start", 0, 0, "x"},
      {"a byte inserted in the middle", 2 << 20, 0, "x"},
      {"a byte removed in the middle", 2 << 20, 1, ""},
      {"a byte changed", 3 << 20, 1, "\x01"},
      {"a byte removed at the end", original.size() - 1, 1, ""},
      {"a kilobyte inserted", 1 << 20, 0, noise(1024, 6)},
      {"100 KiB removed", 1 << 20, 100 << 10, ""},
  };
  const auto before = chunksOf(original);
  const std::set<std::string> known(before.begin(), before.end());
  for (const Edit& edit : edits) {
    std::string edited = original;
    edited.replace(edit.at, edit.removed, edit.inserted);
    const auto after = chunksOf(edited);
    std::size_t unknown = 0;
    for (const std::string& chunk : after) unknown += known.count(chunk) == 0 ? 1 : 0;
    EXPECT_GE(unknown, 1u) << edit.name;
    EXPECT_LE(unknown, 3u) << edit.name << ": " << unknown << " of " << after.size() << " chunks are new";
  }
}

}  // namespace
}  // namespace tavrin
