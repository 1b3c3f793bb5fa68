#include "platform/atomic_file.h"

#include <windows.h>

#include <random>

#include "platform/utf16_win.h"

namespace tavrin::platform {
namespace {

std::wstring randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const wchar_t digits[] = L"0123456789abcdefghijklmnopqrstuvwxyz";
  std::wstring s;
  for (int i = 0; i < 10; ++i) s += digits[rng() % 36];
  return s;
}

FileWriteResult failure(const char* what, DWORD code, FileWriteError error = FileWriteError::WriteFailed) {
  return Failure{error, std::string(what) + ": " + systemErrorText(code)};
}

}  // namespace

FileWriteResult replaceFileAtomically(const std::string& path, std::string_view bytes) {
  const std::wstring target = widen(path);
  std::wstring tmp;
  HANDLE file = INVALID_HANDLE_VALUE;
  DWORD code = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
    tmp = target + L".tmp-" + randomSuffix();
    // CREATE_NEW never opens what is already there, a planted link included.
    file = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    code = GetLastError();
    if (file == INVALID_HANDLE_VALUE && code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) break;
  }
  if (file == INVALID_HANDLE_VALUE) {
    return failure("cannot create temporary file", code, FileWriteError::NothingWritten);
  }

  auto fail = [&](const char* what) {
    const DWORD error = GetLastError();
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    DeleteFileW(tmp.c_str());
    return failure(what, error);
  };
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(file, p, chunk, &written, nullptr) || written == 0) return fail("write failed");
    p += written;
    left -= written;
  }
  if (!FlushFileBuffers(file)) return fail("sync failed");
  if (!CloseHandle(file)) {
    file = INVALID_HANDLE_VALUE;
    return fail("close failed");
  }
  file = INVALID_HANDLE_VALUE;
  // Replaces even a file that readers hold open with delete sharing; the write-through flag
  // returns only once the rename is on disk.
  // A reader that opened the file without delete sharing (the C runtime's default) blocks the
  // replacement while it holds the file; such readers (the launcher's own loaders, scanners)
  // hold it for moments, so the rename is tried again for a short while before giving up.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return {};
    const DWORD error = GetLastError();
    const bool heldOpen = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_LOCK_VIOLATION;
    if (!heldOpen || attempt >= 20) return fail("rename failed");
    Sleep(50);
  }
}

}  // namespace tavrin::platform
