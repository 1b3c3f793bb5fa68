/*
 * Reports the launcher's version. The trimmed first line of the version file beside the executable
 * wins when it looks like a version; otherwise the compile-time TAVRIN_LAUNCHER_VERSION is used,
 * which the build must define.
 */
#include "update/self_update/launcher_identity.h"

#include <cctype>
#include <fstream>

#include "update/protocol/version_order.h"

#ifndef TAVRIN_LAUNCHER_VERSION
#error "TAVRIN_LAUNCHER_VERSION must name the version the launcher is built as"
#endif

namespace tavrin {

const char* builtLauncherVersion() { return TAVRIN_LAUNCHER_VERSION; }

std::string launcherVersion(const std::filesystem::path& programDir) {
  std::ifstream file(programDir / kLauncherVersionFileName, std::ios::binary);
  std::string text;
  if (file && std::getline(file, text)) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    // Bounded: the version goes into every question to the update service.
    if (text.size() <= 64 && looksLikeVersion(text)) return text;
  }
  // Also reached when the file is missing, empty, longer than 64 characters or not version-shaped.
  return builtLauncherVersion();
}

}  // namespace tavrin
