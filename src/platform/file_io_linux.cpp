#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrin::platform {

std::FILE* openAppendText(const std::filesystem::path& path) { return std::fopen(path.c_str(), "ae"); }

std::FILE* createExclusiveBinary(const std::filesystem::path& path) { return std::fopen(path.c_str(), "wbxe"); }

std::FILE* openReadBinary(const std::filesystem::path& path) { return std::fopen(path.c_str(), "rbe"); }

std::FILE* openExistingBinary(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, "r+b");
  if (!file) ::close(fd);
  return file;
}

bool truncateOpenFile(std::FILE* file, int64_t length) {
  return std::fflush(file) == 0 && ::ftruncate(::fileno(file), static_cast<off_t>(length)) == 0;
}

bool flushOpenFile(std::FILE* file) { return std::fflush(file) == 0 && ::fdatasync(::fileno(file)) == 0; }

bool seekTo(std::FILE* file, int64_t offset) { return ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0; }

void startWriteback(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  ::close(fd);
}

void startWriteback(std::FILE* file, int64_t offset, int64_t length) {
  if (length > 0) (void)::sync_file_range(::fileno(file), offset, length, SYNC_FILE_RANGE_WRITE);
}

void dropCachedPages(std::FILE* file, int64_t offset, int64_t length) {
  if (length > 0) (void)::posix_fadvise(::fileno(file), offset, length, POSIX_FADV_DONTNEED);
}

bool flushFileSystem(const std::filesystem::path& path) {
  // One syncfs writes back the whole file system at once: far cheaper than an fsync per file
  // for a build of thousands of files, and it covers the folders' entries as well.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0) return false;
  const bool ok = ::syncfs(fd) == 0;
  ::close(fd);
  return ok;
}

std::string toTextMode(std::string_view text) { return std::string(text); }

std::tm localTime(std::time_t t) {
  std::tm local{};
  ::localtime_r(&t, &local);
  return local;
}

bool renameReplacesFilesInUse() { return true; }

}  // namespace tavrin::platform
