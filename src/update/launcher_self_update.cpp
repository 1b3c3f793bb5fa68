/*
 * Stages a newer launcher build beside the running one by pointing a second ConfigManager at a
 * folder under the program folder and running the ordinary UpdateManager pipeline against it.
 * checkAndStage writes that staging configuration first, then checks, judges and downloads, and
 * every exit goes through finish, which records the status under the mutex and logs it. status
 * returns the recorded status once any run has set one; before that it reads the staged build's
 * version from disk. The staging ConfigManager is built fresh from stagingRoot wherever it is
 * needed rather than kept as a member.
 */
#include "update/launcher_self_update.h"

#include "config/json_store.h"
#include "update/launcher_identity.h"
#include "log/logger.h"
#include "update/update_manager.h"
#include "update/version_order.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStagingFolder = ".launcher-update";
constexpr const char* kStagedSubfolder = "staged";

}  // namespace

const char* launcherUpdateStateName(LauncherUpdateStatus::State state) {
  using State = LauncherUpdateStatus::State;
  switch (state) {
    case State::None: return "none";
    case State::Checking: return "checking";
    case State::Downloading: return "downloading";
    case State::Staged: return "staged";
    case State::Failed: return "failed";
    case State::Unwritable: return "unwritable";
  }
  // Reached only for a value outside the listed enumerators; it maps to the same text as None.
  return "none";
}

LauncherSelfUpdate::LauncherSelfUpdate(const HttpClient* http, const ConfigManager& config)
    : http_(http), config_(config) {}

fs::path LauncherSelfUpdate::stagingRoot() const { return config_.programDir() / kStagingFolder; }

fs::path LauncherSelfUpdate::stagedBuildDir() const { return stagingRoot() / kStagedSubfolder / kLauncherAppId; }

std::string LauncherSelfUpdate::stagedVersion() const {
  // The staging folder stands in for both configuration folders, with the user's data folder. An
  // unreadable configuration or unreadable installed metadata both give an empty string, which
  // callers read as nothing staged.
  const ConfigManager staging(stagingRoot(), stagingRoot(), config_.dataDir());
  const ConfigLoadResult loaded = staging.loadConfig();
  if (!loaded.success) return {};
  const InstalledMetaLoadResult meta = staging.loadInstalledMeta(loaded.config);
  return meta.success ? meta.meta.version : std::string();
}

LauncherUpdateStatus LauncherSelfUpdate::status() const {
  {
    std::lock_guard guard(lock_);
    // Once any run has set a status, that status wins, even None or Failed, and the disk is no
    // longer consulted.
    if (ran_) return status_;
  }
  // A build staged by an earlier run that is newer than the running launcher still waits.
  LauncherUpdateStatus fromDisk;
  const std::string staged = stagedVersion();
  // Example: staged "2.1.0" against running "2.0.0" compares above zero and reports Staged; a
  // staged build equal to or older than the running one reports None.
  if (!staged.empty() && compareVersions(staged, launcherVersion(config_.programDir())) > 0) {
    fromDisk.state = LauncherUpdateStatus::State::Staged;
    fromDisk.version = staged;
  }
  return fromDisk;
}

void LauncherSelfUpdate::set(const LauncherUpdateStatus& status) {
  std::lock_guard guard(lock_);
  // The first set call, even the Checking one, marks the run, so status stops reading the disk
  // from then on.
  ran_ = true;
  status_ = status;
}

LauncherUpdateStatus LauncherSelfUpdate::finish(LauncherUpdateStatus::State state, std::string version,
                                                std::string reason) {
  LauncherUpdateStatus status;
  status.state = state;
  status.version = std::move(version);
  status.reason = std::move(reason);
  set(status);
  // Only Failed and Staged are logged; None, Unwritable and the intermediate states are not.
  if (state == LauncherUpdateStatus::State::Failed) Logger::instance().error("Launcher update failed: " + status.reason);
  if (state == LauncherUpdateStatus::State::Staged) Logger::instance().info("Launcher update " + status.version + " is staged");
  return status;
}

bool LauncherSelfUpdate::writeStagingConfig(const LauncherConfig& user) const {
  LauncherConfig staging;
  staging.app_id = kLauncherAppId;
  staging.platform = user.platform;
  staging.channel = user.launcher_channel;
  // The running launcher's version, not the staged one, is what the pipeline compares offers
  // against.
  staging.current_version = launcherVersion(config_.programDir());
  staging.verify_sha256 = true;
  staging.install_mode = "portable";
  staging.portable_subdir = kStagedSubfolder;
  staging.preferred_exe = "tavrin-launcher";
  staging.update_public_key = user.update_public_key;
  std::error_code ec;
  // A failure here is ignored; it surfaces through saveConfig returning false.
  fs::create_directories(stagingRoot(), ec);
  const ConfigManager writer(stagingRoot(), stagingRoot(), config_.dataDir());
  return writer.saveConfig(staging);
}

LauncherUpdateStatus LauncherSelfUpdate::checkAndStage(const CancelToken* cancel) {
  using State = LauncherUpdateStatus::State;
  if (!folderAcceptsNewFiles(config_.programDir()))
    return finish(State::Unwritable, {}, "This launcher is kept current by your package manager or administrator");
  const ConfigLoadResult user = config_.loadConfig();
  // A missing configuration is not an error: the run goes on with whatever loadConfig left in
  // user.config.
  if (!user.success && !user.missing) return finish(State::Failed, {}, "The launcher configuration cannot be read: " + user.error);
  if (!writeStagingConfig(user.config)) return finish(State::Failed, {}, "The launcher's update folder cannot be written");

  set({State::Checking, {}, 0, {}});
  const ConfigManager staging(stagingRoot(), stagingRoot(), config_.dataDir());
  UpdateManager manager(http_, staging);
  manager.recoverInterruptedInstall();
  const std::string channel = user.config.launcher_channel;
  const std::string running = launcherVersion(config_.programDir());
  const Result<UpdateInfo> offer = manager.checkForUpdates(channel, running, "");
  if (!offer.success) return finish(State::Failed, {}, "The update service could not be asked: " + offer.error);
  if (!offer.value.update_available) return finish(State::None, {}, {});
  const UpdateInfo& info = offer.value;
  // The same version already staged is reported as Staged without downloading it again.
  if (stagedVersion() == info.version) return finish(State::Staged, info.version, {});
  if (auto allowed = manager.judgeOffer(info, channel); !allowed) return finish(State::Failed, info.version, allowed.message());

  set({State::Downloading, info.version, 0, {}});
  const InstallResult staged = manager.downloadAndInstall(
      info, channel,
      [this, version = info.version](const UpdateProgress& progress) {
        // Example: done 512 of total 2048 gives 25; an unknown total of 0 gives 0 rather than
        // dividing by zero. Each progress call takes the lock through set.
        const int percent = progress.total > 0 ? static_cast<int>(progress.done * 100 / progress.total) : 0;
        set({State::Downloading, version, percent, {}});
      },
      cancel);
  if (!staged) return finish(State::Failed, info.version, staged.message());
  return finish(State::Staged, info.version, {});
}

}  // namespace tavrin
