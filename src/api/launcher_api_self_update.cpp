// The launcher's own update, for the page and the companion.
#include "api/launcher_api.h"

namespace tavrin {

namespace {

nlohmann::json statusJson(const LauncherUpdateStatus& status) {
  nlohmann::json reply = {{"state", launcherUpdateStateName(status.state)}};
  if (!status.version.empty()) reply["version"] = status.version;
  if (status.state == LauncherUpdateStatus::State::Downloading) reply["percent"] = status.percent;
  if (!status.reason.empty()) reply["reason"] = status.reason;
  return reply;
}

}  // namespace

LauncherAPI::Json LauncherAPI::getLauncherUpdate(const Json&) { return statusJson(self_update_->status()); }

// {"wait": true} (the companion) answers when the run has ended; otherwise the run goes on in
// the background and the reply is the status at its start.
LauncherAPI::Json LauncherAPI::checkLauncherUpdate(const Json& params) {
  if (params.is_object() && params.value("wait", false)) return statusJson(self_update_->checkAndStage(&closing_));
  if (self_update_running_.exchange(true)) return statusJson(self_update_->status());
  if (self_update_worker_.joinable()) self_update_worker_.join();
  self_update_worker_ = std::thread([this] {
    self_update_->checkAndStage(&closing_);
    self_update_running_ = false;
  });
  LauncherUpdateStatus starting;
  starting.state = LauncherUpdateStatus::State::Checking;
  return statusJson(starting);
}

}  // namespace tavrin
