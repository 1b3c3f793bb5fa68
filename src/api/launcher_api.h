#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/application_watch.h"
#include "api/page_progress.h"
#include "api/ui_host.h"
#include "config/config_manager.h"
#include "config/installation.h"
#include "config/page_state_store.h"
#include "net/http_client.h"
#include "process/process_manager.h"
#include "update/self_update/launcher_self_update.h"
#include "update/update_manager.h"

namespace tavrin {

// The one object through which the page reaches the native side: owns the components and
// answers calls by name. Calls come from the UI thread one at a time; the update worker runs
// on a thread of its own and shares only what is guarded below.
class LauncherAPI {
 public:
  using Json = nlohmann::json;
  using LogSender = std::function<void(const std::string&)>;

  LauncherAPI();
  ~LauncherAPI();

  [[nodiscard]] bool initialize();

  // Runs one operation under the API lock and returns its reply as compact JSON text. Throws on
  // parameter text that is not JSON, on an operation's failure and on a reply that is not UTF-8.
  std::string handleCall(const std::string& method, const std::string& paramsText);

  // The names handleCall answers, in the order of its table: the page's bridge offers these.
  static std::vector<std::string> operationNames();

  void setLogSender(LogSender sender) { log_sender_ = std::move(sender); }
  void setWebview(UiHost* host) { webview_ = host; }
  // The window's way to close once the new launcher it handed over to is up (called from a
  // worker thread): set by the window, never by the companion, which applies the launcher's own
  // update in place instead.
  void setRestartHandler(std::function<void()> restart) { restart_ = std::move(restart); }

  // At the window's start, before it shows: a staged launcher build is swapped in and started.
  // True when it runs and showed that it works, so this process should end; false when this
  // launcher goes on (nothing staged, or the new one failed and this one is back).
  bool handOverToStagedLauncher();

  // Cancels a running update and waits for its worker; after this nothing touches the window.
  void shutdown();
  // Waits until no update worker runs (the headless companion exits after it).
  void waitForWorker();

  // Scripts sent to the page; exposed for the bridge and tests.
  static std::string progressScript(const PageProgress& progress);
  static std::string completionScript();
  // Tells the page that a run ended without the application being ready, with `details` (the
  // reason, a sentence for the user, and what is installed).
  static std::string failureScript(const Json& details);
  // The page's name of a reason.
  static const char* updateErrorName(UpdateError error);

  // Parameter reading shared by the operations: value-or-default of a string member.
  static std::string stringParam(const Json& params, const char* key, const std::string& fallback);

 private:
  using Operation = Json (LauncherAPI::*)(const Json&);
  static const std::vector<std::pair<std::string, Operation>>& dispatchTable();

  // Update and channel operations.
  Json startUpdate(const Json& params);
  Json fetchAvailableVersions(const Json& params);
  Json setChannel(const Json& params);
  Json cancelUpdate(const Json& params);
  Json verifyAdminPassword(const Json& params);
  // Checking the installed files and repairing them (launcher_api_repair.cpp).
  Json verifyInstallation(const Json& params);
  Json repairInstallation(const Json& params);
  // Application operations.
  Json getSystemInfo(const Json& params);
  Json checkAppRunning(const Json& params);
  // The installed application's name while it runs from its installation.
  std::optional<std::string> runningApplicationName() const;
  Json checkAppInstalled(const Json& params);
  Json launchApp(const Json& params);
  Json openUrl(const Json& params);
  Json setActiveApplication(const Json& params);
  // The page's remembered choices.
  Json loadPageState(const Json& params);
  Json savePageState(const Json& params);
  // The launcher's own update (launcher_api_self_update.cpp).
  Json getLauncherUpdate(const Json& params);
  Json checkLauncherUpdate(const Json& params);
  Json applyLauncherUpdate(const Json& params);
  // While the window is open: the launcher's own update is looked for now and then, quietly;
  // the page hears of it only once a newer build is staged (or cannot be, by this user).
  void startQuietLauncherChecks();
  void runLauncherCheck();
  // Restart now in the window: swaps the staged launcher in and starts it beside this one.
  void handOverWhileOpen();
  // Window operations.
  Json minimizeWindow(const Json& params);
  Json closeWindow(const Json& params);
  Json uiReady(const Json& params);
  Json beginDrag(const Json& params);
  Json getWindowRect(const Json& params);
  Json moveWindow(const Json& params);
  Json endDrag(const Json& params);

  // Runs `job` on the update worker, the one place where updates, checks and repairs run, so
  // only one of them runs at a time; false when one runs already or the launcher closes.
  bool startWorker(std::function<void()> job);
  void runUpdateWorker(std::string channel, std::string adminKey);
  void runVerify();
  void runRepair(const std::string& adminKey);
  // Ends a repair that did not get to install: the page hears why.
  void tellPageRepairEnded(UpdateError error, const std::string& message);
  UpdateRun repairFromChannel(const std::string& channel, const std::string& installedVersion, const std::string& adminKey);
  void tellPageIntact(const UpdateManager::VerifiedInstallation& verified);
  void tellPageRepaired(const UpdateInfo& installed, const UpdateManager::VerifiedInstallation& verified);
  void runUpdate(const std::string& channel, const std::string& adminKey);
  // How an update run ended, logged as its event; a failure is what the page hears.
  InstallResult settle(const UpdateRun& run, const std::string& channel);
  InstallResult settleWithoutOffer(const std::string& channel);
  InstallResult settleInstalled(const UpdateInfo& info);
  void sendProgress(const PageProgress& progress);
  void sendCompletion();
  void sendFailure(const Json& details);
  void queueScript(std::string script);
  // Without a word when the page is gone: the Debug Log's sink runs under the logger's lock and
  // must not log.
  [[nodiscard]] bool tryQueueScript(std::string script);
  void tellPageUpdateFailed(UpdateError error, const std::string& message);
  void* nativeWindow();
  // The page's status line follows the application from its first ui_ready on.
  void watchApplication();
  void recheckApplication();

  std::unique_ptr<HttpClient> http_client_;
  std::unique_ptr<ConfigManager> config_manager_;
  std::unique_ptr<UpdateManager> update_manager_;
  std::unique_ptr<ProcessManager> process_manager_;
  std::unique_ptr<Installation> installation_;
  std::unique_ptr<PageStateStore> page_state_;
  std::unique_ptr<LauncherSelfUpdate> self_update_;
  // Runs the launcher's own update quietly beside the application's updates.
  std::thread self_update_worker_;
  std::atomic<bool> self_update_running_{false};
  // The user asked for the running (or next) launcher check: its outcome goes to the page.
  std::atomic<bool> launcher_check_asked_{false};
  std::thread hand_over_;
  std::atomic<bool> handing_over_{false};
  std::thread quiet_checks_;
  std::mutex quiet_checks_lock_;
  std::condition_variable quiet_checks_wake_;
  std::function<void()> restart_;
  // This process's program file name, taken at start (a swap moves the file later).
  std::string own_program_name_;
  // How a launcher update tried at this start failed, for the page once it is ready.
  Json launcher_update_outcome_;
  std::string channel_ = "stable";
  std::string admin_key_;
  bool ui_ready_ = false;
  std::mutex api_mutex_;
  LogSender log_sender_;
  UiHost* webview_ = nullptr;
  // Declared last: stopped first, while everything its probe and its page calls use is there.
  std::unique_ptr<ApplicationWatch> app_watch_;

  // Guards webview_ against the update worker.
  std::mutex shared_lock_;
  std::thread worker_;
  std::atomic<bool> worker_running_{false};
  // Set once when the launcher closes: no new run starts and nothing more is sent to the page.
  CancelToken closing_;
  // Stops the current run: set by cancel_update and by closing, cleared when a run starts.
  CancelToken run_cancel_;
};

}  // namespace tavrin
