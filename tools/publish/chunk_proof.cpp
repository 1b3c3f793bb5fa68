/*
 * Checks that each chunk a build manifest lists can be read from the ZIP at its raw offset and
 * decoded on its own by the launcher's ChunkDecoder, stopping at the first chunk that fails.
 */
#include "chunk_proof.h"

#include <fstream>
#include <string>

#include "update/protocol/chunk_decoder.h"

namespace tavrin::publish {

Outcome<void, ChunkProofError> proveChunks(const std::filesystem::path& zip, const BuildManifest& manifest) {
  std::ifstream in(zip, std::ios::binary);
  if (!in) return Failure{ChunkProofError::Unreadable, "cannot read " + zip.string()};
  ChunkDecoder decoder;
  std::string raw;
  for (const ManifestEntry& entry : manifest.entries) {
    for (const ManifestChunk& chunk : entry.chunks) {
      // One buffer serves all chunks; a short read means the ZIP ends before the range the
      // manifest names.
      raw.resize(static_cast<std::size_t>(chunk.raw_length));
      in.seekg(static_cast<std::streamoff>(chunk.raw_offset));
      in.read(raw.data(), static_cast<std::streamsize>(raw.size()));
      if (in.gcount() != static_cast<std::streamsize>(raw.size()))
        return Failure{ChunkProofError::Unreadable, "cannot read " + zip.string()};
      if (const auto decoded = decoder.decode(chunk, raw.data(), raw.size()); !decoded)
        return Failure{ChunkProofError::Disagrees,
                       "the chunk at " + std::to_string(chunk.offset) + " of " + entry.path + ": " + decoded.message()};
    }
  }
  return {};
}

}  // namespace tavrin::publish
