#pragma once

#include <filesystem>
#include <string>

#include "platform/outcome.h"

namespace tavrin::platform {

// Makes `to` (which must not exist) a copy of the plain file `from`, as cheaply as the file
// system allows: sharing the blocks where it can (a reflink), copying inside the system where
// it cannot. Neither name is followed through a link.
enum class CloneError { NotAPlainFile, CopyFailed };
using CloneResult = Outcome<void, CloneError>;
CloneResult cloneFile(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tavrin::platform
