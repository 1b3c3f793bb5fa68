// launcher_config.json and installed.json as found on disk: the same bytes are written as both
// files and loaded through ConfigManager. A record that loads must survive a save and a second
// load unchanged, or the save must refuse it (text the JSON writer cannot store).
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config_manager.h"
#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;

// Writes the same fuzz bytes first as the launcher config file, then as the installed-meta file,
// and loads each through one ConfigManager rooted in a scratch folder. A load that fails must
// carry an error text, and a failed config load must also leave default values. A load that
// succeeds is saved and loaded again, and the second load must match the first on the compared
// fields. The initializer creates the folders once, before any input runs.
bool sameConfig(const tavrin::LauncherConfig& a, const tavrin::LauncherConfig& b) {
  return a.app_id == b.app_id && a.platform == b.platform && a.channel == b.channel &&
         a.current_version == b.current_version && a.build == b.build && a.verify_sha256 == b.verify_sha256 &&
         a.install_mode == b.install_mode && a.portable_subdir == b.portable_subdir &&
         a.launch_relative == b.launch_relative && a.preferred_exe == b.preferred_exe &&
         a.install_subdir == b.install_subdir;
}

bool sameMeta(const tavrin::InstalledMeta& a, const tavrin::InstalledMeta& b) {
  return a.version == b.version && a.launch_path == b.launch_path && a.channel == b.channel &&
         a.base_url == b.base_url && a.app_id == b.app_id && a.platform == b.platform;
}

// The static is built on the first call, so the initializer and every input share one folder.
const fs::path& folder() {
  static const fs::path path = tavrin::fuzz::scratch() / "launcher";
  return path;
}

void checkConfig(const tavrin::ConfigManager& manager, const std::string& bytes) {
  tavrin::fuzz::writeBytes(folder() / "launcher_config.json", bytes);
  const tavrin::ConfigLoadResult loaded = manager.loadConfig();
  if (!loaded.success) {
    FUZZ_CHECK(!loaded.error.empty());
    // A failed load returns a config equal to a default-constructed one, with no partly read
    // fields.
    FUZZ_CHECK(sameConfig(loaded.config, tavrin::LauncherConfig{}));
    return;
  }
  // A refused save ends the check, because text the JSON writer cannot store is an allowed
  // outcome.
  if (!manager.saveConfig(loaded.config)) return;
  const tavrin::ConfigLoadResult again = manager.loadConfig();
  FUZZ_CHECK(again.success);
  FUZZ_CHECK(sameConfig(again.config, loaded.config));
}

void checkInstalledMeta(const tavrin::ConfigManager& manager, const std::string& bytes) {
  const tavrin::LauncherConfig defaults;
  // The meta path comes from a default config, so load, save and reload all use the one file whose
  // parent the initializer made.
  const fs::path path = manager.getInstalledMetaPath(defaults);
  tavrin::fuzz::writeBytes(path, bytes);
  const tavrin::InstalledMetaLoadResult loaded = manager.loadInstalledMeta(defaults);
  if (!loaded.success) {
    FUZZ_CHECK(!loaded.error.empty());
    return;
  }
  if (!manager.saveInstalledMeta(defaults, loaded.meta)) return;
  const tavrin::InstalledMetaLoadResult again = manager.loadInstalledMeta(defaults);
  FUZZ_CHECK(again.success);
  FUZZ_CHECK(sameMeta(again.meta, loaded.meta));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fs::create_directories(folder());
  const tavrin::ConfigManager manager(folder(), folder());
  // Without this parent folder, writeBytes to the meta path would have nowhere to go.
  fs::create_directories(manager.getInstalledMetaPath(tavrin::LauncherConfig{}).parent_path());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // This manager is built with the same folders as the initializer's, so its paths match the
  // folders created there.
  static const tavrin::ConfigManager manager(folder(), folder());
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  checkConfig(manager, bytes);
  checkInstalledMeta(manager, bytes);
  return 0;
}
