// UpdateManager: its configuration copy and the update service's question-and-answer side (the
// check and versions endpoints, the admin password check, the locally installed version). The
// install pipeline is in install_pipeline.cpp.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <stdexcept>

#include "config/paths.h"
#include "log/trace.h"
#include "log/logger.h"
#include "update/service_replies.h"
#include "update/update_offer.h"
#include "update/update_manager.h"

namespace tavrin {
namespace {

std::string baseWithoutTrailingSlash() {
  std::string base = getBaseUrl();
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string query(const char* name, const std::string& value, bool first = false) {
  return std::string(first ? "" : "&") + name + "=" + HttpClient::escape(value);
}

// A service question that got no usable answer: nobody answered (offline), or the service did.
UpdateError serviceFailure(const HttpResponse& response) {
  const bool offline = response.failure == NetError::Unreachable || response.failure == NetError::Timeout;
  return offline ? UpdateError::Offline : UpdateError::ServerError;
}

}  // namespace

UpdateManager::UpdateManager(const HttpClient* http, const ConfigManager& config)
    : http_(http), config_manager_(config) {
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
  try {
    const LauncherConfig config = reloadConfig(true, "[UpdateManager]");
    const std::string base = baseWithoutTrailingSlash();
    std::string url = base + "/updates/check?" + query("app_id", config.app_id, true) +
                      query("platform", config.platform) + query("channel", channel) +
                      query("current_version", current_version);
    trace("[UpdateManager] Checking updates for app_id=" + config.app_id + ", current_version=" + current_version);
    // Appended only after the trace line: the password is never printed.
    if (channel == "beta" && !admin_password.empty()) url += query("admin_password", admin_password);

    if (!http_) return {false, {}, "CURL not initialized", UpdateError::Other};
    const HttpResponse response = http_->get(url, {});
    if (!response.success) {
      const std::string why = response.error.empty() ? "HTTP " + std::to_string(response.status_code) : response.error;
      return {false, {}, why, serviceFailure(response)};
    }

    return {true, decodeCheckReply(response.body, base), "", UpdateError::None};
  } catch (const std::exception& e) {
    // The reply could not be read as a check reply.
    return {false, {}, std::string("Error checking updates: ") + e.what(), UpdateError::ServerError};
  }
}

Result<AvailableVersions> UpdateManager::fetchAvailableVersions() {
  try {
    const LauncherConfig config = configCopy();
    const std::string url = baseWithoutTrailingSlash() + "/updates/versions?" + query("app_id", config.app_id, true) +
                            query("platform", config.platform);
    if (!http_) return {false, {}, "Failed to fetch versions", UpdateError::Other};
    const HttpResponse response = http_->get(url, {});
    if (!response.success) {
      return {false, {}, "Failed to fetch versions", serviceFailure(response)};
    }

    return {true, decodeVersionsReply(response.body), "", UpdateError::None};
  } catch (const std::exception& e) {
    return {false, {}, std::string("Error fetching versions: ") + e.what(), UpdateError::ServerError};
  }
}

AdminCheckResult UpdateManager::verifyAdminPassword(const std::string& channel, const std::string& admin_password) {
  try {
    const Result<UpdateInfo> check = checkForUpdates(channel, "0.0.0", admin_password);
    if (check.success && !check.value.error.empty()) return {false, check.value.message};
    return {true, ""};
  } catch (const std::exception& e) {
    return {false, std::string("Verification failed: ") + e.what()};
  }
}

std::string UpdateManager::getCurrentVersion() {
  const LauncherConfig config = reloadConfig(false, "[UpdateManager]");
  auto installed = config_manager_.loadInstalledMeta(config);
  return installed.success ? installed.meta.version : config.current_version;
}

InstallResult UpdateManager::judgeOffer(const UpdateInfo& offer, const std::string& channel) {
  const LauncherConfig config = reloadConfig(false, "[UpdateManager]");
  OfferContext context;
  context.public_key_base64 = config.update_public_key;
  context.app_id = config.app_id;
  context.platform = config.platform;
  context.channel = channel;
  context.now = static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  if (auto installed = config_manager_.loadInstalledMeta(config); installed.success) {
    context.installed_version = installed.meta.version;
    context.installed_channel = installed.meta.channel;
  }
  const OfferVerdict verdict = tavrin::judgeOffer(offer, context);
  if (verdict) return {};
  Logger::instance().error("Update refused: " + verdict.reason);
  trace("Update refused: " + verdict.reason);
  if (verdict.error == UpdateError::Downgrade)
    return {verdict.error, "The update service offered an older version (" + offer.version +
                               ") than the one installed; it was refused."};
  // Said to the user too: only the launcher's configuration can put this right.
  if (verdict.key_refused) return {verdict.error, "The update is not signed by the publisher: " + verdict.reason};
  return {verdict.error, "The update is not signed by the publisher"};
}

std::string UpdateManager::getInstalledChannel() {
  const LauncherConfig config = reloadConfig(false, "[UpdateManager]");
  auto installed = config_manager_.loadInstalledMeta(config);
  return installed.success ? installed.meta.channel : config.channel;
}

}  // namespace tavrin
