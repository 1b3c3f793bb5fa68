// Placeholder: the update and channel operations land with the update module.
#include "api/launcher_api.h"

namespace tavrin {
namespace {
nlohmann::json unknown(const char* name) { return {{"error", std::string("Unknown method: ") + name}}; }
}  // namespace
nlohmann::json LauncherAPI::startUpdate(const Json&) { return unknown("start_update"); }
nlohmann::json LauncherAPI::fetchAvailableVersions(const Json&) { return unknown("fetch_available_versions"); }
nlohmann::json LauncherAPI::setChannel(const Json&) { return unknown("set_channel"); }
nlohmann::json LauncherAPI::verifyAdminPassword(const Json&) { return unknown("verify_admin_password"); }
void LauncherAPI::runUpdateWorker(std::string, std::string) {}
}  // namespace tavrin
