// How the entries an install lacks become requests: small entries fetched exactly and proven
// one by one, large ones widened to whole pieces, so that nothing waits in memory for its proof
// beyond a piece or a small entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update/install/range_assembly.h"

namespace tavrin {
namespace {

// Piece size given to rangesForEntries. A widened range starts and ends on a multiple of it,
// except that a range reaching the build's end stops there.
constexpr int64_t kPiece = 1 << 20;
// Size threshold given as the last argument. Every large entry in the cases is kLarge + 1 bytes,
// and every small one is at most a few thousand.
constexpr int64_t kLarge = 8 << 20;

// One range the cases expect, in order: its first byte, its length, whether it goes in whole
// pieces, and how many entries it carries.
struct Expected {
  int64_t first;
  int64_t length;
  bool by_pieces;
  std::size_t entries;
};

TEST(RangesForEntries, SmallEntriesExactlyLargeOnesInWholePieces) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> entries;  // offset, length
    // Build size, which caps a widened range. In the third case the entry ends 500 bytes before
    // the build does, inside one piece, so the range stops at the build's end: kLarge + 10 + 1 +
    // 500 bytes from kPiece.
    int64_t build;
    std::vector<Expected> ranges;
  } cases[] = {
      {"adjacent small entries make one exact range",
       {{0, 100}, {100, 200}, {300, 50}},
       400,
       {{0, 350, false, 3}}},
      {"a gap splits them",
       {{0, 100}, {200, 100}},
       400,
       {{0, 100, false, 1}, {200, 100, false, 1}}},
      {"a large entry is widened to the pieces around it, the build's end included",
       {{kPiece + 10, kLarge + 1}},
       kPiece + 10 + kLarge + 1 + 500,
       {{kPiece, kLarge + 10 + 1 + 500, true, 1}}},
      {"large entries whose pieces overlap share one range",
       {{10, kLarge + 1}, {10 + kLarge + 1, kLarge + 1}},
       40 << 20,
       {{0, 17 * kPiece, true, 2}}},
      {"a run of adjacent entries holding a large one goes in pieces as a whole",
       {{0, 100}, {100, kLarge + 1}, {100 + kLarge + 1, 100}},
       40 << 20,
       {{0, 9 * kPiece, true, 3}}},
      {"a small entry inside the pieces of a large one joins it",
       {{10, 100}, {kPiece / 2, kLarge + 1}},
       40 << 20,
       {{0, 9 * kPiece, true, 2}}},
      {"a small entry a piece away from a large one stays exact",
       {{10, 100}, {3 * kPiece, kLarge + 1}},
       40 << 20,
       {{10, 100, false, 1}, {3 * kPiece, 9 * kPiece, true, 1}}},
      {"a whole archive is one range in pieces, up to its end",
       {{0, 1000}, {1000, kLarge + 1}, {1001 + kLarge, 5000}},
       1001 + kLarge + 5000 + 300,
       {{0, 1001 + kLarge + 5000 + 300, true, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ManifestEntry> entries;
    for (const auto& [offset, length] : c.entries) {
      ManifestEntry entry;
      entry.offset = offset;
      entry.length = length;
      entries.push_back(entry);
    }
    // Pointers into entries, which is not changed again, so they stay valid through the call.
    std::vector<const ManifestEntry*> wanted;
    for (const ManifestEntry& entry : entries) wanted.push_back(&entry);
    const std::vector<FetchedRange> ranges = rangesForEntries(wanted, kPiece, c.build, kLarge);
    // Fatal, so the indexed checks below never read past either vector.
    ASSERT_EQ(ranges.size(), c.ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_EQ(ranges[i].bytes.first, c.ranges[i].first) << i;
      EXPECT_EQ(ranges[i].bytes.length, c.ranges[i].length) << i;
      EXPECT_EQ(ranges[i].by_pieces, c.ranges[i].by_pieces) << i;
      EXPECT_EQ(ranges[i].entries.size(), c.ranges[i].entries) << i;
    }
  }
}

}  // namespace
}  // namespace tavrin
