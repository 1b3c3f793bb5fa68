#pragma once

#include <filesystem>
#include <optional>

namespace tavrin::platform {

// The launcher's per-user data folder (log, installed applications by default): the local
// application-data folder joined with "TavrinApp", or the current directory joined with it when
// the platform names no such folder. Creates nothing.
std::filesystem::path launcherDataFolder();

// Where an installed copy, whose program folder the user cannot write, keeps the user's own
// launcher_config.json: the per-user configuration folder joined with "TavrinApp". Creates
// nothing; nullopt when the platform names no such folder.
std::optional<std::filesystem::path> launcherConfigFolder();

}  // namespace tavrin::platform
