// Placeholder until the configuration module lands.
#include "config/config_manager.h"

#include "platform/system_paths.h"

namespace tavrin {
LauncherConfig::LauncherConfig() : platform(platform::platformTag()) {}
ConfigManager::ConfigManager() {}
ConfigManager::ConfigManager(std::filesystem::path c, std::filesystem::path d) : config_dir_(std::move(c)), data_dir_(std::move(d)) {}
ConfigLoadResult ConfigManager::loadConfig() const { return {false, {}, "not implemented"}; }
bool ConfigManager::saveConfig(const LauncherConfig&) const { return false; }
std::filesystem::path ConfigManager::getInstallRoot(const LauncherConfig&) const { return {}; }
std::filesystem::path ConfigManager::getAppDirectory(const LauncherConfig&) const { return {}; }
std::filesystem::path ConfigManager::getInstalledMetaPath(const LauncherConfig&) const { return {}; }
InstalledMetaLoadResult ConfigManager::loadInstalledMeta(const LauncherConfig&) const { return {false, {}, "not implemented"}; }
bool ConfigManager::saveInstalledMeta(const LauncherConfig&, const InstalledMeta&) const { return false; }
}  // namespace tavrin
