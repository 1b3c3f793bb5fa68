#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/file_stamp.h"
#include "update/protocol/build_manifest.h"

namespace tavrin {

// The files of a build as they stand on disk once checked against its manifest: each one's
// stamp, taken when its content was proven to be the manifest's.
using VerifiedStamps = std::map<std::string, platform::FileStamp>;

// The manifest of the installed build, kept beside its record, with each file's stamp as it
// was when the file was proven to match: a file whose stamp differs since (written, replaced,
// even with its modification time set back) is not taken over by a later update.
struct InstalledManifest {
  static constexpr const char* kFileName = "installed_manifest.json";

  std::string text;  // the publisher's manifest, as it was verified
  BuildManifest manifest;
  VerifiedStamps stamps;

  static std::optional<InstalledManifest> load(const std::filesystem::path& appDir);
  // Stores the manifest with a stamp for every file of `verified` that still is the file that
  // was proven (the same file, length and modification time: the change time and the number
  // of names move as the update links and places files, so they are taken as they now stand).
  // Files that changed get no stamp, and a later update fetches them.
  [[nodiscard]] static bool record(const std::filesystem::path& appDir, const std::string& manifestText,
                                   const VerifiedStamps& verified);
  // Stores this manifest again with exactly the stamps `proven` (taken while each file was
  // hashed against it), so that a file found damaged is no longer taken over by an update,
  // and a file proven intact is again.
  [[nodiscard]] bool keepProven(const std::filesystem::path& appDir, const VerifiedStamps& proven) const;

  // The file's stamp when the installed file at `path` still is what was installed; nullopt
  // when it changed, is gone, or was never stamped.
  std::optional<platform::FileStamp> unchanged(const std::filesystem::path& appDir, const std::string& path) const;

  // Whether two stamps describe the same unchanged file (the number of names aside, which other
  // builds sharing the file move).
  static bool sameFile(const platform::FileStamp& a, const platform::FileStamp& b);
};

}  // namespace tavrin
