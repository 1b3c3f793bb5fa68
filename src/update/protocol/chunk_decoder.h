#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/outcome.h"
#include "update/protocol/build_manifest.h"

namespace tavrin {

enum class ChunkError {
  NotTheBytes,    // the archive bytes are not the ones the manifest lists for the chunk
  Undecodable,    // they do not inflate alone to exactly the chunk's length
  NotTheContent,  // they inflate to other content than the manifest lists
  NoDecoder,      // zlib or the digest provider failed
};

// Turns one chunk's archive bytes, fetched alone, into the chunk's content: the bytes are proven
// against the manifest's digest before anything decodes them, inflated by a raw inflater without
// any history (the publisher flushed the stream there), and the content must be exactly the
// chunk's length and digest. Stored chunks are the content and proven as such. The publisher
// decodes every chunk it lists this way before it publishes them, so both sides agree on what a
// chunk is.
class ChunkDecoder {
 public:
  // Whether the inflated content is hashed against the chunk's digest as well. The publisher
  // does, to prove that its manifest and its archive agree; the launcher does not: the archive
  // bytes were proven, and what they inflate to was proven when the build was published.
  enum class Content { Hashed, ProvenByItsBytes };
  explicit ChunkDecoder(Content content = Content::Hashed);
  ~ChunkDecoder();
  ChunkDecoder(const ChunkDecoder&) = delete;
  ChunkDecoder& operator=(const ChunkDecoder&) = delete;

  [[nodiscard]] Outcome<std::string, ChunkError> decode(const ManifestChunk& chunk, const void* raw, std::size_t length);

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
  Content content_;
};

}  // namespace tavrin
