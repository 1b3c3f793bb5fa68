#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "update/install/installed_manifest.h"
#include "update/protocol/build_manifest.h"
#include "update/update_types.h"

namespace tavrin {

// A span of the archive fetched in one request, and the entries unpacked from it. Small
// entries are fetched exactly and each proven against its own digest once it is whole; a large
// one is widened to whole pieces and proven piece by piece as it streams, so that no more than
// a piece or a small entry waits in memory for its proof.
struct FetchedRange {
  ByteRange bytes;
  std::vector<const ManifestEntry*> entries;  // in order, inside `bytes`
  bool by_pieces = false;
};

// The ranges that bring `entries` (in the order of their offsets): adjacent small entries in one
// range, each entry larger than `largeEntry` in whole pieces (merged with a neighbour in pieces
// where they overlap).
std::vector<FetchedRange> rangesForEntries(const std::vector<const ManifestEntry*>& entries, int64_t pieceSize,
                                           int64_t buildSize, int64_t largeEntry);

// Why fetched entries could not be unpacked.
enum class AssemblyError {
  Unsupported,  // the server sends no ranges: the build is to be downloaded whole
  Network,      // the fetch failed (`net_error` says how)
  NotTheBuild,  // a piece is not the one the manifest lists
  Unpacking,    // the decoder refused what it read, or could not write (`extraction` says why)
  Cancelled,
};

// Fetches entries of a build's archive as ranges and unpacks them into a folder while they
// arrive: every byte is proven against the manifest's piece digests before it reaches the
// decoder, and decoded bytes go straight into the staged files. The archive itself never
// touches the disk. Memory stays bounded: large ranges are fetched one at a time and streamed,
// small ones a few at a time and held until the decoder reaches them.
class RangeAssembly {
 public:
  // What lies behind a failure of the last fetch.
  struct Detail {
    NetError net_error = NetError::None;              // Network
    ExtractError extraction = ExtractError::Unreadable;  // Unpacking
  };

  // `keepDir` (when not empty) holds the raw bytes of a large range while it arrives, so that a
  // stopped run's next one goes on inside it instead of fetching it again.
  RangeAssembly(const HttpClient& http, std::string url, const BuildManifest& manifest, std::filesystem::path target,
                ExtractionLimits limits, const CancelToken* cancel, std::filesystem::path keepDir = {});

  // The file in `keepDir` that holds a large entry's raw bytes while they arrive, and whether a
  // file there is one.
  static std::string keptEntryName(const ManifestEntry& entry);
  static bool isKeptEntry(const std::filesystem::path& file);

  // Fetches and unpacks `entries` (files and links, in the order of their offsets). `stamps`
  // receives the stamp of every file unpacked. Progress counts the bytes of all its ranges.
  [[nodiscard]] Outcome<void, AssemblyError> fetch(const std::vector<const ManifestEntry*>& entries,
                                                   const TransferProgress& progress, VerifiedStamps& stamps);
  const Detail& detail() const { return detail_; }
  int64_t transferred() const { return transferred_; }

  // Ranges up to this size are fetched several at a time; larger ones alone. Entries larger than
  // this are proven by pieces.
  static constexpr int64_t kSmallRange = 8 << 20;
  // Entries from this size on keep their raw bytes on the disk while they arrive.
  static constexpr int64_t kKeptEntry = 64 << 20;

 private:
  class Feed;
  Outcome<void, AssemblyError> fetchBatches(const std::vector<FetchedRange>& ranges, Feed& feed,
                                            const TransferProgress& progress);
  struct KeptBytes {
    std::filesystem::path path;
    int64_t start = 0;  // in the archive
  };
  std::optional<KeptBytes> keptFileIn(const FetchedRange& range) const;
  int64_t replay(const KeptBytes& kept, std::size_t index, int64_t at, Feed& feed) const;
  Outcome<void, AssemblyError> fetchLarge(std::size_t index, const FetchedRange& range, Feed& feed,
                                          const std::function<void(int64_t, int64_t)>& progress);
  Outcome<void, AssemblyError> settle(const RangeFetchResult& result, const Feed& feed);

  const HttpClient& http_;
  std::string url_;
  const BuildManifest& manifest_;
  std::filesystem::path target_;
  ExtractionLimits limits_;
  const CancelToken* cancel_;
  std::filesystem::path keep_dir_;
  int64_t transferred_ = 0;
  Detail detail_;
};

}  // namespace tavrin
