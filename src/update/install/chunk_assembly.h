#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "platform/file_stamp.h"
#include "platform/outcome.h"
#include "update/install/chunk_plan.h"
#include "update/protocol/build_manifest.h"

namespace tavrin {

// A file at hand that holds chunks of a new file's content: the installed version of it.
struct ChunkSource {
  std::filesystem::path file;
  // Its content's chunks, where each lies in it: from the installed manifest, or as the chunker
  // cuts the file.
  std::vector<ManifestChunk> chunks;
  // The file's stamp when it was proven to be these chunks and nothing wrote it since (checked
  // again once the chunks are copied); without one, each chunk is hashed as it is read.
  std::optional<platform::FileStamp> proven;
};

enum class ChunkAssemblyError {
  Unsupported,    // the server sends no ranges
  Network,        // the fetch failed (`netError()` says how)
  NotTheBuild,    // fetched bytes are not the chunk the manifest lists
  SourceChanged,  // the file at hand was written while its chunks were copied
  Writing,        // the new file could not be written
  Cancelled,
};

// Writes one large file of the offered build from its chunks: those already in place in a file
// a stopped run left (hashed where they lie), those the file at hand holds (copied, hashed as
// read unless its stamp proves them), and the others fetched as ranges of the archive, merged
// where they touch, each proven against its digest before it is inflated. The file is written
// once, at each chunk's offset; no chunk is held longer than it takes to prove and decode it.
class ChunkAssembly {
 public:
  ChunkAssembly(const HttpClient& http, std::string url, int64_t buildSize, const CancelToken* cancel);

  // `target`'s stamp once it holds `entry`'s content.
  [[nodiscard]] Outcome<platform::FileStamp, ChunkAssemblyError> assemble(const ManifestEntry& entry,
                                                                          const std::optional<ChunkSource>& source,
                                                                          const std::filesystem::path& target,
                                                                          const TransferProgress& progress);

  int64_t transferred() const { return transferred_; }  // bytes fetched, all files so far
  NetError netError() const { return net_error_; }
  // What the last file was made of, in chunks.
  struct Tally {
    std::size_t in_place = 0;
    std::size_t copied = 0;
    std::size_t fetched = 0;
    int64_t fetched_bytes = 0;
  };
  const Tally& tally() const { return tally_; }

 private:
  class Target;
  // Reports the bytes of one file's building: those copied, then those fetched (at their rate);
  // `to_fetch` is what the plan fetches, chunks the copy found changed come on top.
  struct Progress {
    const TransferProgress& report;
    int64_t to_copy = 0;
    int64_t to_fetch = 0;
    void copied(int64_t before, int64_t now) const;
    void fetched(int64_t bytes, int64_t total, int64_t bytesPerSecond) const;
  };
  static int64_t bytesOf(const ManifestEntry& entry, const std::vector<ChunkPlan::Reused>& chunks);
  std::vector<bool> chunksInPlace(const ManifestEntry& entry, Target& target) const;
  Outcome<void, ChunkAssemblyError> copyChunks(const ManifestEntry& entry, const ChunkSource& source,
                                               const std::vector<ChunkPlan::Reused>& reused, Target& target,
                                               std::vector<std::size_t>& unproven, const Progress& progress);
  Outcome<void, ChunkAssemblyError> fetchChunks(const ManifestEntry& entry, const std::vector<std::size_t>& wanted,
                                                Target& target, const Progress& progress);

  const HttpClient& http_;
  std::string url_;
  int64_t build_size_;
  const CancelToken* cancel_;
  int64_t transferred_ = 0;
  NetError net_error_ = NetError::None;
  Tally tally_;
};

}  // namespace tavrin
