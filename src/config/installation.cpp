#include "config/installation.h"

#include <system_error>

#include "platform/utf8_path.h"

namespace tavrin {

bool InstallationState::launchable() const {
  std::error_code ec;
  return !launch_path.empty() && std::filesystem::exists(launch_path, ec);
}

InstallationState Installation::current() const {
  InstallationState state;
  ConfigLoadResult loaded = config_.loadConfig();
  state.config_loaded = loaded.success;
  state.config_error = std::move(loaded.error);
  state.config_missing = loaded.missing;
  // A configuration that cannot be read counts as its defaults, as the installer takes it.
  state.config = std::move(loaded.config);
  follow(state);
  return state;
}

InstallationState Installation::of(LauncherConfig config) const {
  InstallationState state;
  state.config_loaded = true;
  state.config = std::move(config);
  follow(state);
  return state;
}

void Installation::follow(InstallationState& state) const {
  state.app_dir = config_.getAppDirectory(state.config);
  InstalledMetaLoadResult loaded = config_.loadInstalledMeta(state.config);
  if (!loaded.success) return;
  // The meta holds UTF-8; a path made from it must not read it in the system's code page.
  state.launch_path = platform::pathFromUtf8(loaded.meta.launch_path);
  state.meta = std::move(loaded.meta);
}

}  // namespace tavrin
