#include "platform/url_opener.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/utf16_win.h"

namespace tavrin::platform {

bool openWithDefaultHandler(const std::string& url) {
  // ShellExecuteW's result is an HINSTANCE that holds an error code: above 32 means started.
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return result > 32;
}

}  // namespace tavrin::platform
