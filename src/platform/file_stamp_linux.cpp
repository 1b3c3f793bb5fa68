/*
 * Describes a regular file by its lstat data: size, modification and status-change times in
 * nanoseconds, inode number and link count. A failed lstat, a symbolic link or any other
 * non-regular file gives nullopt.
 */
#include "platform/file_stamp.h"

#include <sys/stat.h>

namespace tavrin::platform {

std::optional<FileStamp> stampOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  FileStamp stamp;
  stamp.size = static_cast<int64_t>(info.st_size);
  stamp.modified_ns = static_cast<int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  stamp.changed_ns = static_cast<int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
  stamp.file_id = static_cast<uint64_t>(info.st_ino);
  stamp.links = static_cast<uint64_t>(info.st_nlink);
  return stamp;
}

}  // namespace tavrin::platform
