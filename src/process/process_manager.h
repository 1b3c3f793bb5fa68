#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace tavrin {

struct ProcessInfo {
  bool running = false;
  std::string exe_path;
  std::string exe_name;
  uint32_t pid = 0;
};

struct [[nodiscard]] LaunchResult {
  bool success = false;
  std::string message;
};

// Finds, focuses and starts the managed application. Matching is by the executable's file
// name alone (ASCII case-insensitive, any directory). Holds no state.
class ProcessManager {
 public:
  bool isRunning(const std::filesystem::path& path) const;
  uint32_t findProcessId(const std::string& imageName) const;
  ProcessInfo getProcessInfo(const std::filesystem::path& path) const;
  bool bringToFront(const std::filesystem::path& path) const;
  LaunchResult launch(const std::filesystem::path& path, const std::map<std::string, std::string>& extra) const;
};

}  // namespace tavrin
