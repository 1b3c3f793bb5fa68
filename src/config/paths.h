#pragma once

#include <filesystem>
#include <string>

namespace tavrin {

// Full path of the running executable.
std::filesystem::path getExecutablePath();

// The per-user local data folder joined with "TavrinApp"; the current directory joined with
// "TavrinApp" when no per-user folder can be found. Creates nothing.
std::filesystem::path getAppDataDirectory();

// TR_API_BASE_URL when set and not empty (read at every call, returned unchanged), otherwise
// the built-in service origin.
std::string getBaseUrl();

inline constexpr const char* kDefaultBaseUrl = "https://updates.tavrin.app";

}  // namespace tavrin
