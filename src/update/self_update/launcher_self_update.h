#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

// How a newly swapped-in launcher is started to show that it works: one of its programs (a file
// name in the program folder) with these arguments. The window shows it by its page reaching
// ui_ready, the companion by answering get_system_info.
struct LauncherReadyProbe {
  std::string program;
  std::vector<std::string> arguments;
};

struct LauncherApplyResult {
  enum class Outcome {
    NothingStaged,  // no staged build newer than the running launcher (or it was refused)
    Started,        // the new launcher runs and showed that it works; this process should end
    RolledBack,     // the new launcher failed its first start; the previous one is back
    NotSwapped,     // the swap could not be made; nothing changed
  };
  Outcome outcome = Outcome::NothingStaged;
  std::string version;  // the staged build's
  std::string reason;   // RolledBack, NotSwapped: a sentence for the user
};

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

  // Swaps the staged build in, starts `probe` from it and waits until it shows that it works
  // (within the configuration's launcher_ready_seconds). If it ends or hangs first, the previous
  // launcher's files are put back and the staged version is refused from then on.
  LauncherApplyResult applyStaged(const LauncherReadyProbe& probe);

  // At a launcher's start, before anything else: a swap left behind by a launcher that died
  // mid-way is undone. Not for a launcher started as a swap's probe.
  void recoverInterruptedSwap();

  // Whether this process was started as a swap's probe (told by its environment, which this
  // takes out of the environment so nothing it starts inherits it). Call once, at start.
  bool takeReadyCheckRequest();
  // The probe shows that it works; nothing when this process is not a probe.
  void reportReady();

  // A version that failed its first start; not staged or swapped in again.
  bool refused(const std::string& version) const;

  std::filesystem::path stagingRoot() const;
  // The staged build's folder (its files, installed.json and the build's manifest).
  std::filesystem::path stagedBuildDir() const;

 private:
  void set(const LauncherUpdateStatus& status);
  LauncherUpdateStatus finish(LauncherUpdateStatus::State state, std::string version, std::string reason);
  // The configuration the staging pipeline runs with, made from the user's.
  LauncherConfig stagingConfig(const LauncherConfig& user) const;
  std::string stagedVersion() const;
  void refuse(const std::string& version) const;
  std::vector<std::string> refusedVersions() const;
  std::optional<std::string> watchFirstStart(const LauncherReadyProbe& probe, std::chrono::steady_clock::time_point since,
                                             std::chrono::seconds limit) const;
  LauncherApplyResult rolledBack(const std::string& version, const std::string& running, const std::string& why);

  const HttpClient* http_;
  const ConfigManager& config_;
  mutable std::mutex lock_;
  bool ran_ = false;
  LauncherUpdateStatus status_;
  std::string ready_file_;  // where this process, a swap's probe, shows that it works
};

}  // namespace tavrin
