// Placeholder until the update service client lands.
#include "update/update_manager.h"

namespace tavrin {
UpdateManager::UpdateManager(const HttpClient* http, const ConfigManager& config) : http_(http), config_manager_(config) {}
Result<UpdateInfo> UpdateManager::checkForUpdates(const std::string&, const std::string&, const std::string&) { return {}; }
Result<AvailableVersions> UpdateManager::fetchAvailableVersions() { return {}; }
AdminCheckResult UpdateManager::verifyAdminPassword(const std::string&, const std::string&) { return {}; }
std::string UpdateManager::getCurrentVersion() { return config_.current_version; }
std::string UpdateManager::getInstalledChannel() { return config_.channel; }
LauncherConfig UpdateManager::reloadConfig(bool, const char*) { return config_; }
LauncherConfig UpdateManager::configCopy() { return config_; }
}  // namespace tavrin
