// What a lock is made of, whichever system takes it: the owning descriptor and its moves.
#include "platform/file_lock.h"

#include <utility>

namespace tavrin::platform {

FileLock::~FileLock() { unlock(); }

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), busy_(other.busy_), error_(std::move(other.error_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    unlock();
    fd_ = std::exchange(other.fd_, -1);
    busy_ = other.busy_;
    error_ = std::move(other.error_);
  }
  return *this;
}

}  // namespace tavrin::platform
