#include "config/config_manager.h"

#include <exception>
#include <fstream>
#include <utility>

#include "config/json_store.h"
#include "config/paths.h"
#include "log/logger.h"
#include "log/trace.h"
#include "platform/system_paths.h"
#include "platform/utf8_path.h"

namespace tavrin {
namespace {

constexpr const char* kConfigFileName = "launcher_config.json";

LauncherConfig configFromDocument(const nlohmann::json& document) {
  const LauncherConfig defaults;
  LauncherConfig config;
  config.app_id = storedString(document, "app_id", defaults.app_id);
  config.platform = storedString(document, "platform", defaults.platform);
  config.channel = storedString(document, "channel", defaults.channel);
  config.current_version = storedString(document, "current_version", defaults.current_version);
  config.build = storedString(document, "build", defaults.build);
  config.verify_sha256 = document.value("verify_sha256", defaults.verify_sha256);
  config.install_mode = storedString(document, "install_mode", defaults.install_mode);
  config.portable_subdir = storedString(document, "portable_subdir", defaults.portable_subdir);
  config.launch_relative = storedString(document, "launch_relative", defaults.launch_relative);
  config.preferred_exe = storedString(document, "preferred_exe", defaults.preferred_exe);
  config.install_subdir = storedString(document, "install_subdir", defaults.install_subdir);
  return config;
}

nlohmann::json documentFromConfig(const LauncherConfig& config) {
  return nlohmann::json{
      {"app_id", config.app_id},
      {"platform", config.platform},
      {"channel", config.channel},
      {"current_version", config.current_version},
      {"build", config.build},
      {"verify_sha256", config.verify_sha256},
      {"install_mode", config.install_mode},
      {"portable_subdir", config.portable_subdir},
      {"launch_relative", config.launch_relative},
      {"preferred_exe", config.preferred_exe},
      {"install_subdir", config.install_subdir},
  };
}

}  // namespace

LauncherConfig::LauncherConfig() : platform(platform::platformTag()) {}

ConfigManager::ConfigManager() : ConfigManager(getExecutablePath().parent_path(), getAppDataDirectory()) {}

ConfigManager::ConfigManager(std::filesystem::path configDir, std::filesystem::path dataDir)
    : config_dir_(std::move(configDir)), data_dir_(std::move(dataDir)) {
  trace("[ConfigManager] Config directory: " + config_dir_.string());
  trace("[ConfigManager] Data directory (APPDATA): " + data_dir_.string());
  // A missing data folder only makes later writes into it fail; the launcher still starts.
  try {
    std::filesystem::create_directories(data_dir_);
  } catch (const std::exception& e) {
    Logger::instance().error(std::string("Failed to create data directory: ") + e.what());
  }
}

ConfigLoadResult ConfigManager::loadConfig() const {
  const auto path = config_dir_ / kConfigFileName;
  std::ifstream stream;
  switch (openStoredFile(path, stream)) {
    case StoredFileOpen::Missing: return {false, LauncherConfig{}, "Config file not found: " + path.string()};
    case StoredFileOpen::Unopenable: return {false, LauncherConfig{}, "Failed to open config file"};
    case StoredFileOpen::Opened: break;
  }
  try {
    return {true, configFromDocument(parseStoredJson(stream)), {}};
  } catch (const std::exception& e) {
    // A half-read record would mix file values with defaults; callers get the defaults whole.
    return {false, LauncherConfig{}, std::string("Failed to parse config: ") + e.what()};
  }
}

bool ConfigManager::saveConfig(const LauncherConfig& config) const {
  try {
    const auto path = config_dir_ / kConfigFileName;
    // Serialise before touching the disk so that text the library refuses leaves the file alone.
    const auto text = toStoredJson(documentFromConfig(config));
    const auto stored = storeTextAtomically(path, text);
    if (stored.ok) return true;
    if (stored.couldNotOpen) {
      Logger::instance().error("Failed to open config file for writing");
    } else {
      Logger::instance().error("Failed to save config: " + stored.error);
    }
    return false;
  } catch (const std::exception& e) {
    Logger::instance().error(std::string("Failed to save config: ") + e.what());
    return false;
  }
}

std::filesystem::path ConfigManager::getInstallRoot(const LauncherConfig& config) const {
  if (config.install_mode == "portable") return config_dir_ / platform::pathFromUtf8(config.portable_subdir);
  if (config.install_mode == "custom" && !config.install_subdir.empty()) return platform::pathFromUtf8(config.install_subdir);
  return data_dir_ / platform::pathFromUtf8(config.install_subdir);
}

std::filesystem::path ConfigManager::getAppDirectory(const LauncherConfig& config) const {
  return getInstallRoot(config) / config.app_id;
}

std::filesystem::path ConfigManager::getInstalledMetaPath(const LauncherConfig& config) const {
  return getAppDirectory(config) / "installed.json";
}

}  // namespace tavrin
