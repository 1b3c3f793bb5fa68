#include "platform/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

namespace tavrin::platform {
namespace {

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::string randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  for (int i = 0; i < 10; ++i) s += digits[rng() % 36];
  return s;
}

bool writeAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void syncDirectory(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

enum class Unnamed { Done, Failed, Unsupported };

// Writes into a file without a name and names it only for the instant before the rename, so a
// process killed while writing or syncing leaves no temporary file behind.
Unnamed replaceThroughUnnamedFile(const std::string& path, const std::string& dir, std::string_view bytes,
                                  FileWriteResult& result) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return Unnamed::Unsupported;
  if (!writeAll(fd, bytes) || ::fsync(fd) != 0) {
    result = Failure{FileWriteError::WriteFailed, errnoText("write failed")};
    ::close(fd);
    return Unnamed::Failed;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  std::string tmp;
  bool named = false;
  for (int attempt = 0; attempt < 16 && !named; ++attempt) {
    tmp = path + ".tmp-" + randomSuffix();
    named = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0;
    if (!named && errno != EEXIST) break;
  }
  ::close(fd);
  if (!named) return Unnamed::Unsupported;  // no /proc: the named way below still works
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    result = Failure{FileWriteError::WriteFailed, errnoText("rename failed")};
    ::unlink(tmp.c_str());
    return Unnamed::Failed;
  }
  syncDirectory(dir);
  result = {};
  return Unnamed::Done;
}

}  // namespace

FileWriteResult replaceFileAtomically(const std::string& path, std::string_view bytes) {
  std::string dir = ".";
  if (auto slash = path.rfind('/'); slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);

  FileWriteResult unnamed;
  if (replaceThroughUnnamedFile(path, dir, bytes, unnamed) != Unnamed::Unsupported) return unnamed;

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = path + ".tmp-" + randomSuffix();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Failure{FileWriteError::NothingWritten, errnoText("cannot create temporary file")};

  auto fail = [&](const char* what) {
    FileWriteResult r = Failure{FileWriteError::WriteFailed, errnoText(what)};
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return r;
  };
  if (!writeAll(fd, bytes)) return fail("write failed");
  if (::fsync(fd) != 0) return fail("sync failed");
  if (::close(fd) != 0) {
    fd = -1;
    return fail("close failed");
  }
  fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename failed");
  // Make the rename itself durable; a failure here does not undo the replacement.
  syncDirectory(dir);
  return {};
}

}  // namespace tavrin::platform
