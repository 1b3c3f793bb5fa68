// UpdateManager: its configuration copy (the last one that could be read), the update service's
// questions asked for the configured application, and the installation that copy leads to. The install pipeline is in install_pipeline.cpp.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <stdexcept>

#include "log/trace.h"
#include "log/logger.h"
#include "update/update_offer.h"
#include "update/update_manager.h"

namespace tavrin {

UpdateManager::UpdateManager(const HttpClient* http, const ConfigManager& config)
    : http_(http), service_(http, config.dataDir()), config_manager_(config), installation_(config) {
  auto loaded = config_manager_.loadConfig();
  if (loaded.success) config_ = std::move(loaded.config);
}

LauncherConfig UpdateManager::reloadConfig(bool announce, const char* tracePrefix) {
  // Loaded outside the lock: a page query must not wait for the disk.
  auto loaded = config_manager_.loadConfig();
  if (!loaded.success) return configCopy();
  {
    std::lock_guard guard(config_lock_);
    config_ = loaded.config;
  }
  if (announce) trace(std::string(tracePrefix ? tracePrefix : "[UpdateManager]") + " Config reloaded, app_id=" + loaded.config.app_id);
  return std::move(loaded.config);
}

LauncherConfig UpdateManager::configCopy() {
  std::lock_guard guard(config_lock_);
  return config_;
}

Result<UpdateInfo> UpdateManager::checkForUpdates(const std::string& channel, const std::string& current_version,
                                                  const std::string& admin_password) {
  return service_.check(reloadConfig(true, "[UpdateManager]"), channel, current_version, admin_password);
}

Result<AvailableVersions> UpdateManager::fetchAvailableVersions() { return service_.versions(configCopy()); }

AdminCheckResult UpdateManager::verifyAdminPassword(const std::string& channel, const std::string& admin_password) {
  return service_.verifyAdminPassword(reloadConfig(true, "[UpdateManager]"), channel, admin_password);
}

InstallationState UpdateManager::installation() { return installation_.of(reloadConfig(false, "[UpdateManager]")); }

std::string UpdateManager::getCurrentVersion() { return installation().version(); }

InstallResult UpdateManager::judgeOffer(const UpdateInfo& offer, const std::string& channel) {
  const InstallationState installed = installation();
  OfferContext context;
  context.public_key_base64 = installed.config.update_public_key;
  context.app_id = installed.config.app_id;
  context.platform = installed.config.platform;
  context.channel = channel;
  context.now = static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  if (installed.meta) {
    context.installed_version = installed.meta->version;
    context.installed_channel = installed.meta->channel;
  }
  const OfferVerdict verdict = tavrin::judgeOffer(offer, context);
  if (verdict) return {};
  Logger::instance().error("Update refused: " + verdict.reason);
  trace("Update refused: " + verdict.reason);
  if (verdict.error == UpdateError::Downgrade)
    return Failure{verdict.error, "The update service offered an older version (" + offer.version +
                               ") than the one installed; it was refused."};
  // Said to the user too: only the launcher's configuration can put this right.
  if (verdict.key_refused) return Failure{verdict.error, "The update is not signed by the publisher: " + verdict.reason};
  return Failure{verdict.error, "The update is not signed by the publisher"};
}

std::string UpdateManager::getInstalledChannel() { return installation().channel(); }

}  // namespace tavrin
