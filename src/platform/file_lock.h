#pragma once

#include <string>

namespace tavrin::platform {

// An exclusive advisory lock on a lock file, held until the object goes away. Two processes (or
// two objects in one process) locking the same file exclude each other; the kernel drops the
// lock when the holder dies, so a killed launcher never leaves a stale lock behind.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Creates the lock file if needed (never through a planted link) and takes the lock without
  // waiting. On failure the object holds nothing and `error()` says why; `busy()` tells a lock
  // held by someone else from other failures.
  [[nodiscard]] bool tryLock(const std::string& path);
  void unlock();

  bool held() const { return fd_ >= 0; }
  bool busy() const { return busy_; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  bool busy_ = false;
  std::string error_;
};

}  // namespace tavrin::platform
