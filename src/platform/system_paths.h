#pragma once

#include <optional>
#include <string>

namespace tavrin::platform {

// Path of this process's executable, empty when it cannot be read.
std::string executablePath();

// The per-user local application-data folder, if the platform can name one.
std::optional<std::string> localAppDataFolder();

// The per-user configuration folder (where an installed copy keeps the user's settings), if the
// platform can name one.
std::optional<std::string> userConfigFolder();

// Value of an environment variable, nullopt when unset.
std::optional<std::string> environmentVariable(const std::string& name);

// The platform tag sent to the update service and reported as the operating system.
const char* platformTag();

}  // namespace tavrin::platform
