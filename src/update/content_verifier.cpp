#include "update/content_verifier.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>

#include "platform/file_io.h"
#include "platform/sha256.h"

namespace tavrin {

namespace {

// The file holds the entry's content, and is the same file after the reading as before it.
std::optional<platform::FileStamp> provenStamp(const std::filesystem::path& file, const ManifestEntry& entry,
                                               std::vector<char>& buffer) {
  const auto before = platform::stampOf(file);
  if (!before || before->size != entry.size) return std::nullopt;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(platform::openReadBinary(file), &std::fclose);
  if (!in) return std::nullopt;
  platform::Sha256 sha;
  int64_t read = 0;
  for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), in.get())) > 0;) {
    if (!sha.update(buffer.data(), got)) return std::nullopt;
    read += static_cast<int64_t>(got);
  }
  if (std::ferror(in.get())) return std::nullopt;
  in.reset();
  const auto digest = sha.finish();
  const auto after = platform::stampOf(file);
  if (!digest || read != entry.size || platform::Sha256::hex(*digest) != entry.sha256 || !after ||
      !InstalledManifest::sameFile(*before, *after))
    return std::nullopt;
  return before;
}

}  // namespace

ContentVerifier::~ContentVerifier() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    pending_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool ContentVerifier::hasRoom() {
  std::lock_guard guard(lock_);
  return pending_.size() + (busy_ ? 1 : 0) < kDepth;
}

void ContentVerifier::add(std::filesystem::path file, const ManifestEntry& entry) {
  {
    std::lock_guard guard(lock_);
    pending_.push_back({std::move(file), &entry});
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notify_one();
}

const ManifestEntry* ContentVerifier::finish(VerifiedStamps* stamps) {
  std::unique_lock guard(lock_);
  drained_.wait(guard, [this] { return pending_.empty() && !busy_; });
  if (wrong_) return wrong_;
  if (stamps) {
    for (const auto& [path, stamp] : proven_) (*stamps)[path] = stamp;
  }
  return nullptr;
}

void ContentVerifier::run() {
  std::vector<char> buffer(platform::kWriteSlice);
  std::unique_lock guard(lock_);
  for (;;) {
    wake_.wait(guard, [this] { return stopping_ || !pending_.empty(); });
    if (stopping_) return;
    const Job job = std::move(pending_.front());
    pending_.pop_front();
    busy_ = true;
    // After a wrong file the unpacking fails whatever the others hold.
    const bool settled = wrong_ != nullptr;
    guard.unlock();
    std::optional<platform::FileStamp> stamp;
    if (!settled) stamp = provenStamp(job.file, *job.entry, buffer);
    guard.lock();
    busy_ = false;
    if (!settled && stamp) proven_.emplace_back(job.entry->path, *stamp);
    if (!settled && !stamp) wrong_ = job.entry;
    if (pending_.empty()) drained_.notify_all();
  }
}

}  // namespace tavrin
