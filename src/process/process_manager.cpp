#include "process/process_manager.h"

#include <string_view>
#include <vector>

#include "log/logger.h"
#include "platform/process_list.h"
#include "platform/process_spawn.h"
#include "platform/window_focus.h"
#include "platform/utf8_path.h"

namespace tavrin {
namespace fs = std::filesystem;

namespace {

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whole-name comparison with ASCII case folding only: other bytes (UTF-8 included) must match
// exactly, as they would on the platform that defined the rule.
bool sameImageName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

std::string imageNameOf(const fs::path& path) { return platform::utf8Of(path.filename()); }

// The environment handed to the child: the launcher's own entries in their order, minus the
// ones `extra` replaces (exact name), then the extra ones in key order. The byte size counts a
// NUL after every entry plus the closing one, as a Windows environment block would hold.
struct EnvironmentBlock {
  std::vector<std::string> entries;
  uint64_t byte_size = 1;

  void add(std::string entry) {
    byte_size += entry.size() + 1;
    entries.push_back(std::move(entry));
  }
};

EnvironmentBlock buildEnvironment(const std::map<std::string, std::string>& extra) {
  EnvironmentBlock block;
  for (std::string& entry : platform::currentEnvironment()) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    if (extra.count(entry.substr(0, eq))) continue;
    block.add(std::move(entry));
  }
  for (const auto& [name, value] : extra) {
    block.add(name + "=" + value);
    Logger::instance().console(LogLevel::Debug, "[ProcessManager] Added env var: " + name + "=" + value);
  }
  Logger::instance().console(LogLevel::Debug, "[ProcessManager] Total environment block size: " + std::to_string(block.byte_size) + " bytes");
  return block;
}

}  // namespace

uint32_t ProcessManager::findProcessId(const std::string& imageName) const {
  return platform::firstProcessWithImage([&](std::string_view name) { return sameImageName(name, imageName); });
}

bool ProcessManager::isRunning(const fs::path& path) const { return findProcessId(imageNameOf(path)) != 0; }

ProcessInfo ProcessManager::getProcessInfo(const fs::path& path) const {
  ProcessInfo info;
  info.exe_path = platform::utf8Of(path);
  info.exe_name = imageNameOf(path);
  info.running = isRunning(path);
  // A second look: a process that ended in between leaves running true with pid 0.
  if (info.running) info.pid = findProcessId(info.exe_name);
  return info;
}

bool ProcessManager::bringToFront(const fs::path& path) const {
  const uint32_t pid = findProcessId(imageNameOf(path));
  if (pid == 0) return false;
  return platform::bringProcessWindowToFront(pid);
}

LaunchResult ProcessManager::launch(const fs::path& path, const std::map<std::string, std::string>& extra) const {
  // Throws for failures other than "not found" (a parent folder we may not search).
  if (!fs::exists(path)) return {false, "Executable not found: " + platform::utf8Of(path)};

  EnvironmentBlock environment = buildEnvironment(extra);
  // An absolute path keeps a bare file name from being looked up on PATH instead.
  const fs::path executable = fs::absolute(path);
  platform::SpawnResult spawned = platform::spawnDetached(
      {platform::utf8Of(executable), {platform::utf8Of(path)}, std::move(environment.entries),
       platform::utf8Of(executable.parent_path())});
  if (!spawned) return {false, "Failed to launch application"};
  return {true, "Application launched successfully"};
}

}  // namespace tavrin
