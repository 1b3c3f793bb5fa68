#include "platform/file_io.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace tavrin::platform {
namespace {

// A C stream over a handle opened by CreateFileW: the C runtime's own open flags cannot ask
// for an exclusive create, and its narrow names go through the ANSI code page.
std::FILE* streamOver(HANDLE handle, int flags, const char* mode) {
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
  if (fd < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, mode);
  if (!file) _close(fd);
  return file;
}

}  // namespace

std::FILE* openAppendText(const std::filesystem::path& path) {
  // FILE_APPEND_DATA alone makes every write land at the end, also with other writers.
  HANDLE handle = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return streamOver(handle, _O_APPEND | _O_TEXT, "at");
}

std::FILE* createExclusiveBinary(const std::filesystem::path& path) {
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  return streamOver(handle, _O_BINARY, "wb");
}

std::FILE* openReadBinary(const std::filesystem::path& path) {
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  return streamOver(handle, _O_BINARY | _O_RDONLY, "rb");
}

std::FILE* openExistingBinary(const std::filesystem::path& path) {
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    CloseHandle(handle);
    return nullptr;
  }
  return streamOver(handle, _O_BINARY, "r+b");
}

bool truncateOpenFile(std::FILE* file, int64_t length) {
  return std::fflush(file) == 0 && _chsize_s(_fileno(file), length) == 0;
}

bool flushOpenFile(std::FILE* file) { return std::fflush(file) == 0 && _commit(_fileno(file)) == 0; }

bool seekTo(std::FILE* file, int64_t offset) { return _fseeki64(file, offset, SEEK_SET) == 0; }

// Windows has no request to start writing back without waiting; flushFileSystem does it all.
void startWriteback(const std::filesystem::path&) {}
void startWriteback(std::FILE*, int64_t, int64_t) {}
void dropCachedPages(std::FILE*, int64_t, int64_t) {}

bool flushFileSystem(const std::filesystem::path& path) {
  // Flushing a whole volume needs administrator rights; each file is flushed instead.
  std::error_code ec;
  bool ok = true;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec); !ec && it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    HANDLE handle = CreateFileW(it->path().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      ok = false;
      continue;
    }
    if (!FlushFileBuffers(handle)) ok = false;
    CloseHandle(handle);
  }
  return ok && !ec;
}

std::string toTextMode(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

std::tm localTime(std::time_t t) {
  std::tm local{};
  localtime_s(&local, &t);
  return local;
}

bool renameReplacesFilesInUse() { return false; }

}  // namespace tavrin::platform
