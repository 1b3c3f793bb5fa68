#include "update/install/chunk_assembly.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>

#include "platform/file_io.h"
#include "platform/file_stamp.h"
#include "platform/sha256.h"
#include "update/install/chunk_plan.h"
#include "update/install/installed_manifest.h"
#include "update/protocol/chunk_decoder.h"

namespace tavrin {
namespace fs = std::filesystem;

namespace {

using File = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

bool holdsChunk(const ManifestChunk& chunk, const char* data) {
  platform::Sha256 sha;
  if (!sha.update(data, static_cast<std::size_t>(chunk.length))) return false;
  const auto digest = sha.finish();
  return digest && sameDigest(platform::Sha256::hex(*digest), chunk.sha256);
}

bool readAt(std::FILE* file, int64_t offset, char* into, std::size_t length) {
  return platform::seekTo(file, offset) && std::fread(into, 1, length, file) == length;
}

}  // namespace

// The file being written: the one a stopped run left, or a new one.
class ChunkAssembly::Target {
 public:
  explicit Target(const fs::path& path) : file_(nullptr, &std::fclose) {
    std::error_code ec;
    // Written into only when it is a file of its own: a staged file may be a second name of an
    // installed one, which must stay as it is.
    const auto stamp = platform::stampOf(path);
    if (stamp && stamp->links == 1) {
      file_.reset(platform::openExistingBinary(path));
      left_ = file_ != nullptr;
      if (left_) held_ = static_cast<int64_t>(fs::file_size(path, ec));
    }
    if (!file_) {
      fs::remove(path, ec);
      file_.reset(platform::createExclusiveBinary(path));
    }
  }

  bool open() const { return file_ != nullptr; }
  bool leftByEarlierRun() const { return left_; }
  int64_t bytesHeld() const { return held_; }
  std::FILE* file() const { return file_.get(); }

  bool writeAt(int64_t offset, const char* data, std::size_t length) {
    if (!platform::seekTo(file_.get(), offset)) return false;
    // In slices: large writes into the page cache cost more than the same bytes in smaller ones.
    for (std::size_t done = 0; done < length;) {
      const std::size_t slice = std::min(platform::kWriteSlice, length - done);
      if (std::fwrite(data + done, 1, slice, file_.get()) != slice) return false;
      done += slice;
    }
    startWriteback(offset, static_cast<int64_t>(length));
    return true;
  }

  // The file cut or extended to `size` and closed.
  bool finish(int64_t size) {
    const bool done = std::fflush(file_.get()) == 0 && platform::truncateOpenFile(file_.get(), size);
    if (unsent_to_ > unsent_from_) platform::startWriteback(file_.get(), unsent_from_, unsent_to_ - unsent_from_);
    return std::fclose(file_.release()) == 0 && done;
  }

 private:
  // Hands what was written to the disk every few MiB while more is written: the flush before the
  // swap then finds little left, and the disk works while the copy goes on.
  void startWriteback(int64_t offset, int64_t length) {
    static constexpr int64_t kWritebackStep = 16 << 20;
    unsent_from_ = std::min(unsent_from_, offset);
    unsent_to_ = std::max(unsent_to_, offset + length);
    unsent_ += length;
    if (unsent_ < kWritebackStep || std::fflush(file_.get()) != 0) return;
    platform::startWriteback(file_.get(), unsent_from_, unsent_to_ - unsent_from_);
    unsent_ = 0;
    unsent_from_ = INT64_MAX;
    unsent_to_ = 0;
  }

  File file_;
  bool left_ = false;
  int64_t held_ = 0;
  int64_t unsent_ = 0;  // bytes written since the last writeback began
  int64_t unsent_from_ = INT64_MAX;
  int64_t unsent_to_ = 0;
};

void ChunkAssembly::Progress::copied(int64_t before, int64_t now) const {
  // Every few MiB: a report reaches the page.
  static constexpr int64_t kStep = 16 << 20;
  if (report && (now / kStep != before / kStep || now == to_copy)) report(now, to_copy + to_fetch, 0);
}

void ChunkAssembly::Progress::fetched(int64_t bytes, int64_t total, int64_t bytesPerSecond) const {
  if (report) report(to_copy + bytes, to_copy + total, bytesPerSecond);
}

int64_t ChunkAssembly::bytesOf(const ManifestEntry& entry, const std::vector<ChunkPlan::Reused>& chunks) {
  int64_t bytes = 0;
  for (const ChunkPlan::Reused& chunk : chunks) bytes += entry.chunks[chunk.chunk].length;
  return bytes;
}

ChunkAssembly::ChunkAssembly(const HttpClient& http, std::string url, int64_t buildSize, const CancelToken* cancel)
    : http_(http), url_(std::move(url)), build_size_(buildSize), cancel_(cancel) {}

Outcome<platform::FileStamp, ChunkAssemblyError> ChunkAssembly::assemble(const ManifestEntry& entry,
                                                                          const std::optional<ChunkSource>& source,
                                                                          const fs::path& target,
                                                                          const TransferProgress& progress) {
  tally_ = {};
  fs::create_directories(target.parent_path());
  Target file(target);
  if (!file.open()) return Failure{ChunkAssemblyError::Writing, "cannot write " + target.string()};
  const std::vector<bool> inPlace = chunksInPlace(entry, file);
  const ChunkPlan plan = ChunkPlan::of(entry, source ? source->chunks : std::vector<ManifestChunk>{}, inPlace);
  tally_.in_place = static_cast<std::size_t>(std::count(inPlace.begin(), inPlace.end(), true));
  // The chunks the file at hand did not prove as they were read are fetched with the missing ones.
  std::vector<std::size_t> wanted;
  for (const ChunkPlan::Fetched& run : plan.fetched) {
    for (std::size_t i = run.first; i < run.first + run.count; ++i) wanted.push_back(i);
  }
  // Progress counts the bytes this file takes to build: those copied, then those fetched.
  const Progress building{progress, bytesOf(entry, plan.reused), plan.fetchedBytes()};
  if (!plan.reused.empty()) {
    if (auto copied = copyChunks(entry, *source, plan.reused, file, wanted, building); !copied) return copied.failure();
    std::sort(wanted.begin(), wanted.end());
  }
  if (auto fetched = fetchChunks(entry, wanted, file, building); !fetched) return fetched.failure();
  if (!file.finish(entry.size)) return Failure{ChunkAssemblyError::Writing, "cannot write " + target.string()};
  const auto stamp = platform::stampOf(target);
  if (!stamp || stamp->size != entry.size) return Failure{ChunkAssemblyError::Writing, "cannot write " + target.string()};
  return *stamp;
}

// Chunks a stopped run already wrote where they belong: hashed where they lie, since the file
// was out of our hands in between.
std::vector<bool> ChunkAssembly::chunksInPlace(const ManifestEntry& entry, Target& target) const {
  std::vector<bool> inPlace(entry.chunks.size(), false);
  if (!target.leftByEarlierRun()) return inPlace;
  std::string buffer;
  for (std::size_t i = 0; i < entry.chunks.size(); ++i) {
    const ManifestChunk& chunk = entry.chunks[i];
    if (chunk.offset + chunk.length > target.bytesHeld()) break;
    if (cancel_ && cancel_->cancelled()) break;
    buffer.resize(static_cast<std::size_t>(chunk.length));
    inPlace[i] = readAt(target.file(), chunk.offset, buffer.data(), buffer.size()) && holdsChunk(chunk, buffer.data());
  }
  return inPlace;
}

// Copies `reused` (chunk, where it lies in the source) from the file at hand. A source whose
// stamp proves it is copied in long runs and its stamp checked again after; any other is read a
// chunk at a time and each chunk hashed, those that do not match going to `unproven`.
Outcome<void, ChunkAssemblyError> ChunkAssembly::copyChunks(const ManifestEntry& entry, const ChunkSource& source,
                                                            const std::vector<ChunkPlan::Reused>& reused,
                                                            Target& target, std::vector<std::size_t>& unproven,
                                                            const Progress& progress) {
  auto unchanged = [&] {
    const auto now = platform::stampOf(source.file);
    return now && InstalledManifest::sameFile(*now, *source.proven);
  };
  if (source.proven && !unchanged()) return Failure{ChunkAssemblyError::SourceChanged, "the installed file changed"};
  File in(platform::openReadBinary(source.file), &std::fclose);
  if (!in) return Failure{ChunkAssemblyError::SourceChanged, "the installed file cannot be read"};
  constexpr int64_t kCopyBlock = 1 << 20;
  std::string buffer;
  int64_t copied = 0;
  for (std::size_t r = 0; r < reused.size();) {
    if (cancel_ && cancel_->cancelled()) return Failure{ChunkAssemblyError::Cancelled, "cancelled"};
    const auto [chunk, from] = reused[r];
    const ManifestChunk& first = entry.chunks[chunk];
    if (!source.proven) {
      buffer.resize(static_cast<std::size_t>(first.length));
      if (!readAt(in.get(), from, buffer.data(), buffer.size()) || !holdsChunk(first, buffer.data()))
        unproven.push_back(chunk);
      else if (!target.writeAt(first.offset, buffer.data(), buffer.size()))
        return Failure{ChunkAssemblyError::Writing, "cannot write the new file"};
      else
        ++tally_.copied;
      progress.copied(copied, copied + first.length);
      copied += first.length;
      ++r;
      continue;
    }
    // A run of chunks that lie one after the other in both files is copied as one.
    std::size_t end = r + 1;
    int64_t length = first.length;
    while (end < reused.size() && reused[end].chunk == reused[end - 1].chunk + 1 && reused[end].from == from + length) {
      length += entry.chunks[reused[end].chunk].length;
      ++end;
    }
    for (int64_t done = 0; done < length;) {
      buffer.resize(static_cast<std::size_t>(std::min(kCopyBlock, length - done)));
      if (!readAt(in.get(), from + done, buffer.data(), buffer.size()))
        return Failure{ChunkAssemblyError::SourceChanged, "the installed file is shorter than its chunks"};
      if (!target.writeAt(first.offset + done, buffer.data(), buffer.size()))
        return Failure{ChunkAssemblyError::Writing, "cannot write the new file"};
      done += static_cast<int64_t>(buffer.size());
      progress.copied(copied, copied + static_cast<int64_t>(buffer.size()));
      copied += static_cast<int64_t>(buffer.size());
    }
    tally_.copied += end - r;
    r = end;
  }
  if (source.proven && !unchanged()) return Failure{ChunkAssemblyError::SourceChanged, "the installed file changed"};
  return {};
}

// Fetches chunks `wanted` (ascending) as ranges of the archive, a few at a time. Each chunk's
// bytes are gathered alone, proven and inflated by the decoder, and written where the chunk
// belongs.
Outcome<void, ChunkAssemblyError> ChunkAssembly::fetchChunks(const ManifestEntry& entry,
                                                             const std::vector<std::size_t>& wanted, Target& target,
                                                             const Progress& progress) {
  if (wanted.empty()) return {};
  const std::vector<ChunkPlan::Fetched> runs = ChunkPlan::rangesOf(entry, wanted);
  struct RunState {
    std::size_t next = 0;  // chunk of the run being gathered
    int64_t received = 0;
    std::string raw;
  };
  std::vector<RunState> states(runs.size());
  std::vector<ByteRange> ranges;
  for (const ChunkPlan::Fetched& run : runs) ranges.push_back(run.bytes);
  ChunkDecoder decoder(ChunkDecoder::Content::ProvenByItsBytes);
  bool mismatch = false;
  bool unwritten = false;
  const RangeSink sink = [&](std::size_t index, int64_t at, const char* data, std::size_t length) {
    RunState& state = states[index];
    const ChunkPlan::Fetched& run = runs[index];
    if (at != state.received) return false;
    state.received += static_cast<int64_t>(length);
    while (length > 0) {
      if (state.next >= run.count) return false;  // more than the run holds
      const ManifestChunk& chunk = entry.chunks[run.first + state.next];
      const std::size_t take = std::min(length, static_cast<std::size_t>(chunk.raw_length) - state.raw.size());
      state.raw.append(data, take);
      data += take;
      length -= take;
      if (static_cast<int64_t>(state.raw.size()) < chunk.raw_length) continue;
      auto content = decoder.decode(chunk, state.raw.data(), state.raw.size());
      if (!content) {
        mismatch = true;
        return false;
      }
      if (!target.writeAt(chunk.offset, content.value().data(), content.value().size())) {
        unwritten = true;
        return false;
      }
      state.raw.clear();
      ++state.next;
    }
    return true;
  };
  const TransferProgress fetching = [&progress](int64_t received, int64_t total, int64_t bytesPerSecond) {
    progress.fetched(received, total, bytesPerSecond);
  };
  const RangeFetchResult result = http_.fetchRanges(url_, ranges, build_size_, sink, fetching, cancel_, 4);
  transferred_ += result.transferred;
  tally_.fetched = wanted.size();
  for (const ByteRange& range : ranges) tally_.fetched_bytes += range.length;
  if (mismatch) return Failure{ChunkAssemblyError::NotTheBuild, "a fetched chunk of " + entry.path + " is not the one the manifest lists"};
  if (unwritten) return Failure{ChunkAssemblyError::Writing, "cannot write the new file"};
  if (!result.success) {
    if (result.failure == NetError::Cancelled) return Failure{ChunkAssemblyError::Cancelled, result.error};
    if (result.unsupported) return Failure{ChunkAssemblyError::Unsupported, result.error};
    net_error_ = result.failure;
    return Failure{ChunkAssemblyError::Network, result.error};
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (states[i].next != runs[i].count)
      return Failure{ChunkAssemblyError::Network, "the server sent less than the ranges asked for"};
  }
  return {};
}

}  // namespace tavrin
