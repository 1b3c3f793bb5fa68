/*
 * Builds the update service's GET queries from the given configuration and sends them through the
 * borrowed HTTP client, turning transport failures and unreadable replies into failed results.
 * check and versions share the same steps: the trimmed base URL, escaped query pieces, and the
 * install's rollout piece appended last. verifyAdminPassword reuses check, passing version 0.0.0.
 * Failures are sorted into Offline when the service was unreachable or timed out, and into
 * ServerError otherwise.
 */
#include "update/protocol/update_service_client.h"

#include <exception>

#include "config/install_id.h"
#include "config/paths.h"
#include "log/logger.h"
#include "update/protocol/service_replies.h"

namespace tavrin {
namespace {

std::string baseWithoutTrailingSlash() {
  std::string base = getBaseUrl();
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Each piece starts with "&" except the first one after "?". The value goes through
// HttpClient::escape and the name does not, so names must already be plain query text.
std::string query(const char* name, const std::string& value, bool first = false) {
  return std::string(first ? "" : "&") + name + "=" + HttpClient::escape(value);
}

// A service question that got no usable answer: nobody answered (offline), or the service did.
UpdateError serviceFailure(const HttpResponse& response) {
  // Only these two transport failures count as offline; an HTTP error status or any other NetError
  // is reported as the service's failure.
  const bool offline = response.failure == NetError::Unreachable || response.failure == NetError::Timeout;
  return offline ? UpdateError::Offline : UpdateError::ServerError;
}

}  // namespace

Result<UpdateInfo> UpdateServiceClient::check(const LauncherConfig& config, const std::string& channel,
                                              const std::string& currentVersion, const std::string& adminPassword) const {
  try {
    const std::string base = baseWithoutTrailingSlash();
    std::string url = base + "/updates/check?" + query("app_id", config.app_id, true) +
                      query("platform", config.platform) + query("channel", channel) +
                      query("current_version", currentVersion);
    Logger::instance().console(LogLevel::Info, "[UpdateManager] Checking updates for app_id=" + config.app_id + ", current_version=" + currentVersion);
    // Appended only after the trace line: the password is never printed.
    if (channel == "beta" && !adminPassword.empty()) url += query("admin_password", adminPassword);
    // Appended last and may add nothing at all.
    url += rolloutQuery(config.app_id);

    // A client that is missing fails before any request goes out, with Other rather than an
    // offline or server error.
    if (!http_) return {false, {}, "CURL not initialized", UpdateError::Other};
    const HttpResponse response = http_->get(url, {});
    if (!response.success) {
      // Prefers the client's own error text; when there is none, it reports the status, e.g. "HTTP
      // 503".
      const std::string why = response.error.empty() ? "HTTP " + std::to_string(response.status_code) : response.error;
      return {false, {}, why, serviceFailure(response)};
    }
    // The trimmed base is given to the decoder with the body. A decoding exception lands in the
    // catch below as ServerError.
    return {true, decodeCheckReply(response.body, base), "", UpdateError::None};
  } catch (const std::exception& e) {
    // The reply could not be read as a check reply.
    return {false, {}, std::string("Error checking updates: ") + e.what(), UpdateError::ServerError};
  }
}

Result<AvailableVersions> UpdateServiceClient::versions(const LauncherConfig& config) const {
  try {
    const std::string url = baseWithoutTrailingSlash() + "/updates/versions?" + query("app_id", config.app_id, true) +
                            query("platform", config.platform) + rolloutQuery(config.app_id);
    // A missing client and a failed request share one message here; only the error kind tells them
    // apart.
    if (!http_) return {false, {}, "Failed to fetch versions", UpdateError::Other};
    const HttpResponse response = http_->get(url, {});
    if (!response.success) return {false, {}, "Failed to fetch versions", serviceFailure(response)};
    return {true, decodeVersionsReply(response.body), "", UpdateError::None};
  } catch (const std::exception& e) {
    return {false, {}, std::string("Error fetching versions: ") + e.what(), UpdateError::ServerError};
  }
}

// Runs on every question, so the install id is loaded or created each time. Without a data folder,
// without an id, or without a number for appId, the piece is empty and the question still goes
// out.
std::string UpdateServiceClient::rolloutQuery(const std::string& appId) const {
  if (data_dir_.empty()) return {};
  const auto id = InstallId::loadOrCreate(data_dir_);
  const auto number = id ? id->rolloutNumber(appId) : std::nullopt;
  return number ? query("rollout", std::to_string(*number)) : std::string();
}

AdminCheckResult UpdateServiceClient::verifyAdminPassword(const LauncherConfig& config, const std::string& channel,
                                                          const std::string& adminPassword) const {
  // Only a successful reply whose value carries an error refuses the password, and the service's
  // message is passed on. A failed request, offline or not, counts as accepted.
  const Result<UpdateInfo> answer = check(config, channel, "0.0.0", adminPassword);
  if (answer.success && !answer.value.error.empty()) return {false, answer.value.message};
  return {true, ""};
}

}  // namespace tavrin
