// Update and channel operations, and the update worker they start.
#include <exception>
#include <system_error>

#include "api/launcher_api.h"
#include "api/page_script.h"
#include "log/logger.h"

namespace tavrin {

namespace {

// Every outcome of an update run is a named event of the log (and so of the console and the
// page's Debug Log): a user's log tells how each run ended.
void outcome(LogLevel level, const char* name, const std::string& line) { Logger::instance().event(level, name, line); }

}  // namespace

nlohmann::json LauncherAPI::setChannel(const Json& params) {
  // The channel is stored before the key is read: a bad key leaves the new channel in place.
  channel_ = stringParam(params, "channel", "stable");
  // The page sends null when the key field is hidden: no key, and none kept from before.
  if (params.is_object() && params.contains("admin_key") && params.at("admin_key").is_null())
    admin_key_.clear();
  else
    admin_key_ = stringParam(params, "admin_key", "");
  return {{"success", true}, {"channel", channel_}};
}

nlohmann::json LauncherAPI::cancelUpdate(const Json&) {
  if (!worker_running_) return {{"success", false}, {"error", "No update is running"}};
  // The run stops at its next check: during the transfer at once, before the swap at the
  // latest. A swap that has begun is finished (or rolled back on failure), never cut short.
  run_cancel_.cancel();
  return {{"success", true}};
}

nlohmann::json LauncherAPI::verifyAdminPassword(const Json& params) {
  const std::string channel = stringParam(params, "channel", "stable");
  const std::string password = stringParam(params, "admin_password", "");
  const AdminCheckResult check = update_manager_->verifyAdminPassword(channel, password);
  return {{"success", check.valid}, {"message", check.message}};
}

nlohmann::json LauncherAPI::fetchAvailableVersions(const Json&) {
  // Named in the reply: the page shows versions only for the application it has chosen, and a
  // reply asked before a switch must not pass for the new application's.
  const std::string appId = installation_->current().config.app_id;
  const Result<AvailableVersions> result = update_manager_->fetchAvailableVersions();
  if (!result.success) return {{"success", false}, {"error", result.error}, {"app_id", appId}};
  const AvailableVersions& v = result.value;
  return {{"success", true},
          {"app_id", appId},
          {"versions",
           {{"stable",
             {{"available", v.stable_available},
              {"version", v.stable_version},
              {"requires_admin_password", v.stable_requires_admin_password}}},
            {"beta",
             {{"available", v.beta_available},
              {"version", v.beta_version},
              {"requires_admin_password", v.beta_requires_admin_password}}}}}};
}

nlohmann::json LauncherAPI::startUpdate(const Json&) {
  // The worker gets copies: the page may change the channel while the update runs.
  return {{"started", startWorker([this, channel = channel_, key = admin_key_] { runUpdateWorker(channel, key); })}};
}

bool LauncherAPI::startWorker(std::function<void()> job) {
  // One worker at a time: a second install into the same place must not run beside the first,
  // and a check of the files must not meet an install halfway.
  if (worker_running_.exchange(true)) return false;
  if (closing_.cancelled()) {
    // Shutting down: no new work may start.
    worker_running_ = false;
    return false;
  }
  // A finished worker is still joinable; collect it before its handle is reused.
  if (worker_.joinable()) worker_.join();
  run_cancel_.reset();
  try {
    worker_ = std::thread([this, job = std::move(job)] {
      job();
      worker_running_ = false;
    });
  } catch (const std::system_error&) {
    worker_running_ = false;
    throw;
  }
  return true;
}

void LauncherAPI::runUpdateWorker(std::string channel, std::string adminKey) {
  try {
    runUpdate(channel, adminKey);
  } catch (const std::exception& e) {
    // The worker is the last stop for an exception: it must never end the process.
    outcome(LogLevel::Error, "update.failed", std::string("Update failed: ") + e.what());
    tellPageUpdateFailed(UpdateError::Other, std::string("The update failed: ") + e.what());
  } catch (...) {
    outcome(LogLevel::Error, "update.failed", "Update failed: unknown exception");
    tellPageUpdateFailed(UpdateError::Other, "The update failed.");
  }
}

// An update run is the update manager's one ask -> judge -> install; this side logs each way
// it can end, and the page hears every failure in one place.
void LauncherAPI::runUpdate(const std::string& channel, const std::string& adminKey) {
  outcome(LogLevel::Info, "update.checking", "Checking for updates on channel: " + channel);
  UpdateRequest request;
  request.channel = channel;
  request.current_version = update_manager_->getCurrentVersion();
  request.admin_key = adminKey;
  request.starting = [this](const UpdateInfo& info) {
    outcome(LogLevel::Info, "update.started", "Update available, starting download...");
    // The progress card names the version it installs, not the one it replaces.
    queueScript(pageCallScript("onInstallStarting", {Json{{"version", info.version}}}));
  };
  request.progress = [this](const UpdateProgress& progress) { sendProgress(pageProgressOf(progress)); };
  request.cancel = &run_cancel_;
  const UpdateRun run = update_manager_->update(request);
  if (InstallResult settled = settle(run, channel); !settled) tellPageUpdateFailed(settled.error(), settled.message());
}

InstallResult LauncherAPI::settle(const UpdateRun& run, const std::string& channel) {
  using Step = UpdateRun::Step;
  switch (run.ended) {
    case UpdateRun::Ended::NothingNewer: return settleWithoutOffer(channel);
    case UpdateRun::Ended::Declined: return {};
    case UpdateRun::Ended::Installed: return settleInstalled(run.offer);
    case UpdateRun::Ended::Failed: break;
  }
  const UpdateError error = run.result.error();
  if (error == UpdateError::Cancelled) {
    outcome(LogLevel::Info, "update.cancelled",
            run.step == Step::Installing ? "Update cancelled; the installed version was left as it was" : "Update cancelled");
    return Failure{UpdateError::Cancelled, "Update cancelled"};
  }
  if (run.step == Step::Asking && !run.offer.error.empty())
    outcome(LogLevel::Error, "update.refused",
            "Update check refused: " + run.offer.error + (run.offer.message.empty() ? "" : " (" + run.offer.message + ")"));
  else if (run.step == Step::Asking)
    outcome(LogLevel::Error, "update.check_failed", "Failed to check for updates: " + run.result.message());
  else if (const auto running = runningApplicationName(); running && error == UpdateError::ApplicationRunning)
    outcome(LogLevel::Info, "update.blocked", *running + " is running; the update waits until it is closed");
  if (run.step == Step::Installing) {
    Logger::instance().event(LogLevel::Info, "update.result", "Update result: FAILED");
    outcome(LogLevel::Error, "update.failed", "Update failed: " + run.result.message());
  }
  return run.result;
}

// Nothing newer is offered: the page starts what is installed, if anything is.
InstallResult LauncherAPI::settleWithoutOffer(const std::string& channel) {
  outcome(LogLevel::Info, "update.none", "No updates available - application is up to date");
  const InstallationState state = installation_->current();
  if (state.launchable()) {
    Logger::instance().console(LogLevel::Info, "Application already installed at: " + state.launch_path.string());
    sendCompletion();
    return {};
  }
  Logger::instance().console(LogLevel::Info, "Application is not installed yet");
  const bool unreadable = !state.config_loaded && !state.config_missing;
  Failure<UpdateError> nothing{UpdateError::NothingInstalled,
                               unreadable ? "The launcher configuration could not be read (" + state.config_error + ")."
                                          : "Nothing is installed yet, and no build is offered on the " + channel + " channel."};
  outcome(LogLevel::Warn, "update.nothing_installed", nothing.message);
  return nothing;
}

InstallResult LauncherAPI::settleInstalled(const UpdateInfo& info) {
  Logger::instance().event(LogLevel::Info, "update.result", "Update result: SUCCESS");
  if (run_cancel_.cancelled()) {
    // Once the new build is being put in place, stopping would leave neither build whole: the
    // swap finished, and the page hears that the cancel came too late.
    outcome(LogLevel::Info, "update.cancelled", "Update cancelled too late: version " + info.version + " was already being installed");
    return Failure{UpdateError::Cancelled,
                   "The update was already being put in place and has finished: version " + info.version + " is installed."};
  }
  outcome(LogLevel::Info, "update.completed", "Update completed successfully");
  Logger::instance().console(LogLevel::Info, "Update completed successfully, calling onUpdateComplete...");
  sendCompletion();
  return {};
}

// Every run that does not end with the application ready tells the page why, and what is
// installed, so the page can start the previous build or offer a way out. Nothing is sent
// while the launcher shuts down: the page is going away.
void LauncherAPI::tellPageUpdateFailed(UpdateError error, const std::string& message) {
  if (closing_.cancelled()) return;
  const InstallationState state = installation_->current();
  sendFailure(Json{{"reason", updateErrorName(error)},
                   {"message", message},
                   {"installed_version", state.installedVersion()},
                   {"can_launch", state.launchable()}});
}

}  // namespace tavrin
