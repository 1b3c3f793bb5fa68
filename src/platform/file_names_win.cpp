#include "platform/file_names.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/utf16_win.h"
#include "platform/windows_name_rules.h"

namespace tavrin::platform {

std::string fileNameKey(std::string_view utf8Name) {
  std::wstring wide = widen(utf8Name);
  if (wide.empty()) return {};
  // NTFS compares names through its upper-case table, which the invariant mapping follows.
  const int length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), static_cast<int>(wide.size()),
                                   nullptr, 0, nullptr, nullptr, 0);
  if (length <= 0) return std::string(utf8Name);
  std::wstring upper(static_cast<std::size_t>(length), L'\0');
  LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), static_cast<int>(wide.size()), upper.data(), length,
                nullptr, nullptr, 0);
  return narrow(upper);
}

std::optional<std::string> refusedFileName(std::string_view step) { return refusedOnWindows(step); }

}  // namespace tavrin::platform
