/*
 * Builds the components in initialize(), then answers page calls through handleCall, which finds
 * the name in a fixed table and calls the member under api_mutex_. Progress, completion and
 * failure become page scripts that workers pass to the webview through tryQueueScript under
 * shared_lock_. shutdown() must run before the components go: it stops the application watch,
 * wakes and joins the quiet-check thread, cancels the run, joins the workers, and only then clears
 * the webview pointer.
 */
#include "api/launcher_api.h"
#include "api/page_script.h"

#include <exception>

#include "log/logger.h"
#include "platform/system_paths.h"
#include "platform/utf8_path.h"

namespace tavrin {

LauncherAPI::LauncherAPI() = default;

// Shuts down first so no thread still uses a component. It then frees the listed components in
// reverse order of their creation, so the update manager goes before the configuration and HTTP
// client it was given.
LauncherAPI::~LauncherAPI() {
  shutdown();
  log_sender_ = nullptr;
  page_state_.reset();
  installation_.reset();
  process_manager_.reset();
  update_manager_.reset();
  config_manager_.reset();
  http_client_.reset();
}

// A constructor or recovery step that throws makes this log and return false; components built
// before the throw stay owned and are freed by the destructor.
bool LauncherAPI::initialize() {
  try {
    http_client_ = std::make_unique<HttpClient>();
    config_manager_ = std::make_unique<ConfigManager>();
    // Order matters: the update manager takes the HTTP client pointer and the configuration, so
    // both must exist first; the self-update below takes the same pair.
    update_manager_ = std::make_unique<UpdateManager>(http_client_.get(), *config_manager_);
    process_manager_ = std::make_unique<ProcessManager>();
    installation_ = std::make_unique<Installation>(*config_manager_);
    page_state_ = std::make_unique<PageStateStore>(config_manager_->dataDir());
    self_update_ = std::make_unique<LauncherSelfUpdate>(http_client_.get(), *config_manager_);
    own_program_name_ = platform::utf8Of(platform::pathFromUtf8(platform::executablePath()).filename());
    // A launcher started to prove a new build works must leave the swap it is part of alone.
    if (!self_update_->takeReadyCheckRequest()) self_update_->recoverInterruptedSwap();
    // The application's files are not replaced while it runs from them (Windows would refuse,
    // and on Linux the running program would meet a build it was not started from).
    update_manager_->setRunningApplicationCheck([this] { return runningApplicationName(); });
    // A launcher killed in the middle of an install left either the old or the new build
    // beside a marker; put the installation back into one whole state before serving the page.
    update_manager_->recoverInterruptedInstall();
    return true;
  } catch (const std::exception& e) {
    Logger::instance().error(std::string("Failed to initialize LauncherAPI: ") + e.what());
    return false;
  }
}

// A function-local static, built once on first use. Its pair order is both the order handleCall
// searches and the order operationNames reports.
const std::vector<std::pair<std::string, LauncherAPI::Operation>>& LauncherAPI::dispatchTable() {
  static const std::vector<std::pair<std::string, Operation>> table = {
      {"start_update", &LauncherAPI::startUpdate},
      {"fetch_available_versions", &LauncherAPI::fetchAvailableVersions},
      {"get_system_info", &LauncherAPI::getSystemInfo},
      {"set_channel", &LauncherAPI::setChannel},
      {"cancel_update", &LauncherAPI::cancelUpdate},
      {"verify_installation", &LauncherAPI::verifyInstallation},
      {"repair_installation", &LauncherAPI::repairInstallation},
      {"verify_admin_password", &LauncherAPI::verifyAdminPassword},
      {"check_app_running", &LauncherAPI::checkAppRunning},
      {"check_app_installed", &LauncherAPI::checkAppInstalled},
      {"launch_app", &LauncherAPI::launchApp},
      {"open_url", &LauncherAPI::openUrl},
      {"minimize_window", &LauncherAPI::minimizeWindow},
      {"close_window", &LauncherAPI::closeWindow},
      {"ui_ready", &LauncherAPI::uiReady},
      {"set_active_application", &LauncherAPI::setActiveApplication},
      {"begin_drag", &LauncherAPI::beginDrag},
      {"get_window_rect", &LauncherAPI::getWindowRect},
      {"move_window", &LauncherAPI::moveWindow},
      {"end_drag", &LauncherAPI::endDrag},
      {"load_page_state", &LauncherAPI::loadPageState},
      {"save_page_state", &LauncherAPI::savePageState},
      {"get_launcher_update", &LauncherAPI::getLauncherUpdate},
      {"check_launcher_update", &LauncherAPI::checkLauncherUpdate},
      {"apply_launcher_update", &LauncherAPI::applyLauncherUpdate},
  };
  return table;
}

// Copies the names in table order, e.g. start_update first and apply_launcher_update last.
std::vector<std::string> LauncherAPI::operationNames() {
  std::vector<std::string> names;
  for (const auto& entry : dispatchTable()) names.push_back(entry.first);
  return names;
}

// Holding api_mutex_ for the whole call runs operations one at a time, so an operation that blocks
// delays every other page call.
std::string LauncherAPI::handleCall(const std::string& method, const std::string& paramsText) {
  std::lock_guard lock(api_mutex_);
  // Empty text counts as an empty object. Any other text must be JSON, or parse throws out of
  // handleCall, and unwinding releases the lock.
  const Json params = paramsText.empty() ? Json::object() : Json::parse(paramsText);
  Json reply;
  bool matched = false;
  // Linear search: the first entry with an equal name runs, so a later duplicate of a name would
  // never be reached.
  for (const auto& [name, operation] : dispatchTable()) {
    if (name == method) {
      reply = (this->*operation)(params);
      matched = true;
      break;
    }
  }
  // E.g. method "foo" yields {"error":"Unknown method: foo"}.
  if (!matched) reply = Json{{"error", "Unknown method: " + method}};
  // Compact output (indent -1) with non-ASCII left unescaped. Strict handling throws on invalid
  // UTF-8 in any string of the reply instead of replacing it.
  return reply.dump(-1, ' ', false, Json::error_handler_t::strict);
}

std::string LauncherAPI::stringParam(const Json& params, const char* key, const std::string& fallback) {
  // value() throws the library's type error for a non-object or a non-string member, which
  // rejects the call as a whole.
  return params.value(key, fallback);
}

// Argument order is what the page's updateProgress receives: percent, status, bytes per second,
// phase.
std::string LauncherAPI::progressScript(const PageProgress& progress) {
  return pageCallScript("updateProgress", {progress.percent, progress.status, progress.bytes_per_second, progress.phase});
}

std::string LauncherAPI::completionScript() { return pageCallScript("onUpdateComplete"); }

std::string LauncherAPI::failureScript(const Json& details) { return pageCallScript("onUpdateFailed", {details}); }

// Maps each reason to the fixed name the page matches on. ApplicationRunning is the one whose
// name, app_running, does not follow its enumerator's spelling.
const char* LauncherAPI::updateErrorName(UpdateError error) {
  switch (error) {
    case UpdateError::None: return "none";
    case UpdateError::Offline: return "offline";
    case UpdateError::ServerError: return "server_error";
    case UpdateError::AdminKeyRefused: return "admin_key_refused";
    case UpdateError::ChecksumMismatch: return "checksum_mismatch";
    case UpdateError::DiskFull: return "disk_full";
    case UpdateError::DamagedBuild: return "damaged_build";
    case UpdateError::Busy: return "busy";
    case UpdateError::Cancelled: return "cancelled";
    case UpdateError::NothingInstalled: return "nothing_installed";
    case UpdateError::Unsigned: return "unsigned";
    case UpdateError::Downgrade: return "downgrade";
    case UpdateError::ApplicationRunning: return "app_running";
    case UpdateError::NoManifest: return "no_manifest";
    case UpdateError::Other: return "other";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer.
  return "other";
}

// The debug line is written before queuing, so progress still shows in the console when no webview
// is set.
void LauncherAPI::sendProgress(const PageProgress& progress) {
  Logger::instance().console(LogLevel::Debug, "Progress callback: " + std::to_string(progress.percent) + "%, " + progress.status + ", " +
        std::to_string(progress.bytes_per_second) + " B/s");
  queueScript(progressScript(progress));
}

void LauncherAPI::sendCompletion() { queueScript(completionScript()); }

void LauncherAPI::sendFailure(const Json& details) {
  // The replace handler lets details with invalid UTF-8 still be logged instead of throwing,
  // unlike handleCall's strict dump.
  Logger::instance().console(LogLevel::Debug, "Telling the page: " + details.dump(-1, ' ', false, Json::error_handler_t::replace));
  queueScript(failureScript(details));
}

// The error line is written after tryQueueScript has returned, so it is logged with shared_lock_
// already released.
void LauncherAPI::queueScript(std::string script) {
  if (!tryQueueScript(std::move(script))) Logger::instance().console(LogLevel::Error, "ERROR: webview_ is null!");
}

// Holding shared_lock_ across both the check and the dispatch keeps shutdown from clearing
// webview_ between them.
bool LauncherAPI::tryQueueScript(std::string script) {
  std::lock_guard lock(shared_lock_);
  if (!webview_) return false;
  webview_->dispatchEval(std::move(script));
  return true;
}

// Joins the update worker, the self-update worker and the hand-over thread in turn. Each is
// skipped when not joinable, so a second call returns at once.
void LauncherAPI::waitForWorker() {
  if (worker_.joinable()) worker_.join();
  if (self_update_worker_.joinable()) self_update_worker_.join();
  if (hand_over_.joinable()) hand_over_.join();
}

// Order matters: the watch stops first so its thread stops probing and queuing status scripts, and
// webview_ is cleared only after every thread has been joined.
void LauncherAPI::shutdown() {
  app_watch_.reset();
  // The page goes away: no more lines for its Debug Log.
  if (log_sender_) Logger::instance().setPageSink(nullptr);
  {
    // closing_ is set under quiet_checks_lock_, the mutex used with quiet_checks_wake_, before
    // that variable is notified and the thread joined.
    std::lock_guard wake(quiet_checks_lock_);
    closing_.cancel();
  }
  quiet_checks_wake_.notify_all();
  if (quiet_checks_.joinable()) quiet_checks_.join();
  // Stops the current run so the joins below need not wait for a whole update; closing_, already
  // set, keeps a new run from starting.
  run_cancel_.cancel();
  waitForWorker();
  // Taken after the joins, this lock waits out any tryQueueScript still in progress before
  // webview_ becomes null.
  std::lock_guard lock(shared_lock_);
  webview_ = nullptr;
}

}  // namespace tavrin
