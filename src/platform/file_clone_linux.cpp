#include "platform/file_clone.h"
#include "platform/file_io.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tavrin::platform {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::string systemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The kernel's copy (no round trip through our memory); plain reads and writes where it is
// not offered between these two files.
bool copyContent(int in, int out, off_t size) {
  off_t done = 0;
  while (done < size) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(size - done), 0);
    if (n > 0) {
      done += n;
      continue;
    }
    if (n == 0) return false;  // the source got shorter
    if (errno == EINTR) continue;
    if (done == 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) break;
    return false;
  }
  if (done == size) return true;
  std::vector<char> buffer(kWriteSlice);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t written = 0; written < n;) {
      const ssize_t w = ::write(out, buffer.data() + written, static_cast<size_t>(n - written));
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      written += w;
    }
  }
}

}  // namespace

CloneResult cloneFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  Descriptor in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return Failure{CloneError::CopyFailed, systemError("cannot open the installed file")};
  struct stat info {};
  if (::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) return Failure{CloneError::NotAPlainFile, "the installed file is not a plain file"};
  Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return Failure{CloneError::CopyFailed, systemError("cannot create the copy")};
  if (::ioctl(out.get(), FICLONE, in.get()) == 0) return {};
  if (!copyContent(in.get(), out.get(), info.st_size)) {
    const std::string error = systemError("cannot copy the installed file");
    ::unlink(to.c_str());
    return Failure{CloneError::CopyFailed, error};
  }
  if (::close(out.release()) != 0) {
    const std::string error = systemError("cannot write the copy");
    ::unlink(to.c_str());
    return Failure{CloneError::CopyFailed, error};
  }
  return {};
}

}  // namespace tavrin::platform
