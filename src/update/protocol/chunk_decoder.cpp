#include "update/protocol/chunk_decoder.h"

#include <zlib.h>

#include <optional>

#include "platform/sha256.h"

namespace tavrin {

namespace {

std::optional<std::string> sha256Of(const void* data, std::size_t length) {
  platform::Sha256 sha;
  if (!sha.update(data, length)) return std::nullopt;
  const auto digest = sha.finish();
  if (!digest) return std::nullopt;
  return platform::Sha256::hex(*digest);
}

}  // namespace

// One raw inflater for every chunk, reset in between: no chunk sees another's history.
struct ChunkDecoder::Stream {
  z_stream z{};
  bool ready = false;
};

ChunkDecoder::ChunkDecoder(Content content) : stream_(std::make_unique<Stream>()), content_(content) {
  stream_->ready = inflateInit2(&stream_->z, -MAX_WBITS) == Z_OK;
}

ChunkDecoder::~ChunkDecoder() {
  if (stream_->ready) inflateEnd(&stream_->z);
}

Outcome<std::string, ChunkError> ChunkDecoder::decode(const ManifestChunk& chunk, const void* raw, std::size_t length) {
  const auto proof = sha256Of(raw, length);
  if (!proof) return Failure{ChunkError::NoDecoder, "no SHA-256"};
  if (static_cast<int64_t>(length) != chunk.raw_length || !sameDigest(*proof, chunk.compressed() ? chunk.raw_sha256 : chunk.sha256))
    return Failure{ChunkError::NotTheBytes, "the chunk's bytes are not the listed ones"};
  if (!chunk.compressed()) return std::string(static_cast<const char*>(raw), length);

  if (!stream_->ready || inflateReset(&stream_->z) != Z_OK) return Failure{ChunkError::NoDecoder, "zlib cannot inflate"};
  z_stream& z = stream_->z;
  // One byte more than the chunk: content beyond its length is caught, not cut off.
  std::string content(static_cast<std::size_t>(chunk.length) + 1, '\0');
  z.next_in = static_cast<Bytef*>(const_cast<void*>(raw));
  z.avail_in = static_cast<uInt>(length);
  z.next_out = reinterpret_cast<Bytef*>(content.data());
  z.avail_out = static_cast<uInt>(content.size());
  // A chunk before the last ends with a flush, not with the stream's end: inflate stops when
  // its input is used up (Z_OK, or Z_BUF_ERROR when that happened exactly at a block's end).
  const int status = inflate(&z, Z_SYNC_FLUSH);
  const bool whole = (status == Z_OK || status == Z_STREAM_END || status == Z_BUF_ERROR) && z.avail_in == 0 &&
                     z.total_out == static_cast<uLong>(chunk.length);
  if (!whole) return Failure{ChunkError::Undecodable, "the chunk's bytes do not inflate alone to its length"};
  content.resize(static_cast<std::size_t>(chunk.length));
  if (content_ == Content::ProvenByItsBytes) return content;
  const auto digest = sha256Of(content.data(), content.size());
  if (!digest) return Failure{ChunkError::NoDecoder, "no SHA-256"};
  if (!sameDigest(*digest, chunk.sha256)) return Failure{ChunkError::NotTheContent, "the chunk inflates to other content"};
  return content;
}

}  // namespace tavrin
