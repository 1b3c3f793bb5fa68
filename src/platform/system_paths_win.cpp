#include "platform/system_paths.h"

#include <windows.h>
#include <shlobj.h>

#include "platform/utf16_win.h"

namespace tavrin::platform {

std::string executablePath() {
  // The wide form with a growing buffer: an install folder may be deeper than MAX_PATH or
  // named outside the ANSI code page.
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return narrow(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
  return {};
}

std::optional<std::string> localAppDataFolder() {
  PWSTR folder = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder);
  std::optional<std::string> result;
  if (SUCCEEDED(hr) && folder) result = narrow(folder);
  CoTaskMemFree(folder);
  return result;
}

// Windows keeps per-user settings of desktop programs in the same local application-data
// folder as their data.
std::optional<std::string> userConfigFolder() { return localAppDataFolder(); }

std::optional<std::string> environmentVariable(const std::string& name) {
  const std::wstring wide = widen(name);
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wide.c_str(), value.data(), static_cast<DWORD>(value.size()));
  value.resize(n);
  return narrow(value);
}

void unsetEnvironmentVariable(const std::string& name) { SetEnvironmentVariableW(widen(name).c_str(), nullptr); }

const char* platformTag() { return "win"; }

const char* operatingSystemName() { return "windows"; }

bool programsByPermission() { return false; }

uint32_t fileCreationMask() { return 0; }

}  // namespace tavrin::platform
