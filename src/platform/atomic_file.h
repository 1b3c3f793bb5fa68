#pragma once

#include <string>
#include <string_view>

#include "platform/outcome.h"

namespace tavrin::platform {

enum class FileWriteError {
  // The temporary file could not even be created (a folder the user cannot write, a missing
  // one): nothing was written anywhere.
  NothingWritten,
  WriteFailed,
};
using FileWriteResult = Outcome<void, FileWriteError>;

// Replaces the file at `path` with `bytes` so that readers see either the old or the new
// content: a fresh temporary file in the same folder (created exclusively, so a planted link
// cannot redirect the write), written, synced, then renamed over `path`. On any failure the
// temporary file is removed and `path` is left as it was.
FileWriteResult replaceFileAtomically(const std::string& path, std::string_view bytes);

}  // namespace tavrin::platform
