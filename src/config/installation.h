#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "config/config_manager.h"

namespace tavrin {

// The active application as it stands on disk at one moment: the configuration, its installed
// record and the executable that record names.
struct InstallationState {
  bool config_loaded = false;
  std::string config_error;  // why the configuration could not be read
  bool config_missing = false;  // there is no configuration file: the defaults stand
  LauncherConfig config;     // defaults when it could not be read
  std::optional<InstalledMeta> record;
  std::filesystem::path launch_path;  // from the record; empty when nothing is recorded

  // The installed version, or the configured one when nothing is recorded.
  std::string version() const { return record ? record->version : config.current_version; }
  // The recorded version; empty when nothing is recorded.
  std::string recordedVersion() const { return record ? record->version : std::string(); }
  // The channel the installed build came from, or the configured one.
  std::string channel() const { return record ? record->channel : config.channel; }
  // True when the recorded executable is there to be started.
  bool launchable() const;
};

// The one place that follows configuration -> installed record -> executable. Every question
// reads the files afresh (they are small), so a switch of application, an install by the
// update worker or by another launcher is seen at once and nothing needs invalidating.
class Installation {
 public:
  explicit Installation(const ConfigManager& config) : config_(config) {}
  InstallationState current() const;

 private:
  const ConfigManager& config_;
};

}  // namespace tavrin
