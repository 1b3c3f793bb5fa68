// The launcher's own update, for the page and the companion.
#include <chrono>

#include "api/launcher_api.h"
#include "api/page_script.h"
#include "update/self_update/launcher_identity.h"

namespace tavrin {

namespace {

// How often an open window looks for a newer launcher after the look at its start.
constexpr std::chrono::hours kQuietCheckInterval{6};

nlohmann::json statusJson(const LauncherUpdateStatus& status) {
  nlohmann::json reply = {{"state", launcherUpdateStateName(status.state)}};
  if (!status.version.empty()) reply["version"] = status.version;
  if (status.state == LauncherUpdateStatus::State::Downloading) reply["percent"] = status.percent;
  if (!status.reason.empty()) reply["reason"] = status.reason;
  return reply;
}

const char* applyOutcomeName(LauncherApplyResult::Outcome outcome) {
  switch (outcome) {
    case LauncherApplyResult::Outcome::NothingStaged: return "none";
    case LauncherApplyResult::Outcome::Started: return "applied";
    case LauncherApplyResult::Outcome::RolledBack: return "rolled_back";
    case LauncherApplyResult::Outcome::NotSwapped: return "failed";
  }
  return "failed";
}

nlohmann::json applyResultJson(const LauncherApplyResult& applied) {
  nlohmann::json reply = {{"state", applyOutcomeName(applied.outcome)}};
  if (!applied.version.empty()) reply["version"] = applied.version;
  if (!applied.reason.empty()) reply["reason"] = applied.reason;
  return reply;
}

}  // namespace

LauncherAPI::Json LauncherAPI::getLauncherUpdate(const Json&) {
  Json reply = statusJson(self_update_->status());
  reply["running"] = launcherVersion(config_manager_->programDir());
  return reply;
}

// A quiet check speaks only when there is something to do; a check the user asked for is
// always answered, "up to date" and failures included.
void LauncherAPI::runLauncherCheck() {
  const LauncherUpdateStatus status = self_update_->checkAndStage(&closing_);
  const bool asked = launcher_check_asked_.exchange(false);
  using State = LauncherUpdateStatus::State;
  if (!asked && status.state != State::Staged && status.state != State::Unwritable) return;
  Json reply = statusJson(status);
  if (asked) {
    reply["asked"] = true;
    reply["running"] = launcherVersion(config_manager_->programDir());
  }
  queueScript(pageCallScript("onLauncherUpdate", {reply}));
}

// {"wait": true} (the companion) answers when the run has ended; otherwise the run goes on in
// the background and the reply is the status at its start. {"asked": true} (the page's
// button) has the outcome sent to the page whatever it is, also when a quiet check was already
// under way and becomes the answer.
LauncherAPI::Json LauncherAPI::checkLauncherUpdate(const Json& params) {
  if (params.is_object() && params.value("wait", false)) return statusJson(self_update_->checkAndStage(&closing_));
  if (params.is_object() && params.value("asked", false)) launcher_check_asked_ = true;
  if (self_update_running_.exchange(true)) return statusJson(self_update_->status());
  if (self_update_worker_.joinable()) self_update_worker_.join();
  self_update_worker_ = std::thread([this] {
    runLauncherCheck();
    self_update_running_ = false;
  });
  LauncherUpdateStatus starting;
  starting.state = LauncherUpdateStatus::State::Checking;
  return statusJson(starting);
}

void LauncherAPI::startQuietLauncherChecks() {
  if (quiet_checks_.joinable() || closing_.cancelled()) return;
  // The update this start tried and undid: the page says so.
  if (!launcher_update_outcome_.is_null()) queueScript(pageCallScript("onLauncherUpdate", {launcher_update_outcome_}));
  quiet_checks_ = std::thread([this] {
    for (;;) {
      if (!self_update_running_.exchange(true)) {
        runLauncherCheck();
        self_update_running_ = false;
      }
      std::unique_lock wait(quiet_checks_lock_);
      if (quiet_checks_wake_.wait_for(wait, kQuietCheckInterval, [this] { return closing_.cancelled(); })) return;
    }
  });
}

// The window hands over to the new launcher while it stays open: the staged build is swapped
// in and started beside it, and this window closes only once the new one's page is up, so the
// user is never left without a window. When the new launcher fails its first start the old
// files are back and this window says why. The companion does it all in the call and answers
// how it went.
LauncherAPI::Json LauncherAPI::applyLauncherUpdate(const Json&) {
  if (restart_) {
    const LauncherUpdateStatus status = self_update_->status();
    if (status.state != LauncherUpdateStatus::State::Staged) return statusJson(status);
    if (handing_over_.exchange(true)) return {{"state", "restarting"}, {"version", status.version}};
    if (hand_over_.joinable()) hand_over_.join();
    hand_over_ = std::thread([this] { handOverWhileOpen(); });
    return {{"state", "restarting"}, {"version", status.version}};
  }
  return applyResultJson(self_update_->applyStaged({own_program_name_, {"call", "get_system_info"}}));
}

void LauncherAPI::handOverWhileOpen() {
  // A launcher check under way owns the staging folder until it ends.
  while (self_update_running_.exchange(true)) {
    std::unique_lock wait(quiet_checks_lock_);
    if (quiet_checks_wake_.wait_for(wait, std::chrono::milliseconds(50), [this] { return closing_.cancelled(); })) {
      handing_over_ = false;
      return;
    }
  }
  const LauncherApplyResult applied = self_update_->applyStaged({own_program_name_, {}});
  self_update_running_ = false;
  handing_over_ = false;
  if (applied.outcome == LauncherApplyResult::Outcome::Started) {
    restart_();
    return;
  }
  queueScript(pageCallScript("onLauncherUpdate", {applyResultJson(applied)}));
}

bool LauncherAPI::handOverToStagedLauncher() {
  const LauncherApplyResult applied = self_update_->applyStaged({own_program_name_, {}});
  using Outcome = LauncherApplyResult::Outcome;
  if (applied.outcome == Outcome::RolledBack || applied.outcome == Outcome::NotSwapped)
    launcher_update_outcome_ = applyResultJson(applied);
  return applied.outcome == Outcome::Started;
}

}  // namespace tavrin
