#include "update/install/range_assembly.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "log/logger.h"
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
  // is not the manifest's or `emit` refused it. `alreadyProven`: the caller proved these bytes,
  // in whole units, and they are not hashed again.
  template <typename Emit>
  bool feed(const char* data, std::size_t length, Emit&& emit, bool alreadyProven) {
    while (length > 0) {
      const int64_t unit = unitLength();
      if (unit <= 0) return false;  // more bytes than the range holds
      const auto wanted = static_cast<std::size_t>(unit - static_cast<int64_t>(buffer_.size()));
      const std::size_t take = std::min(wanted, length);
      buffer_.append(data, take);
      data += take;
      length -= take;
      if (static_cast<int64_t>(buffer_.size()) < unit) continue;
      if (!alreadyProven && !proven()) return false;
      if (!emit(unitOffset(), buffer_.data(), buffer_.size())) return false;
      buffer_.clear();
      range_.by_pieces ? ++piece_ : ++entry_;
      // The range is whole: its buffer goes, or every finished range would keep one.
      if (unitLength() <= 0) std::string().swap(buffer_);
    }
    return true;
  }

 private:
  // 0 once the range is whole.
  int64_t unitLength() const {
    if (!range_.by_pieces) return entry_ < range_.entries.size() ? range_.entries[entry_]->length : 0;
    const int64_t at = piece_ * manifest_.piece_size;
    if (at >= range_.bytes.first + range_.bytes.length) return 0;
    return std::min(manifest_.piece_size, manifest_.build_size - at);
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

// The raw bytes of each large entry of a range on the disk while they arrive, from the start of
// the piece the entry begins in (so that they can be proven again, piece by piece, before a
// later run uses them); gone once the entry's bytes are all through. Keeping is best effort: a
// write that fails only stops it.
class EntryKeeper {
 public:
  EntryKeeper(const fs::path& dir, const FetchedRange& range, int64_t pieceSize) {
    if (dir.empty()) return;
    for (const ManifestEntry* entry : range.entries) {
      if (entry->length < RangeAssembly::kKeptEntry) continue;
      kept_.push_back({entry->offset / pieceSize * pieceSize, entry->offset + entry->length,
                       dir / RangeAssembly::keptEntryName(*entry), nullptr});
    }
  }
  ~EntryKeeper() {
    for (Kept& k : kept_) close(k);
  }
  EntryKeeper(const EntryKeeper&) = delete;
  EntryKeeper& operator=(const EntryKeeper&) = delete;

  // Goes on with the file of the entry starting at `start`, which holds `bytes` already.
  void resume(int64_t start, int64_t bytes) {
    for (Kept& k : kept_) {
      if (k.start != start) continue;
      k.file = platform::openExistingBinary(k.path);
      if (k.file && !platform::seekTo(k.file, bytes)) close(k);
    }
  }

  // Bytes of the archive at `offset`, as they arrive.
  void pass(int64_t offset, const char* data, std::size_t length) {
    const int64_t end = offset + static_cast<int64_t>(length);
    for (Kept& k : kept_) {
      const int64_t from = std::max(offset, k.start);
      const int64_t to = std::min(end, k.end);
      if (from >= to) continue;
      if (!k.file && from == k.start) {
        std::error_code ec;
        fs::remove(k.path, ec);
        k.file = platform::createExclusiveBinary(k.path);
      }
      if (k.file && std::fwrite(data + (from - offset), 1, static_cast<std::size_t>(to - from), k.file) !=
                        static_cast<std::size_t>(to - from))
        close(k);
      if (to == k.end) {
        close(k);
        std::error_code ec;
        fs::remove(k.path, ec);
      }
    }
  }

 private:
  struct Kept {
    int64_t start;  // of the piece the entry begins in
    int64_t end;    // of the entry
    fs::path path;
    std::FILE* file;
  };
  static void close(Kept& k) {
    if (k.file) std::fclose(k.file);
    k.file = nullptr;
  }
  std::vector<Kept> kept_;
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
  auto end = [](const ByteRange& r) { return r.first + r.length; };
  auto widen = [&](FetchedRange& r) {
    const int64_t stop = std::min(buildSize, (end(r.bytes) + pieceSize - 1) / pieceSize * pieceSize);
    r.bytes.first = r.bytes.first / pieceSize * pieceSize;
    r.bytes.length = stop - r.bytes.first;
    r.by_pieces = true;
  };
  std::vector<FetchedRange> ranges;
  bool runIsNew = true;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ManifestEntry* entry = entries[i];
    // A run of adjacent entries is one request.
    if (runIsNew) ranges.push_back({{entry->offset, 0}, {}, false});
    FetchedRange& run = ranges.back();
    run.bytes.length = entry->offset + entry->length - run.bytes.first;
    run.entries.push_back(entry);
    if (entry->length > largeEntry) run.by_pieces = true;
    runIsNew = i + 1 == entries.size() || entries[i + 1]->offset != entry->offset + entry->length;
    if (!runIsNew) continue;
    if (run.by_pieces) widen(run);
    // A run in pieces that reaches into the one before (or one that reaches into such a run)
    // joins it: the bytes they share are fetched once.
    while (ranges.size() >= 2 && (ranges.back().by_pieces || ranges[ranges.size() - 2].by_pieces)) {
      FetchedRange& before = ranges[ranges.size() - 2];
      FetchedRange last = ranges.back();
      FetchedRange widened = last;
      if (!widened.by_pieces) widen(widened);
      FetchedRange widenedBefore = before;
      if (!widenedBefore.by_pieces) widen(widenedBefore);
      if (widened.bytes.first >= end(widenedBefore.bytes)) break;
      ranges.pop_back();
      FetchedRange& joined = ranges.back();
      joined.entries.insert(joined.entries.end(), last.entries.begin(), last.entries.end());
      joined.bytes.length = end(last.bytes) - joined.bytes.first;
      widen(joined);
    }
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
  // (`mismatch` then says so) or the decoder stopped. `alreadyProven`: whole pieces the caller
  // proved itself.
  bool take(std::size_t index, int64_t at, const char* data, std::size_t length, bool alreadyProven = false) {
    if (at != received_[index]) return false;  // the fetcher hands bytes on in order
    received_[index] += static_cast<int64_t>(length);
    const bool proven = proofs_[index].feed(
        data, length, [&](int64_t offset, const char* piece, std::size_t size) { return pass(index, offset, piece, size); },
        alreadyProven);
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

std::string RangeAssembly::keptEntryName(const ManifestEntry& entry) {
  return "entry-" + std::to_string(entry.offset) + ".raw";
}

bool RangeAssembly::isKeptEntry(const fs::path& file) {
  const std::string name = file.filename().string();
  return name.rfind("entry-", 0) == 0 && file.extension() == ".raw";
}

// The large entry of `range` whose raw bytes a stopped run kept: its file, and where in the
// archive the bytes start.
std::optional<RangeAssembly::KeptBytes> RangeAssembly::keptFileIn(const FetchedRange& range) const {
  if (keep_dir_.empty()) return std::nullopt;
  for (const ManifestEntry* entry : range.entries) {
    if (entry->length < kKeptEntry) continue;
    const fs::path path = keep_dir_ / keptEntryName(*entry);
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() == fs::file_type::regular)
      return KeptBytes{path, entry->offset / manifest_.piece_size * manifest_.piece_size};
  }
  return std::nullopt;
}

// Hands the feed the whole pieces of the kept file that still prove themselves (they lay on the
// disk meanwhile), each hashed here once, and cuts the file after them. Answers their bytes,
// or -1 when the feed refused them or the file could not be cut.
int64_t RangeAssembly::replay(const KeptBytes& kept, std::size_t index, int64_t at, Feed& feed) const {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(platform::openExistingBinary(kept.path), &std::fclose);
  if (!file) return 0;
  std::string piece(static_cast<std::size_t>(manifest_.piece_size), '\0');
  int64_t replayed = 0;
  for (int64_t offset = kept.start; offset < manifest_.build_size; offset += manifest_.piece_size) {
    const auto length = static_cast<std::size_t>(std::min(manifest_.piece_size, manifest_.build_size - offset));
    if (std::fread(piece.data(), 1, length, file.get()) != length || !pieceProven(manifest_, offset, piece.data(), length))
      break;
    if (!feed.take(index, at + replayed, piece.data(), length, true)) return -1;
    replayed += static_cast<int64_t>(length);
  }
  // What follows the proven pieces is of no use: the rest of the entry is written after them.
  if (!platform::truncateOpenFile(file.get(), replayed)) return -1;
  if (replayed > 0) Logger::instance().info("Going on inside a large entry after " + std::to_string(replayed) + " kept bytes");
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
  Logger::instance().event(LogLevel::Info, "install.ranges", "Fetching " + std::to_string(ranges.size()) + " range(s) of the build");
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
    if (last == first + 1 && ranges[first].bytes.length > kSmallRange) {
      if (auto large = fetchLarge(first, ranges[first], feed, [&](int64_t received, int64_t bytesPerSecond) {
            if (progress) progress(before + received, total, bytesPerSecond);
          });
          !large)
        return large;
      before += ranges[first].bytes.length;
      first = last;
      continue;
    }
    std::vector<ByteRange> batch;
    for (std::size_t i = first; i < last; ++i) batch.push_back(ranges[i].bytes);
    const RangeSink sink = [&feed, first](std::size_t index, int64_t at, const char* data, std::size_t length) {
      return feed.take(first + index, at, data, length);
    };
    const TransferProgress batchProgress = [&](int64_t received, int64_t, int64_t bytesPerSecond) {
      if (progress) progress(before + received, total, bytesPerSecond);
    };
    const RangeFetchResult result =
        http_.fetchRanges(url_, batch, manifest_.build_size, sink, batchProgress, cancel_, last - first > 1 ? 4 : 1);
    if (auto failed = settle(result, feed); !failed) return failed;
    for (std::size_t i = first; i < last; ++i) before += ranges[i].bytes.length;
    first = last;
  }
  if (!feed.complete()) return Failure{AssemblyError::Network, "the server sent less than the ranges asked for"};
  return {};
}

// The fetch's outcome, counted.
Outcome<void, AssemblyError> RangeAssembly::settle(const RangeFetchResult& result, const Feed& feed) {
  transferred_ += result.transferred;
  if (result.success) return {};
  if (feed.mismatch()) return Failure{AssemblyError::NotTheBuild, "a fetched piece is not the one the manifest lists"};
  if (result.failure == NetError::Cancelled) return Failure{AssemblyError::Cancelled, result.error};
  if (result.unsupported) return Failure{AssemblyError::Unsupported, result.error};
  detail_.net_error = result.failure;
  return Failure{AssemblyError::Network, result.error};
}

// A large range, streamed alone, keeping the raw bytes of its large entries while they arrive;
// where a stopped run kept some of one, the range is fetched up to them, they are proven again
// and handed on, and the fetch goes on after them.
Outcome<void, AssemblyError> RangeAssembly::fetchLarge(std::size_t index, const FetchedRange& range, Feed& feed,
                                                       const std::function<void(int64_t, int64_t)>& progress) {
  EntryKeeper keeper(keep_dir_, range, manifest_.piece_size);
  auto fetchStretch = [&](const ByteRange stretch) -> Outcome<void, AssemblyError> {
    if (stretch.length <= 0) return {};
    const int64_t at = stretch.first - range.bytes.first;
    const RangeSink sink = [&](std::size_t, int64_t offset, const char* data, std::size_t length) {
      keeper.pass(stretch.first + offset, data, length);
      return feed.take(index, at + offset, data, length);
    };
    const TransferProgress stretchProgress = [&](int64_t bytes, int64_t, int64_t bytesPerSecond) {
      if (progress) progress(at + bytes, bytesPerSecond);
    };
    return settle(http_.fetchRanges(url_, {stretch}, manifest_.build_size, sink, stretchProgress, cancel_, 1), feed);
  };
  const int64_t end = range.bytes.first + range.bytes.length;
  int64_t goOnAt = range.bytes.first;
  if (const std::optional<KeptBytes> kept = keptFileIn(range)) {
    if (auto before = fetchStretch({range.bytes.first, kept->start - range.bytes.first}); !before) return before;
    const int64_t replayed = replay(*kept, index, kept->start - range.bytes.first, feed);
    if (replayed < 0) return Failure{AssemblyError::Network, "the kept bytes of a large entry could not be used"};
    keeper.resume(kept->start, replayed);
    goOnAt = kept->start + replayed;
  }
  return fetchStretch({goOnAt, end - goOnAt});
}

}  // namespace tavrin
