/*
 * Keeps the launcher current by treating it as one more application. checkAndStage runs the shared
 * update manager against a staging folder inside the program folder. applyStaged later swaps the
 * staged build in, starts it, and keeps it only if it reports ready in time. A build that fails
 * its first start is rolled back and its version is recorded in refused.json, so neither checks
 * nor applies take it again. status_, ran_ and ready_file_ are shared under lock_. The ready
 * report goes through an environment variable that names a file the new launcher creates.
 */
#include "update/self_update/launcher_self_update.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

#include "config/json_store.h"
#include "log/logger.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/process_spawn.h"
#include "platform/system_paths.h"
#include "platform/utf8_path.h"
#include "update/self_update/launcher_identity.h"
#include "update/self_update/launcher_swap.h"
#include "update/update_manager.h"
#include "update/protocol/version_order.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStagingFolder = ".launcher-update";
constexpr const char* kStagedSubfolder = "staged";
constexpr const char* kRefusedFile = "refused.json";
// Shown whenever the program folder cannot take new files, both when checking and when applying.
constexpr const char* kUnwritableReason = "This launcher is kept current by your package manager or administrator";
// Names the file a swap's probe creates once it works.
constexpr const char* kReadyFileVariable = "TAVRIN_LAUNCHER_READY_FILE";

}  // namespace

// The return after the switch covers values outside the listed states.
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
  return "none";
}

LauncherSelfUpdate::LauncherSelfUpdate(const HttpClient* http, const ConfigManager& config)
    : http_(http), config_(config) {}

fs::path LauncherSelfUpdate::stagingRoot() const { return config_.programDir() / kStagingFolder; }

// Matches the portable_subdir and app_id set in stagingConfig, where the staging install puts the
// build.
fs::path LauncherSelfUpdate::stagedBuildDir() const { return stagingRoot() / kStagedSubfolder / kLauncherAppId; }

std::string LauncherSelfUpdate::stagedVersion() const {
  // Only the version in the staged metadata is needed, so a default user configuration is enough
  // to build the staging manager. An empty result means nothing is staged.
  const ConfigManager staging(stagingConfig(LauncherConfig{}), stagingRoot(), config_.dataDir());
  const InstalledMetaLoadResult meta = staging.loadInstalledMeta(staging.loadConfig().config);
  return meta.success ? meta.meta.version : std::string();
}

LauncherUpdateStatus LauncherSelfUpdate::status() const {
  {
    std::lock_guard guard(lock_);
    // Once this object has staged, failed or been declined, its in-memory status wins over the
    // disk view.
    if (ran_) return status_;
  }
  // A build staged by an earlier run that is newer than the running launcher still waits.
  LauncherUpdateStatus fromDisk;
  const std::string staged = stagedVersion();
  // E.g. a staged 2.1.0 under a running 2.0.0 that is not refused shows Staged. After a successful
  // swap the staged 2.1.0 is no longer newer, so the status is None.
  if (!staged.empty() && compareVersions(staged, launcherVersion(config_.programDir())) > 0 && !refused(staged)) {
    fromDisk.state = LauncherUpdateStatus::State::Staged;
    fromDisk.version = staged;
  }
  return fromDisk;
}

void LauncherSelfUpdate::set(const LauncherUpdateStatus& status) {
  std::lock_guard guard(lock_);
  ran_ = true;
  status_ = status;
}

// Every outcome of checkAndStage passes through here, so the status is published and each failure
// or staged build is logged once.
LauncherUpdateStatus LauncherSelfUpdate::finish(LauncherUpdateStatus::State state, std::string version,
                                                std::string reason) {
  LauncherUpdateStatus status;
  status.state = state;
  status.version = std::move(version);
  status.reason = std::move(reason);
  set(status);
  if (state == LauncherUpdateStatus::State::Failed) Logger::instance().error("Launcher update failed: " + status.reason);
  if (state == LauncherUpdateStatus::State::Staged) Logger::instance().info("Launcher update " + status.version + " is staged");
  return status;
}

// The launcher's own installation: its channel, version and publisher key given as values, in
// a folder of its own; no launcher_config.json is written for it.
LauncherConfig LauncherSelfUpdate::stagingConfig(const LauncherConfig& user) const {
  // SHA-256 checks are forced. The portable mode puts the build under stagedBuildDir.
  // current_version is the running launcher, so offers are judged against what runs, not against
  // what is staged.
  LauncherConfig staging;
  staging.app_id = kLauncherAppId;
  staging.platform = user.platform;
  staging.channel = user.launcher_channel;
  staging.current_version = launcherVersion(config_.programDir());
  staging.verify_sha256 = true;
  staging.install_mode = "portable";
  staging.portable_subdir = kStagedSubfolder;
  staging.preferred_exe = "tavrin-launcher";
  staging.update_public_key = user.update_public_key;
  staging.update_timestamp_key = user.update_timestamp_key;
  return staging;
}

LauncherUpdateStatus LauncherSelfUpdate::checkAndStage(const CancelToken* cancel) {
  using State = LauncherUpdateStatus::State;
  // Checked before anything is created, so a read-only install reports Unwritable rather than
  // Failed.
  if (!folderAcceptsNewFiles(config_.programDir()))
    return finish(State::Unwritable, {}, kUnwritableReason);
  const ConfigLoadResult user = config_.loadConfig();
  // A missing configuration goes on with the configuration as loaded; only an unreadable one stops
  // the check.
  if (!user.success && !user.missing) return finish(State::Failed, {}, "The launcher configuration cannot be read: " + user.error);
  std::error_code ec;
  // Errors are ignored here; the lock that follows decides whether staging goes on.
  fs::create_directories(stagingRoot(), ec);
  // The swap's own lock: no swap takes files from a staging still being written, and two
  // launchers never stage at once.
  platform::FileLock stagingLock;
  if (!stagingLock.tryLock(platform::utf8Of(LauncherSwap::lockFile(stagingRoot()))))
    return finish(State::Failed, {}, "Another launcher is updating this launcher");
  // Left by launchers that kept the staging's configuration in a file.
  fs::remove(stagingRoot() / "launcher_config.json", ec);

  set({State::Checking, {}, 0, {}});
  const ConfigManager staging(stagingConfig(user.config), stagingRoot(), config_.dataDir());
  UpdateManager manager(http_, staging);
  // An install into the staging that was cut short earlier is recovered before a new one starts.
  manager.recoverInterruptedInstall();
  UpdateRequest request;
  request.channel = user.config.launcher_channel;
  request.current_version = launcherVersion(config_.programDir());
  // Both skips make the run end Declined, which the switch below tells apart by asking refused
  // again. Skipping a build that is already staged keeps it from being fetched twice.
  request.accept = [this](const UpdateInfo& info) -> Outcome<OfferChoice, UpdateError> {
    if (refused(info.version)) {
      Logger::instance().info("Launcher " + info.version + " failed its first start here before; it is not installed again");
      return OfferChoice::Skip;
    }
    return stagedVersion() == info.version ? OfferChoice::Skip : OfferChoice::Install;
  };
  std::string fetching;  // the version being fetched
  // Records the version so that progress updates, which carry none, can name it.
  request.starting = [&](const UpdateInfo& info) {
    fetching = info.version;
    set({State::Downloading, fetching, 0, {}});
  };
  request.progress = [&](const UpdateProgress& progress) {
    // A whole percent of the work done; e.g. 3 of 8 MB gives 37. An unknown total of 0 or less
    // shows 0 instead of dividing by zero.
    const int percent = progress.total > 0 ? static_cast<int>(progress.done * 100 / progress.total) : 0;
    set({State::Downloading, fetching, percent, {}});
  };
  request.cancel = cancel;
  const UpdateRun run = manager.update(request);
  switch (run.ended) {
    case UpdateRun::Ended::NothingNewer: return finish(State::None, {}, {});
    case UpdateRun::Ended::Declined:
      // Declined as refused, or as staged already.
      if (refused(run.offer.version)) return finish(State::None, {}, {});
      return finish(State::Staged, run.offer.version, {});
    case UpdateRun::Ended::Installed: return finish(State::Staged, run.offer.version, {});
    case UpdateRun::Ended::Failed: break;
  }
  // Failed ends here with the manager's message and the offered version.
  return finish(State::Failed, run.offer.version, run.result.message());
}

std::vector<std::string> LauncherSelfUpdate::refusedVersions() const {
  std::ifstream stream;
  // A missing file, a file that cannot be opened, or JSON without a string array under "versions"
  // all read as no refusals.
  if (openStoredFile(stagingRoot() / kRefusedFile, stream) != StoredFileOpen::Opened) return {};
  try {
    return parseStoredJson(stream).at("versions").get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

bool LauncherSelfUpdate::refused(const std::string& version) const {
  const std::vector<std::string> versions = refusedVersions();
  return std::find(versions.begin(), versions.end(), version) != versions.end();
}

void LauncherSelfUpdate::refuse(const std::string& version) const {
  std::vector<std::string> versions = refusedVersions();
  // A version already listed is not written again. Otherwise the whole list is rewritten in one
  // atomic store.
  if (std::find(versions.begin(), versions.end(), version) != versions.end()) return;
  versions.push_back(version);
  if (!storeTextAtomically(stagingRoot() / kRefusedFile, toStoredJson({{"versions", versions}})))
    Logger::instance().error("The launcher cannot remember that " + version + " failed; it may be tried again");
}

void LauncherSelfUpdate::recoverInterruptedSwap() {
  LauncherSwap swap(config_.programDir(), stagingRoot());
  // Gives the version put back, or an empty string when nothing was interrupted.
  const std::string putBack = swap.recoverInterrupted();
  if (!putBack.empty())
    Logger::instance().warn("A launcher update was interrupted; the previous launcher (" + putBack + ") is back");
}

bool LauncherSelfUpdate::takeReadyCheckRequest() {
  const auto file = platform::environmentVariable(kReadyFileVariable);
  if (!file) return false;
  // Taken once: the variable leaves this process's environment, so programs this launcher starts
  // later do not inherit it. An empty value returns false and leaves no report to make.
  platform::unsetEnvironmentVariable(kReadyFileVariable);
  std::lock_guard guard(lock_);
  ready_file_ = *file;
  return !ready_file_.empty();
}

void LauncherSelfUpdate::reportReady() {
  std::string file;
  {
    std::lock_guard guard(lock_);
    // Swapping the name out under the lock makes the report happen at most once per request.
    file.swap(ready_file_);
  }
  if (file.empty()) return;
  // Made new, never through a link and never over an existing file: whatever the variable
  // names, nothing there is truncated or written into.
  std::FILE* ready = platform::createExclusiveBinary(platform::pathFromUtf8(file));
  if (!ready) {
    Logger::instance().warn("The launcher could not report that it works: " + file);
    return;
  }
  // Both the write and the close must succeed; either failure is only logged.
  const bool written = std::fputs("ready\n", ready) >= 0;
  if (std::fclose(ready) != 0 || !written) Logger::instance().warn("The launcher could not report that it works: " + file);
}

LauncherApplyResult LauncherSelfUpdate::rolledBack(const std::string& version, const std::string& running,
                                                   const std::string& why) {
  // The version is refused before Failed is published, so the next check and apply skip it.
  refuse(version);
  const std::string reason = "Launcher " + version + " failed its first start (" + why + "); launcher " + running +
                             " is back, and " + version + " is not installed again";
  Logger::instance().error(reason);
  finish(LauncherUpdateStatus::State::Failed, version, reason);
  return {LauncherApplyResult::Outcome::RolledBack, version, reason};
}

// Starts `probe` from the program folder and waits for it to show that it works; why it did
// not, if it could not start, ended first, or was not ready `limit` after `since` (then it is
// ended).
std::optional<std::string> LauncherSelfUpdate::watchFirstStart(const LauncherReadyProbe& probe,
                                                                std::chrono::steady_clock::time_point since,
                                                                std::chrono::seconds limit) const {
  // The probe reports in a folder made new for it and readable by this user alone, so no file
  // planted beforehand can count as its report.
  std::random_device random;
  // Two random numbers make the folder name hard to know in advance. create_directory returns
  // false for a folder that already exists, so an existing one is never reused.
  const fs::path readyFolder = stagingRoot() / ("ready-" + std::to_string(random()) + std::to_string(random()));
  std::error_code made;
  if (!fs::create_directory(readyFolder, made) || made) return "its report folder could not be made";
  fs::permissions(readyFolder, fs::perms::owner_all, fs::perm_options::replace, made);
  const fs::path readyFile = readyFolder / "ready";
  struct RemovedAfter {
    fs::path folder;
    ~RemovedAfter() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } removed{readyFolder};
  std::vector<std::string> environment = platform::currentEnvironment();
  // The child gets this process's environment plus the variable naming the report file, which a
  // launcher reads in takeReadyCheckRequest.
  environment.push_back(std::string(kReadyFileVariable) + "=" + platform::utf8Of(readyFile));
  // probe.program is relative to the program folder, and its full path is also passed as the first
  // argument.
  const std::string program = platform::utf8Of(config_.programDir() / platform::pathFromUtf8(probe.program));
  std::vector<std::string> arguments{program};
  arguments.insert(arguments.end(), probe.arguments.begin(), probe.arguments.end());
  auto child = platform::spawnWatched({program, arguments, environment, {}});
  if (!child) return "it could not be started: " + child.message();

  std::error_code ec;
  for (;;) {
    // Each pass waits up to 20 ms for an exit, then looks for the report before judging the exit.
    // A probe that reported and then exited still counts as ready.
    const std::optional<int> exited = child->exitCode(std::chrono::milliseconds(20));
    if (std::filesystem::exists(readyFile, ec)) break;
    if (exited) return "it ended with code " + std::to_string(*exited) + " before it was ready";
    if (std::chrono::steady_clock::now() >= since + limit) {
      child->kill();
      return "it was not ready within " + std::to_string(limit.count()) + " s";
    }
  }
  // Once ready, the child is released and keeps running, not killed.
  child->release();
  return std::nullopt;
}

LauncherApplyResult LauncherSelfUpdate::applyStaged(const LauncherReadyProbe& probe) {
  using Outcome = LauncherApplyResult::Outcome;
  const std::string running = launcherVersion(config_.programDir());
  const std::string staged = stagedVersion();
  // Nothing is applied unless the staged build is newer than the running one and not refused; e.g.
  // a staged 2.0.0 over a running 2.0.0 is NothingStaged.
  if (staged.empty() || compareVersions(staged, running) <= 0 || refused(staged)) return {Outcome::NothingStaged, {}, {}};
  if (!folderAcceptsNewFiles(config_.programDir()))
    return {Outcome::NotSwapped, staged, kUnwritableReason};
  const ConfigLoadResult user = config_.loadConfig();
  // Without a readable configuration, the default ready limit applies.
  const int readySeconds = user.success ? user.config.launcher_ready_seconds : LauncherConfig().launcher_ready_seconds;

  // Taken before the swap, so the ready limit also covers the time spent swapping.
  const auto started = std::chrono::steady_clock::now();
  LauncherSwap swap(config_.programDir(), stagingRoot());
  if (auto swapped = swap.swapIn(stagedBuildDir(), running, staged); !swapped) {
    Logger::instance().error("Launcher " + staged + " cannot be swapped in: " + swapped.message());
    // Only a build that changed under the swap is thrown away. After other swap errors the staging
    // stays for a later try.
    if (swapped.error() == SwapError::BuildChanged) {
      // Fetched again, whole, by the next check.
      std::error_code ec;
      std::filesystem::remove_all(stagedBuildDir(), ec);
    }
    return {Outcome::NotSwapped, staged, swapped.message()};
  }
  Logger::instance().info("Launcher " + staged + " swapped in for " + running + "; starting it");

  if (const std::optional<std::string> failed = watchFirstStart(probe, started, std::chrono::seconds(readySeconds))) {
    // The previous launcher is put back before the version is refused and the failure reported.
    swap.rollBack();
    return rolledBack(staged, running, *failed);
  }
  // Committed only after the new launcher has reported ready. The status then returns to None with
  // the new version, since nothing newer is staged.
  swap.commit();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  Logger::instance().info("Launcher updated from " + running + " to " + staged + "; the new launcher was ready in " +
                          std::to_string(took.count()) + " ms");
  finish(LauncherUpdateStatus::State::None, staged, {});
  return {Outcome::Started, staged, {}};
}

}  // namespace tavrin
