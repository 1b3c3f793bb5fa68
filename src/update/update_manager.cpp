// Placeholder until the update module lands.
#include "update/update_manager.h"

namespace tavrin {
UpdateManager::UpdateManager(const HttpClient* http, const ConfigManager& config) : http_(http), config_manager_(config) {}
Result<UpdateInfo> UpdateManager::checkForUpdates(const std::string&, const std::string&, const std::string&) { return {}; }
Result<AvailableVersions> UpdateManager::fetchAvailableVersions() { return {}; }
AdminCheckResult UpdateManager::verifyAdminPassword(const std::string&, const std::string&) { return {}; }
std::string UpdateManager::getCurrentVersion() { return config_.current_version; }
std::string UpdateManager::getInstalledChannel() { return config_.channel; }
bool UpdateManager::downloadAndInstall(const UpdateInfo&, const std::string&, ProgressHandler, const CancelToken*) { return false; }
void UpdateManager::recoverInterruptedInstall() {}
bool UpdateManager::extractZip(const std::filesystem::path&, const std::filesystem::path&) { return false; }
std::size_t UpdateManager::moveExtractedItems(const std::filesystem::path&, const std::filesystem::path&) { return 0; }
void UpdateManager::cleanDirectory(const std::filesystem::path&) {}
bool UpdateManager::writeAppUpdateFile(const std::filesystem::path&) { return false; }
LauncherConfig UpdateManager::reloadConfig(bool, const char*) { return config_; }
LauncherConfig UpdateManager::configCopy() { return config_; }
}  // namespace tavrin
