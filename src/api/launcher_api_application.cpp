// The operations about the managed application: installed and running status, start or focus,
// switching the active application, opening addresses, and the launcher's identity.
#include <algorithm>
#include <chrono>
#include <system_error>

#include "api/launcher_api.h"
#include "api/page_script.h"
#include "config/paths.h"
#include "log/logger.h"
#include "log/trace.h"
#include "platform/system_paths.h"
#include "platform/url_opener.h"
#include "platform/utf8_path.h"
#include "update/self_update/launcher_identity.h"

namespace tavrin {
namespace fs = std::filesystem;

namespace {

// How often the application's process is looked for: a look costs a scan of the process table,
// far less than a call through the page, and a closed application shows within this.
constexpr std::chrono::milliseconds kApplicationWatchInterval{2000};

// A launch that fails reaches the log (the console lines above it say how far it got).
void launchFailed(const std::string& reason) {
  Logger::instance().event(LogLevel::Error, "launch.failed", "The application could not be started: " + reason);
}

// An empty path and a filesystem error both count as absent: the error_code overload of exists
// reports failure as false instead of throwing.
bool entryExists(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

// Only web and mail addresses go to the desktop handler: any other scheme (file:, a custom
// handler, a bare path) could start programs or open local files on behalf of the page.
bool isOpenableAddress(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos) return false;
  std::string scheme = url.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  // A mail address needs something after its colon, so "mailto:" alone is refused.
  if (scheme == "mailto") return colon + 1 < url.size();
  return (scheme == "http" || scheme == "https") && url.compare(colon, 3, "://") == 0 && colon + 3 < url.size();
}

}  // namespace

// installed tells whether the recorded launch path exists now. A recorded but deleted executable
// reports false, with its path and name still filled in.
nlohmann::json LauncherAPI::checkAppInstalled(const Json&) {
  const InstallationState state = installation_->current();
  const fs::path& path = state.launch_path;
  return Json{{"installed", entryExists(path)},
              {"path", platform::utf8Of(path)},
              {"name", platform::utf8Of(path.filename())},
              {"channel", state.channel()},
              {"version", state.installedVersion()}};
}

// With nothing recorded, path is JSON null and name is left out. Otherwise all three fields come
// from the process manager's lookup of that path.
nlohmann::json LauncherAPI::checkAppRunning(const Json&) {
  const fs::path path = installation_->current().launch_path;
  if (path.empty()) return Json{{"running", false}, {"path", nullptr}};
  ProcessInfo info = process_manager_->getProcessInfo(path);
  return Json{{"running", info.running}, {"path", info.exe_path}, {"name", info.exe_name}};
}

// Creates the watch once. A repeated call does nothing, and so does a call made before the
// installation and the process manager exist.
void LauncherAPI::watchApplication() {
  if (app_watch_ || !installation_ || !process_manager_) return;
  // Both callbacks run on the watch's own thread, not the UI thread. The status goes through
  // tryQueueScript, so it is dropped without a log line when no webview is set.
  app_watch_ = std::make_unique<ApplicationWatch>(
      [this] { return runningApplicationName().has_value(); },
      [this](bool running) { (void)tryQueueScript(pageCallScript("onAppStatus", {Json{{"running", running}}})); },
      kApplicationWatchInterval);
}

// Does nothing before watchApplication has created the watch.
void LauncherAPI::recheckApplication() {
  if (app_watch_) app_watch_->recheck();
}

// Answers with the executable's stem: a launch path ending in app.exe gives "app", as used in the
// repair message "Close app to repair it."
std::optional<std::string> LauncherAPI::runningApplicationName() const {
  const fs::path path = installation_->current().launch_path;
  if (path.empty() || !process_manager_->isRunning(path)) return std::nullopt;
  return platform::utf8Of(path.stem());
}

// One snapshot of the installation state, so the path that is checked, launched and reported, and
// the version in the reply, stay the same throughout.
nlohmann::json LauncherAPI::launchApp(const Json&) {
  const InstallationState state = installation_->current();
  const fs::path& path = state.launch_path;
  // An empty path means nothing is recorded. The console line tells a loaded configuration with no
  // install apart from a configuration that failed to load.
  if (path.empty()) {
    Logger::instance().console(LogLevel::Error, state.config_loaded ? "[launchApp] ERROR: nothing is recorded as installed"
                              : "[launchApp] ERROR: Failed to load config: " + state.config_error);
    launchFailed("No installed application found");
    return Json{{"success", false}, {"error", "No installed application found"}};
  }
  Logger::instance().console(LogLevel::Info, "[launchApp] Launch path: " + quoted(path));
  if (!entryExists(path)) {
    Logger::instance().console(LogLevel::Error, "[launchApp] ERROR: launch_path does not exist: " + quoted(path));
    launchFailed("Application executable not found at path: " + platform::utf8Of(path));
    return Json{{"success", false}, {"error", "Application executable not found at path: " + platform::utf8Of(path)}};
  }

  Logger::instance().console(LogLevel::Info, "[launchApp] Checking if app is already running...");
  // A running copy is focused instead of started again. bringToFront's result is ignored and the
  // reply says success either way.
  if (process_manager_->isRunning(path)) {
    Logger::instance().event(LogLevel::Info, "launch.focused", "[launchApp] App is already running, bringing to foreground");
    (void)process_manager_->bringToFront(path);
    return Json{{"success", true}, {"message", "Application was already running, brought to foreground"}};
  }

  Logger::instance().console(LogLevel::Info, "[launchApp] App is not running, preparing to launch");
  // Additions to the child's environment: the marker is set on every launch, the base URL only
  // when the configuration loaded.
  std::map<std::string, std::string> environment;
  environment["LAUNCHED_BY_LAUNCHER"] = "1";
  Logger::instance().console(LogLevel::Info, "[launchApp] Added LAUNCHED_BY_LAUNCHER=1");
  if (state.config_loaded) {
    const std::string baseUrl = getBaseUrl();
    environment["BOT_API_BASE_URL"] = baseUrl;
    Logger::instance().console(LogLevel::Info, "[launchApp] Added BOT_API_BASE_URL=" + baseUrl);
  }

  Logger::instance().console(LogLevel::Info, "[launchApp] Launching: " + quoted(path));
  Logger::instance().console(LogLevel::Info, "[launchApp] Total env vars: " + std::to_string(environment.size()));
  LaunchResult result = process_manager_->launch(path, environment);
  Logger::instance().console(LogLevel::Info, std::string("[launchApp] Launch result: success=") + (result.success ? "1" : "0") +
        ", message=" + result.message);
  // Rechecked whether or not the launch succeeded, so the page hears the new state now rather than
  // at the next two-second probe, even when it has not changed.
  recheckApplication();
  if (result.success)
    Logger::instance().event(LogLevel::Info, "launch.started", "Started " + platform::utf8Of(path.filename()) + " " + state.version());
  else
    launchFailed(result.message);
  // The snapshot's version goes into the reply on failure as well as on success.
  return Json{{"success", result.success}, {"message", result.message}, {"version", state.version()}};
}

// Takes either a bare JSON string or an object with app_id. Any other parameter shape leaves appId
// empty and is refused below, while a non-string app_id throws through stringParam.
nlohmann::json LauncherAPI::setActiveApplication(const Json& params) {
  std::string appId;
  if (params.is_string())
    appId = params.get<std::string>();
  else if (params.is_object())
    appId = stringParam(params, "app_id", "");
  Logger::instance().console(LogLevel::Info, "[setActiveApplication] Called with app_id: " + appId);
  if (appId.empty()) {
    Logger::instance().console(LogLevel::Error, "[setActiveApplication] ERROR: app_id is empty");
    return Json{{"success", false}, {"error", "app_id is required"}};
  }

  // Reads the configuration from its store rather than using the installation snapshot, changes
  // only app_id, and writes the whole configuration back.
  ConfigLoadResult loaded = config_manager_->loadConfig();
  if (!loaded.success) {
    Logger::instance().console(LogLevel::Error, "[setActiveApplication] ERROR: Failed to load config");
    return Json{{"success", false}, {"error", "Failed to load config"}};
  }
  const std::string oldAppId = loaded.config.app_id;
  Logger::instance().console(LogLevel::Info, "[setActiveApplication] Old app_id: " + oldAppId);
  LauncherConfig updated = loaded.config;
  updated.app_id = appId;
  Logger::instance().console(LogLevel::Info, "[setActiveApplication] New app_id: " + appId);
  const bool saved = config_manager_->saveConfig(updated);
  Logger::instance().console(LogLevel::Info, std::string("[setActiveApplication] Config save result: ") + (saved ? "SUCCESS" : "FAILED"));
  // An unsaved choice would be silently ignored by every later check, download and launch.
  if (!saved)
    return Json{{"success", false}, {"error", "Could not save the active application"}, {"app_id", oldAppId}};
  // Reached only after a successful save: the watch probes the newly active application and
  // reports even if the running state did not change.
  recheckApplication();
  return Json{{"success", true}, {"app_id", appId}, {"old_app_id", oldAppId}};
}

nlohmann::json LauncherAPI::loadPageState(const Json&) {
  // Always reports success; whatever page_state_->load() returns is passed through as state.
  return Json{{"success", true}, {"state", page_state_->load()}};
}

nlohmann::json LauncherAPI::savePageState(const Json& params) {
  // Only an object of text values is stored; anything else is refused as a whole.
  std::map<std::string, std::string> changes;
  // E.g. {"tab":"news"} is stored, while {"tab":3} or an array stores nothing. An empty object
  // reaches save with no changes.
  if (!params.is_object()) return Json{{"success", false}};
  for (const auto& [name, value] : params.items()) {
    if (!value.is_string()) return Json{{"success", false}};
    changes[name] = value.get<std::string>();
  }
  // The reply's success is whatever save reports.
  return Json{{"success", page_state_->save(changes)}};
}

nlohmann::json LauncherAPI::openUrl(const Json& params) {
  // A missing url becomes empty text, which isOpenableAddress refuses. A refused address gets a
  // bare failure, with no error text and no log line.
  const std::string url = stringParam(params, "url", "");
  if (!isOpenableAddress(url)) return Json{{"success", false}};
  if (!platform::openWithDefaultHandler(url)) {
    Logger::instance().console(LogLevel::Error, "[openUrl] ERROR: no handler could be started for the address");
    return Json{{"success", false}};
  }
  return Json{{"success", true}};
}

// build falls back to "unknown" only when the configuration did not load, while app_id is read
// from the state's configuration in either case.
nlohmann::json LauncherAPI::getSystemInfo(const Json&) {
  const InstallationState state = installation_->current();
  // The companion started to prove a newly swapped-in launcher has done so once it answers.
  if (!restart_ && self_update_) self_update_->reportReady();
  return Json{{"os", platform::operatingSystemName()},
              {"version", state.version()},
              {"build", state.config_loaded ? state.config.build : std::string("unknown")},
              {"app_id", state.config.app_id},
              {"launcher_version", launcherVersion(config_manager_->programDir())}};
}

}  // namespace tavrin
