#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::platform {

// Why Windows cannot hold `step`, one name of a path, as a file of its own: a name ending in a
// dot or a space (which the system drops, so it would be another file's name), a device name
// (CON, NUL, COM1, ..., with or without an extension), or a character Windows reserves.
// Nothing when it can. Plain rules, no system call: a publisher on any system checks a Windows
// build with them.
std::optional<std::string> refusedOnWindows(std::string_view step);

}  // namespace tavrin::platform
