/*
 * Finds the version the launcher reports: the first line of the kLauncherVersionFileName file in
 * `programDir` when it reads as a version, otherwise the version compiled in through
 * TAVRIN_LAUNCHER_VERSION.
 */
#include "config/launcher_identity.h"

#include <cctype>
#include <fstream>

#ifndef TAVRIN_LAUNCHER_VERSION
#error "TAVRIN_LAUNCHER_VERSION must name the version the launcher is built as"
#endif

namespace tavrin {

namespace {

// A version as the update service writes one: starts with a digit; letters, digits, ".-+_".
bool looksLikeVersion(const std::string& text) {
  // For example, "2.1.0-rc_1" passes, while "v2.1" (no leading digit), an empty line or one over
  // 64 characters fails and leads to the built-in version.
  if (text.empty() || text.size() > 64 || !std::isdigit(static_cast<unsigned char>(text.front()))) return false;
  for (char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '+' && c != '_') return false;
  return true;
}

}  // namespace

const char* builtLauncherVersion() { return TAVRIN_LAUNCHER_VERSION; }

std::string launcherVersion(const std::filesystem::path& programDir) {
  std::ifstream file(programDir / kLauncherVersionFileName, std::ios::binary);
  std::string text;
  if (file && std::getline(file, text)) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    if (looksLikeVersion(text)) return text;
  }
  return builtLauncherVersion();
}

}  // namespace tavrin
