#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "net/progress.h"
#include "update/protocol/build_manifest.h"
#include "update/install/installed_manifest.h"

namespace tavrin {

// An installation held against its build's manifest by content, not by stamps: every file is
// read and hashed, so a file damaged on disk or rewritten with its times set back is found as
// surely as one that was deleted.
struct InstallationCheck {
  int64_t files = 0;  // files the manifest lists
  int64_t bytes = 0;  // their bytes
  std::vector<std::string> missing;  // entries of the build that are not there
  std::vector<std::string> changed;  // there, but not what the build holds (content, length, kind, link target)
  std::vector<std::string> extra;    // in the installation but not in the build; folders end with '/'
  VerifiedStamps proven;             // every file that matched, stamped as it was while it was hashed
  bool cancelled = false;

  bool damaged() const { return !missing.empty() || !changed.empty(); }
  bool intact() const { return !damaged() && extra.empty(); }
};

// Hashes every file of `manifest` below `appDir` and looks for what is there beyond it (the
// launcher's own records aside). `progress` hears the bytes hashed of the whole; a cancel stops
// at the next piece read, with `cancelled` set and the lists incomplete.
InstallationCheck checkInstallation(const std::filesystem::path& appDir, const BuildManifest& manifest,
                                    const TransferProgress& progress, const CancelToken* cancel);

}  // namespace tavrin
