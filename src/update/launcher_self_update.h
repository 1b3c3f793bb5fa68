#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "config/config_manager.h"
#include "net/http_client.h"

namespace tavrin {

// Where the launcher's own update stands.
struct LauncherUpdateStatus {
  enum class State {
    None,         // nothing newer, or not asked yet
    Checking,     // asking the update service
    Downloading,  // fetching and unpacking a newer build beside the running one
    Staged,       // a newer build waits beside the running one, checked and on disk
    Failed,       // the last attempt failed (`reason`)
    Unwritable,   // the launcher's folder is not the user's to change: someone else updates it
  };
  State state = State::None;
  std::string version;  // of the build being fetched or staged
  int percent = 0;      // while downloading
  std::string reason;   // Failed, Unwritable: a sentence for the user
};

const char* launcherUpdateStateName(LauncherUpdateStatus::State state);

// The launcher keeping itself current: it asks the update service about itself (as
// kLauncherAppId, on its own channel, with its own version), and fetches a newer build through
// the same install pipeline as the application's (the same signature, digest, downgrade, resume
// and delta rules) into a folder of its own beside the running launcher:
// <program folder>/.launcher-update/staged/tavrin_launcher. The running launcher, the user's
// configuration and data are not touched.
class LauncherSelfUpdate {
 public:
  LauncherSelfUpdate(const HttpClient* http, const ConfigManager& config);

  // The status of the last run in this process; before any, what the staging folder holds.
  LauncherUpdateStatus status() const;

  // One run: ask, and stage a newer build. Blocking; returns the status it ends with.
  LauncherUpdateStatus checkAndStage(const CancelToken* cancel = nullptr);

  std::filesystem::path stagingRoot() const;
  // The staged build's folder (its files, installed.json and the build's manifest).
  std::filesystem::path stagedBuildDir() const;

 private:
  void set(const LauncherUpdateStatus& status);
  LauncherUpdateStatus finish(LauncherUpdateStatus::State state, std::string version, std::string reason);
  // The configuration the staging pipeline runs with, written where its ConfigManager reads it.
  [[nodiscard]] bool writeStagingConfig(const LauncherConfig& user) const;
  std::string stagedVersion() const;

  const HttpClient* http_;
  const ConfigManager& config_;
  mutable std::mutex lock_;
  bool ran_ = false;
  LauncherUpdateStatus status_;
};

}  // namespace tavrin
