/*
 * Reads and writes the launcher's settings file and each installed application's record, and
 * derives where applications are installed. Both files are parsed into structs field by field,
 * with defaults for missing keys, and are written back by an atomic store that replaces the whole
 * file. A ConfigManager keeps three folders fixed at construction. The default constructor picks
 * the settings folder by probing whether the executable's folder is writable, and copies the
 * packaged settings into the user's folder when it is not.
 */
#include "config/config_manager.h"

#include <exception>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>
#include <utility>

#include "config/json_store.h"
#include "config/paths.h"
#include "config/publisher_key.h"
#include "log/logger.h"
#include "log/trace.h"
#include "platform/app_folders.h"
#include "platform/system_paths.h"
#include "platform/utf8_path.h"

namespace tavrin {
namespace {

constexpr const char* kConfigFileName = "launcher_config.json";

// Each default comes from a default-constructed LauncherConfig, so a key absent from the file
// keeps its default. document.value throws when a key is present with the wrong JSON type, and
// loadConfig turns that into a parse failure. A ready time below 1, for example 0 or -5, becomes
// the default 60.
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
  config.update_public_key = storedString(document, "update_public_key", defaults.update_public_key);
  config.update_timestamp_key = storedString(document, "update_timestamp_key", defaults.update_timestamp_key);
  config.launcher_channel = storedString(document, "launcher_channel", defaults.launcher_channel);
  config.launcher_ready_seconds = document.value("launcher_ready_seconds", defaults.launcher_ready_seconds);
  if (config.launcher_ready_seconds < 1) config.launcher_ready_seconds = defaults.launcher_ready_seconds;
  return config;
}

// Holds only the settings that are always stored; storedDocument adds the signing keys, the
// launcher channel and the ready time.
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

// Written only when set, so that a configuration without a key keeps its shape.
nlohmann::json storedDocument(const LauncherConfig& config) {
  nlohmann::json document = documentFromConfig(config);
  if (!config.update_public_key.empty()) document["update_public_key"] = config.update_public_key;
  if (!config.update_timestamp_key.empty()) document["update_timestamp_key"] = config.update_timestamp_key;
  // These two are compared with a fresh default rather than tested for emptiness because their
  // defaults are not empty, so stable and 60 are left out of the file.
  if (config.launcher_channel != LauncherConfig().launcher_channel) document["launcher_channel"] = config.launcher_channel;
  if (config.launcher_ready_seconds != LauncherConfig().launcher_ready_seconds)
    document["launcher_ready_seconds"] = config.launcher_ready_seconds;
  return document;
}


}  // namespace

// The random name keeps the probe from clashing with an existing file, and append mode means even
// a clash would not truncate anything. The inner scope closes the stream before removal. A failed
// removal is ignored because the write test has already succeeded.
bool folderAcceptsNewFiles(const std::filesystem::path& dir) {
  std::random_device random;
  const auto probe = dir / (".write-probe-" + std::to_string(random()) + std::to_string(random()));
  {
    std::ofstream out(probe, std::ios::binary | std::ios::app);
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::remove(probe, ec);
  return true;
}

std::filesystem::path chooseConfigDirectory(const std::filesystem::path& programDir,
                                            const std::optional<std::filesystem::path>& userDir) {
  namespace fs = std::filesystem;
  // With no user folder, the program folder is returned without being probed. Otherwise a writable
  // program folder wins.
  if (!userDir || folderAcceptsNewFiles(programDir)) return programDir;
  std::error_code ec;
  // Errors are ignored here. If the folder cannot be made, the seeding below fails and later loads
  // find no file there.
  fs::create_directories(*userDir, ec);
  const fs::path packaged = programDir / kConfigFileName;
  const fs::path own = *userDir / kConfigFileName;
  // Seeding happens only once: an existing user file is never overwritten, and with no packaged
  // regular file nothing is copied and the defaults apply.
  if (!fs::exists(own, ec) && fs::is_regular_file(packaged, ec)) {
    std::ifstream in(packaged, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A packaged file that could not be opened or read leaves the stream neither good nor at end,
    // so nothing is stored.
    if (in.good() || in.eof()) {
      const auto stored = storeTextAtomically(own, text);
      if (!stored) Logger::instance().error("Failed to create the user's configuration: " + stored.message());
    }
  }
  // The user folder is returned even when seeding failed.
  return *userDir;
}

LauncherConfig::LauncherConfig() : platform(platform::platformTag()) {}

bool digestRequired(const LauncherConfig& config) {
  return config.verify_sha256 || !config.update_public_key.empty() || !config.update_timestamp_key.empty();
}

// getExecutablePath is called twice because the program folder serves both as a member and as the
// probe target. chooseConfigDirectory may create and seed the user folder during construction.
ConfigManager::ConfigManager()
    : ConfigManager(getExecutablePath().parent_path(),
                    chooseConfigDirectory(getExecutablePath().parent_path(), platform::launcherConfigFolder()),
                    getAppDataDirectory()) {}

ConfigManager::ConfigManager(std::filesystem::path configDir, std::filesystem::path dataDir)
    : ConfigManager(configDir, configDir, std::move(dataDir)) {}

ConfigManager::ConfigManager(std::filesystem::path programDir, std::filesystem::path configDir,
                             std::filesystem::path dataDir)
    : program_dir_(std::move(programDir)), config_dir_(std::move(configDir)), data_dir_(std::move(dataDir)) {
  Logger::instance().console(LogLevel::Debug, "[ConfigManager] Config directory: " + config_dir_.string());
  Logger::instance().console(LogLevel::Debug, "[ConfigManager] Data directory (APPDATA): " + data_dir_.string());
  // A missing data folder only makes later writes into it fail; the launcher still starts.
  try {
    // This is the throwing overload, so a failure reaches the catch below and is logged instead of
    // ending construction.
    std::filesystem::create_directories(data_dir_);
  } catch (const std::exception& e) {
    Logger::instance().error(std::string("Failed to create data directory: ") + e.what());
  }
}

ConfigManager::ConfigManager(LauncherConfig fixed, std::filesystem::path folder, std::filesystem::path dataDir)
    : ConfigManager(folder, folder, std::move(dataDir)) {
  // Assigned in the body because a delegating constructor may name only the target constructor in
  // its initializer list.
  fixed_ = std::move(fixed);
}

ConfigLoadResult ConfigManager::loadConfig() const {
  // A fixed configuration is returned as a copy, without reading the disk or checking its keys.
  if (fixed_) return {true, *fixed_, {}};
  const auto path = config_dir_ / kConfigFileName;
  std::ifstream stream;
  switch (openStoredFile(path, stream)) {
    // Only this case sets missing, so callers can tell an absent file from a broken one.
    case StoredFileOpen::Missing: return {false, LauncherConfig{}, "Config file not found: " + path.string(), true};
    case StoredFileOpen::Unopenable: return {false, LauncherConfig{}, "Failed to open config file"};
    case StoredFileOpen::Opened: break;
  }
  LauncherConfig config;
  try {
    config = configFromDocument(parseStoredJson(stream));
  } catch (const std::exception& e) {
    // A half-read record would mix file values with defaults; callers get the defaults whole.
    return {false, LauncherConfig{}, std::string("Failed to parse config: ") + e.what()};
  }
  // Runs only after a successful parse. The key stays in the returned config either way.
  reportUnusableKey(config.update_public_key, "update_public_key");
  reportUnusableKey(config.update_timestamp_key, "update_timestamp_key");
  return {true, std::move(config), {}};
}

// Remembers, for each setting, the last bad value that was logged. Loading the same bad key twice
// logs it once, and a different bad key is logged again. A usable key clears the memory, so a
// later return of the old bad key is logged anew. The key is parsed before the lock is taken; the
// lock guards only the shared mutable map.
void ConfigManager::reportUnusableKey(const std::string& key, const char* setting) const {
  if (key.empty()) return;
  const PublisherKey read = readPublisherKey(key, setting);
  std::lock_guard guard(reported_key_lock_);
  std::string& reported = reported_keys_[setting];
  if (read.usable()) {
    reported.clear();
    return;
  }
  if (reported == key) return;
  reported = key;
  Logger::instance().console(LogLevel::Error, "[ConfigManager] " + read.refusal);
}

bool ConfigManager::saveConfig(const LauncherConfig& config) const {
  if (fixed_) {
    Logger::instance().error("A configuration given as a value is not saved");
    return false;
  }
  try {
    const auto path = config_dir_ / kConfigFileName;
    // Serialise before touching the disk so that text the library refuses leaves the file alone.
    const auto text = toStoredJson(storedDocument(config));
    const auto stored = storeTextAtomically(path, text);
    if (stored) return true;
    // NothingWritten gets its own message; every other failure reports the store's message.
    if (stored.error() == platform::FileWriteError::NothingWritten) {
      Logger::instance().error("Failed to open config file for writing");
    } else {
      Logger::instance().error("Failed to save config: " + stored.message());
    }
    return false;
  } catch (const std::exception& e) {
    Logger::instance().error(std::string("Failed to save config: ") + e.what());
    return false;
  }
}

// With the defaults and a program folder /opt/tavrin, this gives /opt/tavrin/apps. Mode custom
// uses install_subdir as a whole path, but an empty one falls through to the data folder. Any
// other mode puts install_subdir under the data folder, for example <data>/TavrinApps.
std::filesystem::path ConfigManager::getInstallRoot(const LauncherConfig& config) const {
  if (config.install_mode == "portable") return program_dir_ / platform::pathFromUtf8(config.portable_subdir);
  if (config.install_mode == "custom" && !config.install_subdir.empty()) return platform::pathFromUtf8(config.install_subdir);
  return data_dir_ / platform::pathFromUtf8(config.install_subdir);
}

std::filesystem::path ConfigManager::getAppDirectory(const LauncherConfig& config) const {
  // Each application gets its own folder, named by app_id, under the install root: for example
  // /opt/tavrin/apps/tavrin_trader, with installed.json inside it.
  return getInstallRoot(config) / config.app_id;
}

std::filesystem::path ConfigManager::getInstalledMetaPath(const LauncherConfig& config) const {
  return getAppDirectory(config) / "installed.json";
}

}  // namespace tavrin

// The installed-application record, installed.json inside the application's directory.
namespace tavrin {
namespace {

// Absent keys become empty strings, so a partial record still loads, with empty fields.
InstalledMeta metaFromDocument(const nlohmann::json& document) {
  InstalledMeta meta;
  meta.version = storedString(document, "version", {});
  meta.launch_path = storedString(document, "launch_path", {});
  meta.channel = storedString(document, "channel", {});
  meta.base_url = storedString(document, "base_url", {});
  meta.app_id = storedString(document, "app_id", {});
  meta.platform = storedString(document, "platform", {});
  return meta;
}

nlohmann::json documentFromMeta(const InstalledMeta& meta) {
  return nlohmann::json{
      {"version", meta.version}, {"launch_path", meta.launch_path}, {"channel", meta.channel},
      {"base_url", meta.base_url}, {"app_id", meta.app_id},           {"platform", meta.platform},
  };
}

}  // namespace

// Unlike loadConfig, this result has no missing flag: a missing record and an unopenable one
// differ only in the error text.
InstalledMetaLoadResult ConfigManager::loadInstalledMeta(const LauncherConfig& config) const {
  const auto path = getInstalledMetaPath(config);
  std::ifstream stream;
  switch (openStoredFile(path, stream)) {
    case StoredFileOpen::Missing: return {false, {}, "Installed meta not found"};
    case StoredFileOpen::Unopenable: return {false, {}, "Failed to open installed meta file"};
    case StoredFileOpen::Opened: break;
  }
  try {
    return {true, metaFromDocument(parseStoredJson(stream)), {}};
  } catch (const std::exception& e) {
    return {false, {}, std::string("Failed to parse installed meta: ") + e.what()};
  }
}

bool ConfigManager::saveInstalledMeta(const LauncherConfig& config, const InstalledMeta& meta) const {
  try {
    // This catch covers exceptions from building the path, since writeInstalledMeta already
    // catches its own.
    return writeInstalledMeta(getInstalledMetaPath(config), meta);
  } catch (const std::exception& e) {
    Logger::instance().error(std::string("Failed to save installed meta: ") + e.what());
    return false;
  }
}

bool writeInstalledMeta(const std::filesystem::path& path, const InstalledMeta& meta) {
  try {
    Logger::instance().console(LogLevel::Debug, "Meta file path: " + quoted(path));
    // create_directories throws on failure, so a parent folder that cannot be created ends in the
    // catch below, which returns false.
    std::filesystem::create_directories(path.parent_path());
    Logger::instance().console(LogLevel::Debug, "Parent directory created: " + quoted(path.parent_path()));
    // Serialise before touching the file so that text the library refuses leaves it alone.
    const auto text = toStoredJson(documentFromMeta(meta));
    Logger::instance().console(LogLevel::Debug, "Meta JSON: " + text);
    const auto stored = storeTextAtomically(path, text);
    if (!stored) {
      if (stored.error() == platform::FileWriteError::NothingWritten) {
        Logger::instance().console(LogLevel::Error, "ERROR: Failed to open file for writing!");
      } else {
        Logger::instance().error("Failed to save installed meta: " + stored.message());
      }
      return false;
    }
    Logger::instance().event(LogLevel::Info, "install.recorded", "Meta file written successfully");
    return true;
  } catch (const std::exception& e) {
    Logger::instance().error(std::string("Failed to save installed meta: ") + e.what());
    return false;
  }
}

}  // namespace tavrin
