// Placeholder until the install pipeline lands.
#include "update/update_manager.h"

namespace tavrin {
bool UpdateManager::downloadAndInstall(const UpdateInfo&, const std::string&, ProgressHandler, const CancelToken*) { return false; }
void UpdateManager::recoverInterruptedInstall() {}
bool UpdateManager::extractZip(const std::filesystem::path&, const std::filesystem::path&) { return false; }
std::size_t UpdateManager::moveExtractedItems(const std::filesystem::path&, const std::filesystem::path&) { return 0; }
void UpdateManager::cleanDirectory(const std::filesystem::path&) {}
bool UpdateManager::writeAppUpdateFile(const std::filesystem::path&) { return false; }
}  // namespace tavrin
