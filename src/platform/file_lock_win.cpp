#include "platform/file_lock.h"

#include <io.h>
#include <windows.h>

#include <utility>

#include "platform/utf16_win.h"

namespace tavrin::platform {
namespace {

// The lock's handle is kept as a C runtime descriptor so that the class keeps one shape on
// both platforms.
HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

}  // namespace

bool FileLock::tryLock(const std::string& path) {
  unlock();
  busy_ = false;
  error_.clear();
  // FILE_FLAG_OPEN_REPARSE_POINT: a link planted under the lock file's name is opened itself,
  // never followed to some other file.
  HANDLE handle = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error_ = "cannot open lock file: " + systemErrorText(GetLastError());
    return false;
  }
  // LockFileEx locks belong to the handle, so a second handle in this same process conflicts
  // just as another process does; Windows drops them when the holder dies.
  OVERLAPPED at{};
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD code = GetLastError();
    busy_ = code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING;
    error_ = busy_ ? "held by another update" : "cannot lock: " + systemErrorText(code);
    CloseHandle(handle);
    return false;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), 0);
  if (fd < 0) {
    CloseHandle(handle);
    error_ = "cannot lock: no descriptor left";
    return false;
  }
  fd_ = fd;
  return true;
}

void FileLock::unlock() {
  if (fd_ < 0) return;
  // The file stays on disk, as on Linux: a newcomer must lock the same file as a waiter.
  OVERLAPPED at{};
  UnlockFileEx(handleOf(fd_), 0, 1, 0, &at);
  _close(fd_);  // closes the handle too
  fd_ = -1;
}

}  // namespace tavrin::platform
