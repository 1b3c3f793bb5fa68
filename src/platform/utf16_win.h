#pragma once

// Conversions between the seam's UTF-8 text and the UTF-16 of Windows' wide-character calls.
// Only the *_win.cpp files use it.

#include <string>
#include <string_view>

namespace tavrin::platform {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// The system's text for an error code from GetLastError, without the trailing line break.
std::string systemErrorText(unsigned long code);

}  // namespace tavrin::platform
