// Update and channel operations, and the update worker they start.
#include <exception>
#include <system_error>

#include "api/launcher_api.h"
#include "platform/utf8_path.h"
#include "log/logger.h"
#include "log/trace.h"

namespace tavrin {

namespace {

void logAndPrintInfo(const std::string& line) {
  Logger::instance().info(line);
  trace(line);
}

void logAndPrintError(const std::string& line) {
  Logger::instance().error(line);
  trace(line);
}

}  // namespace

nlohmann::json LauncherAPI::setChannel(const Json& params) {
  // The channel is stored before the key is read: a bad key leaves the new channel in place.
  channel_ = stringParam(params, "channel", "stable");
  admin_key_ = stringParam(params, "admin_key", "");
  return {{"success", true}, {"channel", channel_}};
}

nlohmann::json LauncherAPI::verifyAdminPassword(const Json& params) {
  const std::string channel = stringParam(params, "channel", "stable");
  const std::string password = stringParam(params, "admin_password", "");
  const AdminCheckResult check = update_manager_->verifyAdminPassword(channel, password);
  return {{"success", check.valid}, {"message", check.message}};
}

nlohmann::json LauncherAPI::fetchAvailableVersions(const Json&) {
  const Result<AvailableVersions> result = update_manager_->fetchAvailableVersions();
  if (!result.success) return {{"success", false}, {"error", result.error}};
  const AvailableVersions& v = result.value;
  return {{"success", true},
          {"versions",
           {{"stable",
             {{"available", v.stable_available},
              {"version", v.stable_version},
              {"requires_admin_password", v.stable_requires_admin_password}}},
            {"beta",
             {{"available", v.beta_available},
              {"version", v.beta_version},
              {"requires_admin_password", v.beta_requires_admin_password}}}}}};
}

nlohmann::json LauncherAPI::startUpdate(const Json&) {
  // One worker at a time: a second install into the same place must not run beside the first.
  if (worker_running_.exchange(true)) return {{"started", false}};
  if (cancel_.cancelled()) {
    // Shutting down: no new work may start.
    worker_running_ = false;
    return {{"started", false}};
  }
  // A finished worker is still joinable; collect it before its handle is reused.
  if (worker_.joinable()) worker_.join();
  try {
    // The worker gets copies: the page may change the channel while the update runs.
    worker_ = std::thread(&LauncherAPI::runUpdateWorker, this, channel_, admin_key_);
  } catch (const std::system_error&) {
    worker_running_ = false;
    throw;
  }
  return {{"started", true}};
}

// A failed update must not leave the page waiting forever on its last progress: it is told the
// way it tells itself when start_update fails, and then launches whatever is installed (the
// previous build survives every failure). Nothing is sent while the launcher shuts down.
void LauncherAPI::tellPageUpdateFailed() {
  if (cancel_.cancelled()) return;
  sendProgress(100, "Update failed - launching anyway...", 0);
  sendCompletion();
}

void LauncherAPI::runUpdateWorker(std::string channel, std::string adminKey) {
  try {
    logAndPrintInfo("Checking for updates on channel: " + channel);
    const std::string currentVersion = update_manager_->getCurrentVersion();
    const Result<UpdateInfo> check = update_manager_->checkForUpdates(channel, currentVersion, adminKey);
    if (!check.success) {
      logAndPrintError("Failed to check for updates: " + check.error);
      tellPageUpdateFailed();
    } else if (!check.value.update_available) {
      logAndPrintInfo("No updates available - application is up to date");
      const ConfigLoadResult config = config_manager_->loadConfig();
      if (config.success) {
        const InstalledMetaLoadResult installed = config_manager_->loadInstalledMeta(config.config);
        if (installed.success && !installed.meta.launch_path.empty()) {
          setLaunchPath(platform::pathFromUtf8(installed.meta.launch_path));
          trace("Application already installed at: " + installed.meta.launch_path);
          sendCompletion();
        } else {
          trace("Application is not installed yet");
        }
      }
    } else {
      logAndPrintInfo("Update available, starting download...");
      const bool installed = update_manager_->downloadAndInstall(
          check.value, channel,
          [this](int32_t percent, const std::string& status, int64_t speed) { sendProgress(percent, status, speed); },
          &cancel_);
      trace(std::string("Update result: ") + (installed ? "SUCCESS" : "FAILED"));
      if (!installed) {
        logAndPrintError("Update failed");
        tellPageUpdateFailed();
      } else {
        Logger::instance().info("Update completed successfully");
        trace("Update completed successfully, calling onUpdateComplete...");
        const ConfigLoadResult config = config_manager_->loadConfig();
        if (config.success) {
          const InstalledMetaLoadResult meta = config_manager_->loadInstalledMeta(config.config);
          if (meta.success) {
            setLaunchPath(platform::pathFromUtf8(meta.meta.launch_path));
            trace("Launch path reloaded: " + meta.meta.launch_path);
          } else {
            trace("Warning: Failed to load installed meta after update");
          }
        }
        sendCompletion();
      }
    }
  } catch (const std::exception& e) {
    // The worker is the last stop for an exception: it must never end the process.
    logAndPrintError(std::string("Update failed: ") + e.what());
    tellPageUpdateFailed();
  } catch (...) {
    logAndPrintError("Update failed: unknown exception");
    tellPageUpdateFailed();
  }
  worker_running_ = false;
}

}  // namespace tavrin
