#include "platform/file_clone.h"

#include <windows.h>

namespace tavrin::platform {

CloneResult cloneFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The system's own copy: block cloning on volumes that offer it (ReFS), a plain copy elsewhere.
  const DWORD attributes = GetFileAttributesW(from.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
    return Failure{CloneError::NotAPlainFile, "the installed file is not a plain file"};
  if (!CopyFileExW(from.c_str(), to.c_str(), nullptr, nullptr, nullptr, COPY_FILE_FAIL_IF_EXISTS | COPY_FILE_COPY_SYMLINK))
    return Failure{CloneError::CopyFailed, "cannot copy the installed file (error " + std::to_string(GetLastError()) + ")"};
  return {};
}

}  // namespace tavrin::platform
