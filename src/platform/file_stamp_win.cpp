/*
 * Fills a FileStamp for a regular file on Windows with its size, last-write and change times, file
 * index and link count, all read through one handle opened without following reparse points. A
 * path that cannot be opened or read, a directory or a reparse point gives nullopt.
 */
#include "platform/file_stamp.h"

#include <windows.h>

namespace tavrin::platform {

std::optional<FileStamp> stampOf(const std::filesystem::path& path) {
  // Opened for its attributes only, and never through a reparse point.
  HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  FILE_BASIC_INFO basic{};
  BY_HANDLE_FILE_INFORMATION info{};
  const bool read = GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) &&
                    GetFileInformationByHandle(file, &info);
  CloseHandle(file);
  // Backup semantics let directories open too, so they are turned away here, along with the link
  // itself when the path is a reparse point.
  if (!read || (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
    return std::nullopt;
  FileStamp stamp;
  stamp.size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  // 100 ns units either way; only equality matters.
  stamp.modified_ns = basic.LastWriteTime.QuadPart * 100;
  stamp.changed_ns = basic.ChangeTime.QuadPart * 100;
  stamp.file_id = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  stamp.links = info.nNumberOfLinks;
  return stamp;
}

}  // namespace tavrin::platform
