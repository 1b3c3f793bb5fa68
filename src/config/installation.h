#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "config/config_manager.h"

namespace tavrin {

// The active application as it stands on disk at one moment: the configuration, its installed
// meta and the executable that names.
struct InstallationState {
  bool config_loaded = false;
  std::string config_error;  // why the configuration could not be read
  bool config_missing = false;  // there is no configuration file: the defaults stand
  LauncherConfig config;     // defaults when it could not be read
  std::filesystem::path app_dir;  // where the configured application is installed
  std::optional<InstalledMeta> meta;  // the installed meta (installed.json), when there is one
  std::filesystem::path launch_path;  // from the installed meta; empty without one

  // The installed version, or the configured one when nothing is installed.
  std::string version() const { return meta ? meta->version : config.current_version; }
  // The installed meta's version; empty when there is none.
  std::string installedVersion() const { return meta ? meta->version : std::string(); }
  // The channel the installed build came from, or the configured one.
  std::string channel() const { return meta ? meta->channel : config.channel; }
  // True when the installed executable is there to be started.
  bool launchable() const;
};

// The one place that follows configuration -> installed meta -> executable. Every question
// reads the files afresh (they are small), so a switch of application, an install by the
// update worker or by another launcher is seen at once and nothing needs invalidating.
class Installation {
 public:
  explicit Installation(const ConfigManager& config) : config_(config) {}
  // Follows the configuration on disk.
  InstallationState current() const;
  // Follows `config`, a configuration the caller already holds (the update manager keeps the
  // last one that could be read).
  InstallationState of(LauncherConfig config) const;

 private:
  void follow(InstallationState& state) const;

  const ConfigManager& config_;
};

}  // namespace tavrin
