// Placeholder: the application operations land with the process module.
#include "api/launcher_api.h"

namespace tavrin {
namespace {
// Builds the same error object that handleCall sends for a name missing from its table, so the
// page cannot tell these operations apart from an unknown one.
nlohmann::json unknown(const char* name) { return {{"error", std::string("Unknown method: ") + name}}; }
}  // namespace
// Each operation here ignores its parameters and replies with that error under its own bridge
// name.
nlohmann::json LauncherAPI::getSystemInfo(const Json&) { return unknown("get_system_info"); }
nlohmann::json LauncherAPI::checkAppRunning(const Json&) { return unknown("check_app_running"); }
nlohmann::json LauncherAPI::checkAppInstalled(const Json&) { return unknown("check_app_installed"); }
nlohmann::json LauncherAPI::launchApp(const Json&) { return unknown("launch_app"); }
nlohmann::json LauncherAPI::openUrl(const Json&) { return unknown("open_url"); }
nlohmann::json LauncherAPI::setActiveApplication(const Json&) { return unknown("set_active_application"); }
std::filesystem::path LauncherAPI::fillLaunchPath() { return launchPath(); }
}  // namespace tavrin
