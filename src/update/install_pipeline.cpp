// The download-and-install pipeline: fetch a build, check it, unpack it, swap it into the
// installation directory, find the executable and record the installation.
#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "config/json_store.h"
#include "config/paths.h"
#include "log/logger.h"
#include "log/trace.h"
#include "platform/atomic_file.h"
#include "platform/file_lock.h"
#include "update/executable_search.h"
#include "update/install_transaction.h"
#include "update/update_manager.h"
#include "platform/utf8_path.h"

namespace tavrin {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTrace = "[UpdateManager::downloadAndInstall]";

fs::path sibling(const fs::path& dir, const char* suffix) { return fs::path(dir.native() + fs::path(suffix).native()); }

bool sameDigest(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A working folder made fresh for this install and readable by us alone, so nobody can plant
// a link inside it that would redirect the download or the extraction.
void createPrivateDirectory(const fs::path& dir) {
  UpdateManager::cleanDirectory(dir);
  if (!fs::create_directory(dir)) throw std::runtime_error("Working directory appeared while creating it: " + platform::utf8Of(dir));
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
}

void fail(const std::string& message) {
  Logger::instance().error(message);
  trace(message);
}

class AppDirLock {
 public:
  // Taken beside the installation directory: the directory itself is renamed during an
  // install, so a lock inside it would not stay in one place.
  explicit AppDirLock(const fs::path& appDir) : path_(sibling(appDir, ".lock")) {}
  [[nodiscard]] bool acquire() {
    if (lock_.tryLock(platform::utf8Of(path_))) return true;
    if (lock_.busy())
      fail("Another update is already running for this installation: " + platform::utf8Of(path_.parent_path()));
    else
      fail("Cannot lock the installation directory: " + lock_.error());
    return false;
  }

 private:
  fs::path path_;
  platform::FileLock lock_;
};

}  // namespace

bool UpdateManager::downloadAndInstall(const UpdateInfo& info, const std::string& channel, ProgressHandler progress,
                                       const CancelToken* cancel) {
  try {
    extract_cancel_ = cancel;
    const bool installed = installBuild(info, channel, progress, cancel);
    extract_cancel_ = nullptr;
    return installed;
  } catch (const std::exception& e) {
    extract_cancel_ = nullptr;
    Logger::instance().error(std::string("Update error: ") + e.what());
    trace(std::string("Update error: ") + e.what());
    return false;
  } catch (...) {
    extract_cancel_ = nullptr;
    Logger::instance().error("Update error: unknown exception");
    return false;
  }
}

bool UpdateManager::installBuild(const UpdateInfo& info, const std::string& channel, const ProgressHandler& progress,
                                 const CancelToken* cancel) {
  auto report = [&](int32_t percent, const char* status) {
    if (progress) progress(percent, status, 0);
  };
  auto cancelled = [&] {
    if (!cancel || !cancel->cancelled()) return false;
    fail("Update cancelled");
    return true;
  };

  // Our own copy: the shared one is only touched under its short lock, never while we work.
  const LauncherConfig config = reloadConfig(true, kTrace);
  report(10, "Checking for updates...");

  // The application id names one folder under the install root, which this pipeline empties
  // and replaces: an id that is not a single plain name would point it at other folders.
  if (config.app_id.empty() || config.app_id == "." || config.app_id == ".." ||
      config.app_id.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    throw std::runtime_error("Invalid application id: \"" + config.app_id + "\"");
  const fs::path appDir = config_manager_.getAppDirectory(config);
  trace(std::string(kTrace) + " Installing to: " + quoted(appDir));
  if (appDir.empty() || !appDir.has_filename()) throw std::runtime_error("No installation directory configured");
  fs::create_directories(appDir.parent_path());

  AppDirLock lock(appDir);
  if (!lock.acquire()) return false;
  // A killed launcher may have left a half-done swap here; settle it before starting over.
  if (!InstallTransaction::recover(appDir)) return false;

  const fs::path tempDir = sibling(appDir, ".tmp");
  createPrivateDirectory(tempDir);
  // What a failed or killed run unpacked goes before the download starts: on a full disk it
  // would otherwise keep every later download from fitting.
  cleanDirectory(sibling(tempDir, "_unpack"));
  const std::string fileName = downloadFileName(info.url, config.app_id, info.version);
  const fs::path downloadPath = tempDir / fileName;

  Logger::instance().info("Downloading update to: " + platform::utf8Of(downloadPath));
  trace("Starting download...");
  const DownloadResult download = http_ ? http_->downloadFile(info.url, downloadPath, progress, cancel)
                                        : DownloadResult{false, 0, 0, {}, "no HTTP client"};
  if (!download.success) {
    fail("Failed to download update");
    if (!download.error.empty()) trace("Download error: " + download.error);
    return false;
  }
  trace("Download completed successfully");

  if (config.verify_sha256 && !info.sha256.empty()) {
    report(65, "Verifying integrity...");
    trace("Verifying checksum...");
    if (!sameDigest(download.sha256, info.sha256)) {
      fail("Checksum mismatch: expected " + info.sha256 + ", got " + download.sha256);
      return false;
    }
    trace("Checksum OK");
  }
  if (cancelled()) return false;

  // Declared after the lock so that a rollback always happens while the lock is still held.
  std::optional<InstallTransaction> swap;
  if (downloadPath.extension() != ".zip") {
    report(90, "Installing...");
    swap.emplace(appDir);
    swap->begin();
    const fs::path placed = appDir / fileName;
    fs::rename(downloadPath, placed);
    // A build delivered as one file is the program itself; downloads arrive without the
    // execute bits.
    fs::permissions(placed, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
  } else {
    report(70, "Extracting files...");
    trace("Extracting archive: " + quoted(downloadPath));
    const fs::path extractDir = sibling(tempDir, "_unpack");
    createPrivateDirectory(extractDir);
    trace("Extract directory: " + platform::utf8Of(extractDir));
    if (!extractZip(downloadPath, extractDir)) {
      fail("Failed to extract archive");
      return false;
    }
    trace("Archive extracted successfully");
    report(90, "Applying update...");
    if (cancelled()) return false;

    std::size_t expected = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(extractDir)) ++expected;

    trace("Applying update to: " + quoted(appDir));
    swap.emplace(appDir);
    swap->begin();
    const std::size_t moved = moveExtractedItems(extractDir, appDir);
    if (moved != expected) {
      // Half a build is worse than the previous one: give up and restore it.
      fail("Failed to place the update: " + std::to_string(moved) + " of " + std::to_string(expected) +
           " items moved");
      return false;
    }
    try {
      fs::remove_all(extractDir);
    } catch (const std::exception& e) {
      trace(std::string("Warning: Failed to clean extract directory: ") + e.what());
    }
  }

  const std::optional<fs::path> executable = findExecutable(appDir, config);
  if (!executable) {
    Logger::instance().error("No executable found after installation");
    trace("ERROR: No executable found after installation");
    return false;
  }
  trace("Final executable path: " + quoted(*executable));
  (void)writeAppUpdateFile(*executable);

  InstalledMeta meta;
  meta.version = info.version;
  meta.launch_path = platform::utf8Of(*executable);
  meta.channel = channel;
  meta.app_id = config.app_id;
  meta.platform = config.platform;
  trace("Saving meta: version=" + meta.version + ", path=" + meta.launch_path);
  const bool saved = config_manager_.saveInstalledMeta(config, meta);
  trace(std::string("Meta save result: ") + (saved ? "SUCCESS" : "FAILED"));
  if (!saved) {
    // Without its record the new build would count as not installed; keep the old one.
    fail("Failed to record the installation");
    return false;
  }
  swap->commit();

  cleanDirectory(tempDir);
  report(95, "Finalizing...");
  report(100, "Update complete!");
  return true;
}

void UpdateManager::recoverInterruptedInstall() {
  try {
    const LauncherConfig config = reloadConfig(false, "[UpdateManager]");
    const fs::path appDir = config_manager_.getAppDirectory(config);
    if (appDir.empty() || !InstallTransaction::interrupted(appDir)) return;
    AppDirLock lock(appDir);
    // Busy means another launcher is installing right now and owns the journal.
    if (!lock.acquire()) return;
    Logger::instance().warn("Found an interrupted install in " + platform::utf8Of(appDir) + "; settling it");
    trace("Recovering interrupted install: " + quoted(appDir));
    (void)InstallTransaction::recover(appDir);
  } catch (const std::exception& e) {
    Logger::instance().error(std::string("Failed to recover interrupted install: ") + e.what());
  }
}

bool UpdateManager::writeAppUpdateFile(const fs::path& executable) {
  try {
    const LauncherConfig config = configCopy();
    const fs::path launcher = getExecutablePath();
    const nlohmann::json handOff = {{"app_id", config.app_id},
                                    {"base_url", getBaseUrl()},
                                    {"channel", config.channel},
                                    {"force_launcher", true},
                                    {"launcher_abs", platform::utf8Of(launcher)},
                                    {"launcher_dir", platform::utf8Of(launcher.parent_path())},
                                    {"platform", config.platform}};
    // Serialised before anything is written, so text that is not UTF-8 leaves no damaged file.
    const std::string text = toStoredJson(handOff);
    return platform::replaceFileAtomically(platform::utf8Of(executable.parent_path() / "app_update.json"), text).ok;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace tavrin
