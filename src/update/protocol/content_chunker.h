#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrin {

// Cuts a file's content into chunks at points chosen by the content itself (a gear rolling hash
// over the last 64 bytes, in the manner of FastCDC with normalized chunk sizes): a byte inserted
// or removed moves the cut points near it only, so two versions of a large file share every
// chunk away from their differences.
//
// The cut points are part of the build manifest's format: a publisher lists a file's chunks and
// a launcher finds the same chunks in the file it holds only if both cut alike, in every release
// of either. The bounds, the masks and the gear table (below and in the source) must therefore
// never change; a different chunking would need a new manifest format.
class ContentChunker {
 public:
  static constexpr int64_t kMinChunk = 16 << 10;
  static constexpr int64_t kAverageChunk = 64 << 10;
  static constexpr int64_t kMaxChunk = 256 << 10;

  // Reads up to `length` bytes of the content, in order, and stops after the first chunk that
  // ends among them: the number of bytes read. `cut` tells whether a chunk ended there; when it
  // did not, all `length` bytes were read and the chunk goes on in the next call. Whatever is
  // left when the content ends is its last chunk (it may be shorter than kMinChunk).
  [[nodiscard]] std::size_t scan(const unsigned char* data, std::size_t length, bool& cut);

  // Bytes of the chunk being read that are not yet cut off.
  int64_t pending() const { return in_chunk_; }

  // The lengths of the chunks of a whole content, in order (none for an empty one).
  static std::vector<int64_t> chunkLengths(const void* data, std::size_t length);

 private:
  int64_t in_chunk_ = 0;
  uint64_t hash_ = 0;
};

}  // namespace tavrin
