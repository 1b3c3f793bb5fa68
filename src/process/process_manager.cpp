// Placeholder until the process module lands.
#include "process/process_manager.h"

namespace tavrin {
bool ProcessManager::isRunning(const std::filesystem::path&) const { return false; }
uint32_t ProcessManager::findProcessId(const std::string&) const { return 0; }
ProcessInfo ProcessManager::getProcessInfo(const std::filesystem::path& p) const { return {false, p.string(), p.filename().string(), 0}; }
bool ProcessManager::bringToFront(const std::filesystem::path&) const { return false; }
LaunchResult ProcessManager::launch(const std::filesystem::path&, const std::map<std::string, std::string>&) const { return {false, "Failed to launch application"}; }
}  // namespace tavrin
