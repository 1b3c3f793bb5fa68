#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tavrin::platform {

bool FileLock::tryLock(const std::string& path) {
  unlock();
  busy_ = false;
  error_.clear();
  // O_NOFOLLOW: a link planted under the lock file's name must not make us create or lock
  // some other file.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error_ = std::string("cannot open lock file: ") + std::strerror(errno);
    return false;
  }
  // flock locks belong to the open file description, so a second open in this same process
  // conflicts just as another process does.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    busy_ = errno == EWOULDBLOCK;
    error_ = busy_ ? "held by another update" : std::string("cannot lock: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void FileLock::unlock() {
  if (fd_ < 0) return;
  // The file stays on disk: deleting it would let a waiter lock an unlinked inode while a
  // newcomer locks a fresh file of the same name.
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace tavrin::platform
