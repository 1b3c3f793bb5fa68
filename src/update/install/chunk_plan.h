#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "net/http_client.h"
#include "update/protocol/build_manifest.h"

namespace tavrin {

// How a large file of the offered build can be made from its chunks: each chunk whose content
// the installed version of the file holds (same digest and length, wherever it lies there) is
// copied from it, and the others are fetched, consecutive ones in one range of the archive.
// Copied chunks are checked against their digest as they are read: the installed file may have
// changed since its manifest was written.
struct ChunkPlan {
  struct Reused {
    std::size_t chunk = 0;  // in the new entry's chunks
    int64_t from = 0;       // where its content lies in the installed file
  };
  struct Fetched {
    ByteRange bytes;        // of the archive: the chunks' raw ranges, which follow one another
    std::size_t first = 0;  // the run's first chunk in the new entry's chunks
    std::size_t count = 0;
  };
  std::vector<Reused> reused;
  std::vector<Fetched> fetched;  // in the order of the chunks

  int64_t fetchedBytes() const;

  // `installed`: the chunks of the installed file (from its manifest, or as the chunker cuts it).
  // `inPlace` (when not empty, one flag per chunk of `next`): chunks the file being written
  // already holds, which are neither copied nor fetched.
  static ChunkPlan of(const ManifestEntry& next, const std::vector<ManifestChunk>& installed,
                      const std::vector<bool>& inPlace = {});

  // The archive ranges that bring chunks `wanted` of `next` (ascending), consecutive ones in one.
  static std::vector<Fetched> rangesOf(const ManifestEntry& next, const std::vector<std::size_t>& wanted);

  // The chunks of an installed file as the chunker cuts it (content offsets, lengths, digests),
  // for a file its installed manifest lists whole; nullopt when it cannot be read.
  static std::optional<std::vector<ManifestChunk>> chunksOfFile(const std::filesystem::path& file);
};

}  // namespace tavrin
