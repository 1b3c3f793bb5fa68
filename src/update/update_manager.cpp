// UpdateManager: its configuration copy (the last one that could be read), the update service's
// questions asked for the configured application, and the installation that copy leads to. The install pipeline is in install_pipeline.cpp.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <stdexcept>

#include "log/trace.h"
#include "config/seen_statements.h"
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
  const LauncherConfig config = reloadConfig(true, "[UpdateManager]");
  Result<UpdateInfo> answer = service_.check(config, channel, current_version, admin_password);
  if (answer.success) rememberStatement(config, answer.value, channel);
  return answer;
}

OfferContext UpdateManager::offerContext(const LauncherConfig& config, const std::string& channel) const {
  OfferContext context;
  context.public_key_base64 = config.update_public_key;
  context.timestamp_key_base64 = config.update_timestamp_key;
  context.app_id = config.app_id;
  context.platform = config.platform;
  context.channel = channel;
  context.now = static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  if (!context.timestamp_key_base64.empty())
    context.newest_statement_issued = SeenStatements(config_manager_.dataDir()).newest(config.app_id, channel);
  return context;
}

// A valid statement on any reply, one that offers nothing included, raises the bar that later
// replies must reach, on the channel asked about and on every channel it names.
void UpdateManager::rememberStatement(const LauncherConfig& config, const UpdateInfo& reply, const std::string& channel) {
  if (config.update_timestamp_key.empty()) return;
  const auto issued = vouchedStatementIssued(reply, offerContext(config, channel));
  if (!issued) return;
  std::vector<std::string> channels{channel};
  for (const StatedRelease& release : reply.statement->releases) channels.push_back(release.channel);
  (void)SeenStatements(config_manager_.dataDir()).record(config.app_id, channels, *issued);
}

Result<AvailableVersions> UpdateManager::fetchAvailableVersions() { return service_.versions(configCopy()); }

AdminCheckResult UpdateManager::verifyAdminPassword(const std::string& channel, const std::string& admin_password) {
  return service_.verifyAdminPassword(reloadConfig(true, "[UpdateManager]"), channel, admin_password);
}

InstallationState UpdateManager::installation() { return installation_.of(reloadConfig(false, "[UpdateManager]")); }

std::string UpdateManager::getCurrentVersion() { return installation().version(); }

InstallResult UpdateManager::judgeOffer(const UpdateInfo& offer, const std::string& channel) {
  const InstallationState installed = installation();
  OfferContext context = offerContext(installed.config, channel);
  if (installed.meta) {
    context.installed_version = installed.meta->version;
    context.installed_channel = installed.meta->channel;
  }
  const OfferVerdict verdict = tavrin::judgeOffer(offer, context);
  if (verdict && verdict.statement_issued) rememberStatement(installed.config, offer, channel);
  if (verdict) return {};
  Logger::instance().error("Update refused: " + verdict.reason);
  trace("Update refused: " + verdict.reason);
  if (verdict.error == UpdateError::Downgrade)
    return Failure{verdict.error, "The update service offered an older version (" + offer.version +
                               ") than the one installed; it was refused."};
  if (verdict.not_current)
    return Failure{verdict.error, "The update service's offer is not its current release: " + verdict.reason};
  // Said to the user too: only the launcher's configuration can put this right.
  if (verdict.key_refused) return Failure{verdict.error, "The update is not signed by the publisher: " + verdict.reason};
  return Failure{verdict.error, "The update is not signed by the publisher"};
}

std::string UpdateManager::getInstalledChannel() { return installation().channel(); }

}  // namespace tavrin
