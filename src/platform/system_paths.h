#pragma once

#include <cstdint>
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

// Removes a variable from this process's environment, so that nothing it starts inherits it.
// Only while no other thread reads the environment.
void unsetEnvironmentVariable(const std::string& name);

// The platform tag sent to the update service and written as the configuration's default
// ("linux", "win").
const char* platformTag();

// Whether a file without the ".exe" extension can be a program, told by its permission bits
// (Linux); on Windows only the extension makes a program.
bool programsByPermission();

// The permission bits this process's user keeps off the files it creates (the umask), read
// without changing it; 0 where permission bits mean nothing.
uint32_t fileCreationMask();

// The operating system's name as get_system_info reports it ("linux", "windows").
const char* operatingSystemName();

}  // namespace tavrin::platform
