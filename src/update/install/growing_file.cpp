#include "update/install/growing_file.h"

#include <algorithm>

#include "platform/file_io.h"

namespace tavrin {

GrowingFile::~GrowingFile() {
  if (file_) std::fclose(file_);
}

void GrowingFile::grew(int64_t bytesInFile, bool restarted) {
  std::lock_guard guard(lock_);
  if (restarted) abandoned_ = true;
  // Opened while the writer surely holds the file under this name: a short download may be
  // renamed away before the reader's first read.
  if (!file_ && !abandoned_) {
    file_ = platform::openReadBinary(path_);
    if (file_) std::setvbuf(file_, nullptr, _IONBF, 0);
  }
  available_ = std::max(available_, bytesInFile);
  grown_.notify_all();
}

void GrowingFile::complete(int64_t totalBytes) {
  std::lock_guard guard(lock_);
  available_ = totalBytes;
  complete_ = true;
  grown_.notify_all();
}

void GrowingFile::abandon() {
  std::lock_guard guard(lock_);
  abandoned_ = true;
  grown_.notify_all();
}

bool GrowingFile::abandoned() const {
  std::lock_guard guard(lock_);
  return abandoned_;
}

int64_t GrowingFile::read(void* buffer, int64_t length) {
  int64_t ready = 0;
  {
    std::unique_lock guard(lock_);
    grown_.wait(guard, [&] { return abandoned_ || complete_ || available_ > position_; });
    if (abandoned_ || !file_) return -1;
    ready = std::min(length, available_ - position_);
    if (ready <= 0) return 0;  // complete, and all of it read
  }
  if (!file_) return -1;
  // The writer appends through a handle of its own; what it has reported is in the file.
  // (A seek also clears an end-of-file state left from before it grew.)
  if (std::fseek(file_, 0, SEEK_CUR) != 0) return -1;
  const std::size_t got = std::fread(buffer, 1, static_cast<std::size_t>(ready), file_);
  if (got == 0) return -1;
  position_ += static_cast<int64_t>(got);
  release();
  return static_cast<int64_t>(got);
}

// The archive's bytes are only needed again by a download that resumes after a crash, which
// reads them from the disk: once unpacked they are written out and their pages dropped a step
// later (when their write-back is likely done), so that the unpacked files reuse that memory
// instead of taking as much again, and the archive never holds more than a few steps of it.
void GrowingFile::release() {
  // Steps on multiples of their length: the system caches a file in blocks aligned to their
  // size, and only drops the ones wholly inside the range it is given.
  constexpr int64_t kStep = 8 << 20;
  const int64_t reached = position_ / kStep * kStep;
  if (reached <= writeback_started_) return;
  platform::dropCachedPages(file_, dropped_, writeback_started_ - dropped_);
  dropped_ = writeback_started_;
  platform::startWriteback(file_, writeback_started_, reached - writeback_started_);
  writeback_started_ = reached;
}

}  // namespace tavrin
