#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::platform {

// How this system's file systems compare names: two names with the same key are one file.
// Linux: the name itself. Windows: its upper-case form, as NTFS compares names.
std::string fileNameKey(std::string_view utf8Name);

// Why `step`, one name of a path (never empty, "." or ".."), cannot name a file here; nothing
// when it can. Linux: every such name can. Windows: a name ending in a dot or a space (which
// the system drops, so it would be another file's name), a device name (CON, NUL, COM1, ...,
// with or without an extension), or a character that Windows reserves.
std::optional<std::string> refusedFileName(std::string_view step);

}  // namespace tavrin::platform
