#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tavrin {

struct LauncherConfig {
  std::string app_id = "tavrin_trader";
  std::string platform;  // the platform tag: "linux" here, "win" on Windows
  std::string channel = "stable";
  std::string current_version = "0.0.0";
  std::string build = "production";
  bool verify_sha256 = true;
  std::string install_mode = "portable";
  std::string portable_subdir = "apps";
  std::string launch_relative;
  std::string preferred_exe;
  std::string install_subdir = "TavrinApps";
  // The publisher's Ed25519 public key (base64 of 32 bytes); empty: offers are not signed. A key
  // that is set but unusable (config/publisher_key.h) refuses every update.
  std::string update_public_key;
  // The update service's online Ed25519 key (base64 of 32 bytes), which signs its short-lived
  // statements of each channel's current release; empty: offers need no such statement. A key
  // that is set but unusable refuses every update.
  std::string update_timestamp_key;
  // The channel the launcher takes its own updates from.
  std::string launcher_channel = "stable";
  // How long a newly swapped-in launcher has to show that it works before the previous one is
  // put back.
  int launcher_ready_seconds = 60;

  LauncherConfig();
};

// Whether a download must match the offer's SHA-256. A publisher or timestamp key makes it so
// whatever verify_sha256 says: the signatures cover the digest, so skipping the comparison would
// let any bytes through under a valid signature.
bool digestRequired(const LauncherConfig& config);

struct [[nodiscard]] ConfigLoadResult {
  bool success = false;
  LauncherConfig config;
  std::string error;
  // No file at all, which is simply the defaults; any other failure is worth naming.
  bool missing = false;
};

struct InstalledMeta {
  std::string version;
  std::string launch_path;
  std::string channel;
  std::string base_url;
  std::string app_id;
  std::string platform;
};

struct [[nodiscard]] InstalledMetaLoadResult {
  bool success = false;
  InstalledMeta meta;
  std::string error;
};

// Creating (and removing) a file is the only sure test that the user can write into `dir`:
// permission bits, ACLs, read-only mounts and a root-owned program folder all show up the same way.
bool folderAcceptsNewFiles(const std::filesystem::path& dir);

// Where launcher_config.json lives for a launcher whose executable sits in `programDir`:
// beside it when the user can create files there (a portable copy); otherwise (an installed
// copy in a folder the user cannot write) in `userDir`, seeded once from the packaged file so
// that the user's choices can be saved. Falls back to `programDir` when there is no user folder.
std::filesystem::path chooseConfigDirectory(const std::filesystem::path& programDir,
                                            const std::optional<std::filesystem::path>& userDir);

// Writes an installation's record (installed.json) at `path`, atomically; false when it could
// not be written (the log says why).
[[nodiscard]] bool writeInstalledMeta(const std::filesystem::path& path, const InstalledMeta& meta);

// Owns the launcher's folders: the executable's folder (portable installs go beside it), the
// folder holding launcher_config.json (the same one for a portable copy, the user's own for an
// installed copy) and the per-user data folder. Every load reads the file again.
class ConfigManager {
 public:
  ConfigManager();
  // For tests and tools: explicit folders instead of the executable's and the per-user ones;
  // the configuration folder doubles as the program folder.
  ConfigManager(std::filesystem::path configDir, std::filesystem::path dataDir);
  ConfigManager(std::filesystem::path programDir, std::filesystem::path configDir, std::filesystem::path dataDir);
  // A configuration given as a value, for an installation the launcher makes for itself (its own
  // update) in `folder`: loads answer `fixed`, nothing is read or written as launcher_config.json.
  ConfigManager(LauncherConfig fixed, std::filesystem::path folder, std::filesystem::path dataDir);

  // An update_public_key or update_timestamp_key that cannot be used is reported in the log when it is loaded (once for
  // each such value, since every operation loads the file again).
  ConfigLoadResult loadConfig() const;
  [[nodiscard]] bool saveConfig(const LauncherConfig& config) const;

  std::filesystem::path getInstallRoot(const LauncherConfig& config) const;
  std::filesystem::path getAppDirectory(const LauncherConfig& config) const;
  std::filesystem::path getInstalledMetaPath(const LauncherConfig& config) const;

  InstalledMetaLoadResult loadInstalledMeta(const LauncherConfig& config) const;
  [[nodiscard]] bool saveInstalledMeta(const LauncherConfig& config, const InstalledMeta& meta) const;

  const std::filesystem::path& programDir() const { return program_dir_; }
  const std::filesystem::path& configDir() const { return config_dir_; }
  const std::filesystem::path& dataDir() const { return data_dir_; }

 private:
  void reportUnusableKey(const std::string& key, const char* setting) const;

  std::filesystem::path program_dir_;
  std::filesystem::path config_dir_;
  std::filesystem::path data_dir_;
  std::optional<LauncherConfig> fixed_;
  mutable std::mutex reported_key_lock_;
  mutable std::map<std::string, std::string> reported_keys_;  // per setting, the last unusable key reported
};

}  // namespace tavrin
