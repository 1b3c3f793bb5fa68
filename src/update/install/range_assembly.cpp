#include "update/install/range_assembly.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "log/logger.h"
#include "log/trace.h"
#include "platform/file_io.h"
#include "platform/sha256.h"
#include "update/install/archive_extraction.h"

namespace tavrin {
namespace fs = std::filesystem;

namespace {

// The end record of an archive without a central directory: it tells the streaming reader
// that the entries before it were all.
constexpr char kEmptyEndRecord[22] = {'P', 'K', 5, 6};

// Proven bytes on their way from the fetching thread to the decoder's, in order. Bounded: the
// writer waits while the decoder is behind.
class ProvenPipe {
 public:
  static constexpr std::size_t kCapacity = 8 << 20;

  // False once the reader gave up.
  bool write(const char* data, std::size_t length) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return abandoned_ || held_ < kCapacity; });
    if (abandoned_) return false;
    chunks_.emplace_back(data, length);
    held_ += length;
    changed_.notify_all();
    return true;
  }
  void close() {
    std::lock_guard guard(lock_);
    closed_ = true;
    changed_.notify_all();
  }
  void abandon() {
    std::lock_guard guard(lock_);
    abandoned_ = true;
    changed_.notify_all();
  }
  // Up to `length` bytes; 0 at the end, -1 once abandoned.
  int64_t read(void* buffer, int64_t length) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return abandoned_ || closed_ || !chunks_.empty(); });
    if (abandoned_) return -1;
    if (chunks_.empty()) return 0;
    std::string& front = chunks_.front();
    const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(length), front.size() - consumed_);
    std::memcpy(buffer, front.data() + consumed_, take);
    consumed_ += take;
    held_ -= take;
    if (consumed_ == front.size()) {
      chunks_.pop_front();
      consumed_ = 0;
    }
    changed_.notify_all();
    return static_cast<int64_t>(take);
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::string> chunks_;
  std::size_t consumed_ = 0;  // of the front chunk
  std::size_t held_ = 0;
  bool closed_ = false;
  bool abandoned_ = false;
};

// Gathers a range's bytes into the units its proof is made of (whole entries, or whole pieces)
// and proves each against the manifest before anything of it is passed on.
class RangeProof {
 public:
  RangeProof(const BuildManifest& manifest, const FetchedRange& range)
      : manifest_(manifest), range_(range), piece_(range.bytes.first / manifest.piece_size) {}

  // Passes each proven unit to `emit(offset in the archive, bytes, length)`; false when a unit
  // is not the manifest's or `emit` refused it.
  template <typename Emit>
  bool feed(const char* data, std::size_t length, Emit&& emit) {
    while (length > 0) {
      const int64_t unit = unitLength();
      if (unit <= 0) return false;  // more bytes than the range holds
      const auto wanted = static_cast<std::size_t>(unit - static_cast<int64_t>(buffer_.size()));
      const std::size_t take = std::min(wanted, length);
      buffer_.append(data, take);
      data += take;
      length -= take;
      if (static_cast<int64_t>(buffer_.size()) < unit) continue;
      if (!proven()) return false;
      if (!emit(unitOffset(), buffer_.data(), buffer_.size())) return false;
      buffer_.clear();
      range_.by_pieces ? ++piece_ : ++entry_;
    }
    return true;
  }

 private:
  int64_t unitLength() const {
    if (range_.by_pieces) return std::min(manifest_.piece_size, manifest_.build_size - piece_ * manifest_.piece_size);
    return entry_ < range_.entries.size() ? range_.entries[entry_]->length : 0;
  }
  int64_t unitOffset() const { return range_.by_pieces ? piece_ * manifest_.piece_size : range_.entries[entry_]->offset; }
  const std::string* digest() const {
    if (!range_.by_pieces) return &range_.entries[entry_]->raw_sha256;
    if (piece_ < 0 || piece_ >= static_cast<int64_t>(manifest_.pieces.size())) return nullptr;
    return &manifest_.pieces[static_cast<std::size_t>(piece_)];
  }
  bool proven() const {
    const std::string* expected = digest();
    platform::Sha256 sha;
    if (!expected || !sha.update(buffer_.data(), buffer_.size())) return false;
    const auto digest = sha.finish();
    return digest && platform::Sha256::hex(*digest) == *expected;
  }

  const BuildManifest& manifest_;
  const FetchedRange& range_;
  int64_t piece_;
  std::size_t entry_ = 0;
  std::string buffer_;
};

// The raw bytes of a large range on the disk while it arrives (proven again before any use), gone
// once the range is whole. Keeping is best effort: a write that fails only stops it.
class KeptRange {
 public:
  KeptRange(const fs::path& file, int64_t kept) : path_(file) {
    if (path_.empty()) return;
    std::error_code ec;
    if (kept == 0) fs::remove(path_, ec);
    file_ = kept == 0 ? platform::createExclusiveBinary(path_) : platform::openExistingBinary(path_);
    if (file_ && kept > 0 && !platform::seekTo(file_, kept)) stop();
  }
  ~KeptRange() { stop(); }
  KeptRange(const KeptRange&) = delete;
  KeptRange& operator=(const KeptRange&) = delete;

  void append(const char* data, std::size_t length) {
    if (file_ && std::fwrite(data, 1, length, file_) != length) stop();
  }
  // The range arrived whole: nothing of it needs keeping.
  void done() {
    stop();
    std::error_code ec;
    if (!path_.empty()) fs::remove(path_, ec);
  }

 private:
  void stop() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
  }
  fs::path path_;
  std::FILE* file_ = nullptr;
};

// Whether `length` bytes at `offset` of the archive are the manifest's piece there.
bool pieceProven(const BuildManifest& manifest, int64_t offset, const char* data, std::size_t length) {
  const int64_t piece = offset / manifest.piece_size;
  if (offset % manifest.piece_size != 0 || piece >= static_cast<int64_t>(manifest.pieces.size())) return false;
  if (static_cast<int64_t>(length) != std::min(manifest.piece_size, manifest.build_size - offset)) return false;
  platform::Sha256 sha;
  if (!sha.update(data, length)) return false;
  const auto digest = sha.finish();
  return digest && platform::Sha256::hex(*digest) == manifest.pieces[static_cast<std::size_t>(piece)];
}

}  // namespace

std::vector<FetchedRange> rangesForEntries(const std::vector<const ManifestEntry*>& entries, int64_t pieceSize,
                                           int64_t buildSize, int64_t largeEntry) {
  std::vector<FetchedRange> ranges;
  auto end = [](const ByteRange& r) { return r.first + r.length; };
  for (const ManifestEntry* entry : entries) {
    if (entry->length > largeEntry) {
      const int64_t start = entry->offset / pieceSize * pieceSize;
      const int64_t stop = std::min(buildSize, (entry->offset + entry->length + pieceSize - 1) / pieceSize * pieceSize);
      if (!ranges.empty() && ranges.back().by_pieces && start <= end(ranges.back().bytes))
        ranges.back().bytes.length = std::max(stop, end(ranges.back().bytes)) - ranges.back().bytes.first;
      else
        ranges.push_back({{start, stop - start}, {}, true});
    } else if (!ranges.empty() && !ranges.back().by_pieces && end(ranges.back().bytes) == entry->offset) {
      ranges.back().bytes.length += entry->length;
    } else {
      ranges.push_back({{entry->offset, entry->length}, {}, false});
    }
    ranges.back().entries.push_back(entry);
  }
  return ranges;
}

// Routes the proven bytes of every range into the pipe, in the archive's order: the range the
// decoder reads now (the head) streams straight in, the others are held until their turn.
class RangeAssembly::Feed {
 public:
  Feed(const BuildManifest& manifest, const std::vector<FetchedRange>& ranges, ProvenPipe& pipe)
      : ranges_(ranges), pipe_(pipe), held_(ranges.size()), received_(ranges.size(), 0) {
    proofs_.reserve(ranges.size());
    for (const FetchedRange& range : ranges) proofs_.emplace_back(manifest, range);
  }

  // The bytes of range `index`, `at` bytes into it. False when a piece is not the manifest's
  // (`mismatch` then says so) or the decoder stopped.
  bool take(std::size_t index, int64_t at, const char* data, std::size_t length) {
    if (at != received_[index]) return false;  // the fetcher hands bytes on in order
    received_[index] += static_cast<int64_t>(length);
    const bool proven = proofs_[index].feed(data, length, [&](int64_t offset, const char* piece, std::size_t size) {
      return pass(index, offset, piece, size);
    });
    if (!proven) {
      mismatch_ = !stopped_;
      return false;
    }
    if (received_[index] == ranges_[index].bytes.length) return advance(index);
    return true;
  }

  bool mismatch() const { return mismatch_; }
  // The decoder stopped reading (its own failure says why).
  bool decoderStopped() const { return stopped_; }
  bool complete() const { return head_ == ranges_.size(); }

 private:
  // The wanted bytes of one proven piece: to the pipe for the head, held for the others.
  bool pass(std::size_t index, int64_t offset, const char* piece, std::size_t size) {
    const int64_t end = offset + static_cast<int64_t>(size);
    for (const ManifestEntry* entry : ranges_[index].entries) {
      const int64_t from = std::max(offset, entry->offset);
      const int64_t to = std::min(end, entry->offset + entry->length);
      if (from >= to) continue;
      const char* bytes = piece + (from - offset);
      const auto count = static_cast<std::size_t>(to - from);
      if (index != head_) {
        held_[index].append(bytes, count);
      } else if (!pipe_.write(bytes, count)) {
        stopped_ = true;
        return false;
      }
    }
    return true;
  }

  // Range `index` arrived whole: when it is the head, the next ranges' held bytes follow it.
  bool advance(std::size_t index) {
    if (index != head_) return true;
    while (++head_ < ranges_.size()) {
      std::string held;
      held.swap(held_[head_]);
      if (!held.empty() && !pipe_.write(held.data(), held.size())) {
        stopped_ = true;
        return false;
      }
      if (received_[head_] < ranges_[head_].bytes.length) break;
    }
    return true;
  }

  const std::vector<FetchedRange>& ranges_;
  ProvenPipe& pipe_;
  std::vector<RangeProof> proofs_;
  std::vector<std::string> held_;
  std::vector<int64_t> received_;
  std::size_t head_ = 0;
  bool mismatch_ = false;
  bool stopped_ = false;
};

RangeAssembly::RangeAssembly(const HttpClient& http, std::string url, const BuildManifest& manifest, fs::path target,
                             ExtractionLimits limits, const CancelToken* cancel, fs::path keepDir)
    : http_(http),
      url_(std::move(url)),
      manifest_(manifest),
      target_(std::move(target)),
      limits_(limits),
      cancel_(cancel),
      keep_dir_(std::move(keepDir)) {}

bool RangeAssembly::isKeptRange(const fs::path& file) {
  const std::string name = file.filename().string();
  return name.rfind("range-", 0) == 0 && file.extension() == ".raw";
}

fs::path RangeAssembly::keptRangeFile(const FetchedRange& range) const {
  if (keep_dir_.empty() || !range.by_pieces || range.bytes.length < kKeptRange) return {};
  return keep_dir_ / ("range-" + std::to_string(range.bytes.first) + "-" + std::to_string(range.bytes.length) + ".raw");
}

// Hands the feed the whole pieces a stopped run kept of `range` that still prove themselves
// (they lay on the disk meanwhile), cutting the file after them; answers their bytes.
int64_t RangeAssembly::replayKeptRange(std::size_t index, const FetchedRange& range, Feed& feed) const {
  const fs::path file = keptRangeFile(range);
  if (file.empty()) return 0;
  std::unique_ptr<std::FILE, decltype(&std::fclose)> kept(platform::openExistingBinary(file), &std::fclose);
  if (!kept) return 0;
  std::string piece(static_cast<std::size_t>(manifest_.piece_size), '\0');
  int64_t replayed = 0;
  for (int64_t at = range.bytes.first; replayed < range.bytes.length; at += manifest_.piece_size) {
    const auto length = static_cast<std::size_t>(std::min(manifest_.piece_size, range.bytes.length - replayed));
    if (std::fread(piece.data(), 1, length, kept.get()) != length || !pieceProven(manifest_, at, piece.data(), length)) break;
    if (!feed.take(index, replayed, piece.data(), length)) return -1;
    replayed += static_cast<int64_t>(length);
  }
  if (!platform::truncateOpenFile(kept.get(), replayed) || !platform::seekTo(kept.get(), replayed)) return -1;
  if (replayed > 0) Logger::instance().info("Going on inside a large range after " + std::to_string(replayed) + " kept bytes");
  return replayed;
}

Outcome<void, AssemblyError> RangeAssembly::fetch(const std::vector<const ManifestEntry*>& entries,
                                                  const TransferProgress& progress, VerifiedStamps& stamps) {
  detail_ = {};
  if (entries.empty()) return {};
  const std::vector<FetchedRange> ranges = rangesForEntries(entries, manifest_.piece_size, manifest_.build_size, kSmallRange);
  ProvenPipe pipe;
  Feed feed(manifest_, ranges, pipe);
  ExpectedEntries expected;
  expected.entries = entries;
  expected.in_order = true;
  ExtractionResult unpacked;
  std::thread decoder([&] {
    unpacked = extractZipStream([&pipe](void* buffer, int64_t length) { return pipe.read(buffer, length); }, target_,
                                limits_, cancel_, expected, &stamps);
    // Whatever ended the decoding, the fetch need not wait for it.
    pipe.abandon();
  });
  trace("Fetching " + std::to_string(ranges.size()) + " range(s) of the build");
  Outcome<void, AssemblyError> fetched = fetchBatches(ranges, feed, progress);
  if (fetched && pipe.write(kEmptyEndRecord, sizeof kEmptyEndRecord))
    pipe.close();
  else
    pipe.abandon();
  decoder.join();
  if (!fetched && !(feed.decoderStopped() && !unpacked)) return fetched;
  if (!unpacked && unpacked.error() == ExtractError::Cancelled) return Failure{AssemblyError::Cancelled, unpacked.message()};
  if (!unpacked) {
    detail_.extraction = unpacked.error();
    return Failure{AssemblyError::Unpacking, unpacked.message()};
  }
  return {};
}

// Small ranges a few at a time (the held ones stay small), a large one alone: whatever the
// build, the bytes in memory stay within a few times kSmallRange.
Outcome<void, AssemblyError> RangeAssembly::fetchBatches(const std::vector<FetchedRange>& ranges, Feed& feed,
                                                         const TransferProgress& progress) {
  int64_t total = 0;
  for (const FetchedRange& range : ranges) total += range.bytes.length;
  int64_t before = 0;  // bytes of the batches already fetched
  for (std::size_t first = 0; first < ranges.size();) {
    std::size_t last = first + 1;
    if (ranges[first].bytes.length <= kSmallRange) {
      while (last < ranges.size() && ranges[last].bytes.length <= kSmallRange) ++last;
    }
    // A large range alone may go on from what a stopped run kept of it, and keeps its raw bytes.
    const fs::path keptFile = last == first + 1 ? keptRangeFile(ranges[first]) : fs::path();
    const int64_t replayed = replayKeptRange(first, ranges[first], feed);
    if (replayed < 0) return Failure{AssemblyError::Network, "the kept bytes of a large range could not be used"};
    KeptRange kept(keptFile, replayed);
    std::vector<ByteRange> batch;
    for (std::size_t i = first; i < last; ++i) batch.push_back(ranges[i].bytes);
    batch.front().first += replayed;
    batch.front().length -= replayed;
    const RangeSink sink = [&feed, &kept, first, replayed](std::size_t index, int64_t at, const char* data, std::size_t length) {
      if (index == 0) kept.append(data, length);
      return feed.take(first + index, at + (index == 0 ? replayed : 0), data, length);
    };
    const TransferProgress batchProgress = [&](int64_t received, int64_t, int64_t bytesPerSecond) {
      if (progress) progress(before + replayed + received, total, bytesPerSecond);
    };
    const RangeFetchResult result =
        batch.front().length == 0 && batch.size() == 1
            ? RangeFetchResult{true, {}, NetError::None, false, 0}
            : http_.fetchRanges(url_, batch, manifest_.build_size, sink, batchProgress, cancel_, last - first > 1 ? 4 : 1);
    transferred_ += result.transferred;
    if (!result.success) {
      if (feed.mismatch()) return Failure{AssemblyError::NotTheBuild, "a fetched piece is not the one the manifest lists"};
      if (result.failure == NetError::Cancelled) return Failure{AssemblyError::Cancelled, result.error};
      if (result.unsupported) return Failure{AssemblyError::Unsupported, result.error};
      detail_.net_error = result.failure;
      return Failure{AssemblyError::Network, result.error};
    }
    kept.done();
    for (std::size_t i = first; i < last; ++i) before += ranges[i].bytes.length;
    first = last;
  }
  if (!feed.complete()) return Failure{AssemblyError::Network, "the server sent less than the ranges asked for"};
  return {};
}

}  // namespace tavrin
