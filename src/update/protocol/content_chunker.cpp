#include "update/protocol/content_chunker.h"

#include <algorithm>
#include <array>

namespace tavrin {

namespace {

// The gear table: 256 values of splitmix64 from the seed below. Made by the code rather than
// written out so that it can be checked against its definition; the values never change.
constexpr uint64_t kGearSeed = 0x74617672696e4344ull;  // "tavrinCD"

constexpr std::array<uint64_t, 256> makeGearTable() {
  std::array<uint64_t, 256> table{};
  uint64_t state = kGearSeed;
  for (auto& value : table) {
    state += 0x9e3779b97f4a7c15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    value = z ^ (z >> 31);
  }
  return table;
}

constexpr std::array<uint64_t, 256> kGear = makeGearTable();

// The gear hash shifts left by one each byte, so its high bits depend on up to the last 64 bytes
// and its low ones on the last few only: the masks test high bits. Up to the average size a cut
// needs 17 zero bits, beyond it 15, so that sizes gather around the average instead of spreading
// geometrically. Stronger normalization (18 and 14 bits) gathers them more but makes cut points
// depend more on where the chunk began: after an edit the old cuts come back later, and more
// chunks around an edit change (1.4 instead of 1.1 per edit on average, measured on random data).
constexpr uint64_t kMaskBelowAverage = ~0ull << (64 - 17);
constexpr uint64_t kMaskAboveAverage = ~0ull << (64 - 15);

}  // namespace

std::size_t ContentChunker::scan(const unsigned char* data, std::size_t length, bool& cut) {
  cut = false;
  std::size_t i = 0;
  // The first kMinChunk bytes of a chunk are not hashed: no cut may fall among them.
  if (in_chunk_ < kMinChunk) {
    const auto skip = static_cast<std::size_t>(std::min<int64_t>(kMinChunk - in_chunk_, static_cast<int64_t>(length)));
    i = skip;
    in_chunk_ += static_cast<int64_t>(skip);
  }
  for (; i < length; ++i) {
    hash_ = (hash_ << 1) + kGear[data[i]];
    ++in_chunk_;
    const uint64_t mask = in_chunk_ <= kAverageChunk ? kMaskBelowAverage : kMaskAboveAverage;
    if ((hash_ & mask) == 0 || in_chunk_ == kMaxChunk) {
      cut = true;
      in_chunk_ = 0;
      hash_ = 0;
      return i + 1;
    }
  }
  return length;
}

std::vector<int64_t> ContentChunker::chunkLengths(const void* data, std::size_t length) {
  std::vector<int64_t> lengths;
  ContentChunker chunker;
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::size_t at = 0;
  int64_t start = 0;
  while (at < length) {
    bool cut = false;
    at += chunker.scan(bytes + at, length - at, cut);
    if (cut) {
      lengths.push_back(static_cast<int64_t>(at) - start);
      start = static_cast<int64_t>(at);
    }
  }
  if (static_cast<int64_t>(length) > start) lengths.push_back(static_cast<int64_t>(length) - start);
  return lengths;
}

}  // namespace tavrin
