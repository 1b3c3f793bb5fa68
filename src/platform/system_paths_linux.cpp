#include "platform/system_paths.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace tavrin::platform {

std::string executablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0) return {};
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::optional<std::string> localAppDataFolder() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return std::string(xdg);
  if (const char* home = std::getenv("HOME"); home && home[0] != '\0') return std::string(home) + "/.local/share";
  return std::nullopt;
}

std::optional<std::string> userConfigFolder() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return std::string(xdg);
  if (const char* home = std::getenv("HOME"); home && home[0] != '\0') return std::string(home) + "/.config";
  return std::nullopt;
}

std::optional<std::string> environmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

void unsetEnvironmentVariable(const std::string& name) { ::unsetenv(name.c_str()); }

const char* platformTag() { return "linux"; }

const char* operatingSystemName() { return "linux"; }

bool programsByPermission() { return true; }

uint32_t fileCreationMask() {
  // umask() can only be read by setting it, which races with every thread creating files;
  // the kernel states it in the process's status instead.
  static const uint32_t mask = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Umask:", 0) == 0) return static_cast<uint32_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
    }
    return uint32_t{022};
  }();
  return mask;
}

}  // namespace tavrin::platform
