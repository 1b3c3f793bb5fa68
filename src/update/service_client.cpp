// The update service's question-and-answer side of UpdateManager: the check and versions
// endpoints, the admin password check through the service, and the locally installed version.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <stdexcept>

#include "config/paths.h"
#include "log/trace.h"
#include "update/service_replies.h"
#include "update/update_manager.h"

namespace tavrin {
namespace {

using nlohmann::json;

// Removes at most one trailing slash, so a base ending in "/" joined with "/updates/check" gives a
// single slash; a base ending in "//" still keeps one.
std::string baseWithoutTrailingSlash() {
  std::string base = getBaseUrl();
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Every parameter but the first starts with "&". The value is escaped by HttpClient::escape, but
// the name is not, so names must already be safe in a URL.
std::string query(const char* name, const std::string& value, bool first = false) {
  return std::string(first ? "" : "&") + name + "=" + HttpClient::escape(value);
}

// A channel missing from the reply leaves all three outputs as the caller set them. A channel that
// is present but lacks a key sets that key's output to false or empty. nlohmann's value() throws
// when the member is not an object, and fetchAvailableVersions catches that.
void decodeChannel(const json& reply, const char* name, bool& available, std::string& version,
                   bool& requiresPassword) {
  if (!reply.contains(name)) return;
  const json& member = reply.at(name);
  available = member.value("available", false);
  version = member.value("version", std::string());
  requiresPassword = member.value("requires_admin_password", false);
}

// A size that int64 cannot hold is a malformed reply: converting such a float is undefined
// behaviour, and a huge unsigned value would wrap to a negative size.
int64_t sizeMember(const json& reply) {
  // A reply with no "size" gives 0. A float is range-checked first; NaN fails both comparisons and
  // so throws. The bound 9.2e18 sits just under INT64_MAX. A string or other non-number throws
  // from get<int64_t>, and checkForUpdates reports that as a ServerError.
  auto it = reply.find("size");
  if (it == reply.end()) return 0;
  if (it->is_number_float()) {
    const double v = it->get<double>();
    if (!(v >= -9.2e18 && v <= 9.2e18)) throw std::out_of_range("size out of range");
  } else if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    throw std::out_of_range("size out of range");
  }
  return it->get<int64_t>();
}

}  // namespace

// json::parse throws on a body that is not JSON. "error" is read whether or not an update is
// offered, and get<std::string> throws if it is not a string. A url starting with "/" is made
// absolute: base "…/api" and url "/files/b.zip" give "…/api/files/b.zip".
UpdateInfo decodeCheckReply(const std::string& body, const std::string& base) {
  const json reply = json::parse(body);
  UpdateInfo info;
  info.update_available = reply.value("update_available", false);
  if (info.update_available) {
    info.version = reply.value("version", std::string());
    info.url = reply.value("url", std::string());
    // Read wide: a build above 2 GiB must not come out negative.
    info.size = sizeMember(reply);
    info.sha256 = reply.value("sha256", std::string());
    if (!info.url.empty() && info.url.front() == '/') info.url = base + info.url;
  } else {
    info.message = reply.value("message", std::string("Everything is up to date"));
  }
  if (reply.contains("error")) info.error = reply.at("error").get<std::string>();
  return info;
}

// A reply that parses but is not an object, such as an array, yields the default AvailableVersions
// with nothing available.
AvailableVersions decodeVersionsReply(const std::string& body) {
  const json reply = json::parse(body);
  AvailableVersions versions;
  if (reply.is_object()) {
    decodeChannel(reply, "stable", versions.stable_available, versions.stable_version,
                  versions.stable_requires_admin_password);
    decodeChannel(reply, "beta", versions.beta_available, versions.beta_version,
                  versions.beta_requires_admin_password);
  }
  return versions;
}

// If the configuration cannot be loaded, config_ keeps its default value until a later
// reloadConfig succeeds.
UpdateManager::UpdateManager(const HttpClient* http, const ConfigManager& config)
    : http_(http), config_manager_(config) {
  auto loaded = config_manager_.loadConfig();
  if (loaded.success) config_ = std::move(loaded.config);
}

// On a failed load the last good copy is returned, not defaults. The new config is copied into
// config_ under the lock, then moved out to the caller.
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

// The configuration is reloaded on every check, so app_id, platform and the base URL follow edits
// made since the last call. The admin password is sent only on the beta channel and only when it
// is non-empty.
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

    // The URL is built before the client is checked, so a missing client still costs nothing
    // beyond string work.
    if (!http_) return {false, {}, "CURL not initialized", UpdateError::Other};
    const HttpResponse response = http_->get(url, {});
    if (!response.success) {
      const bool offline = response.failure == NetError::Unreachable || response.failure == NetError::Timeout;
      // When the client gives no error text, the HTTP status stands in, for example "HTTP 503".
      const std::string why = response.error.empty() ? "HTTP " + std::to_string(response.status_code) : response.error;
      return {false, {}, why, offline ? UpdateError::Offline : UpdateError::ServerError};
    }

    return {true, decodeCheckReply(response.body, base), "", UpdateError::None};
  } catch (const std::exception& e) {
    // The reply could not be read as a check reply.
    return {false, {}, std::string("Error checking updates: ") + e.what(), UpdateError::ServerError};
  }
}

// This uses the cached configuration without reloading it, unlike checkForUpdates. Every transport
// failure gets the same fixed message; only the error kind tells offline apart from a server
// error.
Result<AvailableVersions> UpdateManager::fetchAvailableVersions() {
  try {
    const LauncherConfig config = configCopy();
    const std::string url = baseWithoutTrailingSlash() + "/updates/versions?" + query("app_id", config.app_id, true) +
                            query("platform", config.platform);
    if (!http_) return {false, {}, "Failed to fetch versions", UpdateError::Other};
    const HttpResponse response = http_->get(url, {});
    if (!response.success) {
      const bool offline = response.failure == NetError::Unreachable || response.failure == NetError::Timeout;
      return {false, {}, "Failed to fetch versions", offline ? UpdateError::Offline : UpdateError::ServerError};
    }

    return {true, decodeVersionsReply(response.body), "", UpdateError::None};
  } catch (const std::exception& e) {
    return {false, {}, std::string("Error fetching versions: ") + e.what(), UpdateError::ServerError};
  }
}

// The password counts as refused only when the check succeeds and the reply names an error; the
// returned text is the reply's message. A check that does not succeed returns {true, ""}.
AdminCheckResult UpdateManager::verifyAdminPassword(const std::string& channel, const std::string& admin_password) {
  try {
    const Result<UpdateInfo> check = checkForUpdates(channel, "0.0.0", admin_password);
    if (check.success && !check.value.error.empty()) return {false, check.value.message};
    return {true, ""};
  } catch (const std::exception& e) {
    return {false, std::string("Verification failed: ") + e.what()};
  }
}

// The installed record's version wins. The configured current_version is used only when that
// record cannot be loaded.
std::string UpdateManager::getCurrentVersion() {
  const LauncherConfig config = reloadConfig(false, "[UpdateManager]");
  auto installed = config_manager_.loadInstalledMeta(config);
  return installed.success ? installed.meta.version : config.current_version;
}

// Same precedence as getCurrentVersion: the installed record's channel, else the configured
// channel.
std::string UpdateManager::getInstalledChannel() {
  const LauncherConfig config = reloadConfig(false, "[UpdateManager]");
  auto installed = config_manager_.loadInstalledMeta(config);
  return installed.success ? installed.meta.channel : config.channel;
}

}  // namespace tavrin
