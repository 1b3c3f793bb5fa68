// Checking the installed files against the installed build's manifest, and repairing them by
// installing that build again from what is intact and what is fetched. Both run on the update
// worker: progress goes to the page's updateProgress and cancel_update stops them.
//
// A repair asks the update service for the channel's build rather than keeping the installed
// build's link: a guarded channel's links expire within hours, while the check answers with
// fresh ones. When the channel's build is the installed version, the repair is the same build
// assembled again: the files just proven intact are taken, the others fetched as ranges of its
// archive, and the folder is rebuilt from the manifest (extra files go, as in any update).
// When the channel moved on, the repair is the normal update to its newest build.
#include <exception>

#include "api/launcher_api.h"
#include "api/page_script.h"
#include "log/logger.h"
#include "log/trace.h"
#include "update/version_order.h"

namespace tavrin {

namespace {

// The hashing of the installed files as `from` to `to` percent of the page's bar.
TransferProgress hashingBand(std::function<void(const PageProgress&)> send, int32_t from, int32_t to) {
  return [send = std::move(send), from, to](int64_t done, int64_t total, int64_t bytesPerSecond) {
    send(withinBand(pageProgressOf({UpdateStage::CheckingFiles, done, total, bytesPerSecond}), from, to));
  };
}

nlohmann::json checkReport(const UpdateManager::VerifyOutcome& outcome) {
  const InstallationCheck& c = outcome.check;
  return {{"success", true},         {"version", outcome.version}, {"files", c.files},
          {"bytes", c.bytes},        {"intact", c.intact()},       {"missing", c.missing},
          {"changed", c.changed},    {"extra", c.extra}};
}

std::string plural(int64_t count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

}  // namespace

nlohmann::json LauncherAPI::verifyInstallation(const Json&) {
  return {{"started", startWorker([this] { runVerify(); })}};
}

nlohmann::json LauncherAPI::repairInstallation(const Json&) {
  return {{"started", startWorker([this, key = admin_key_] { runRepair(key); })}};
}

void LauncherAPI::runVerify() {
  Json report;
  try {
    const auto outcome = update_manager_->verifyInstallation(
        hashingBand([this](const PageProgress& p) { sendProgress(p); }, 0, 100), &run_cancel_);
    report = outcome.error == UpdateError::None
                 ? checkReport(outcome)
                 : Json{{"success", false}, {"reason", updateErrorName(outcome.error)}, {"message", outcome.message}};
  } catch (const std::exception& e) {
    Logger::instance().error(std::string("Verify failed: ") + e.what());
    report = {{"success", false}, {"reason", "other"}, {"message", std::string("The files could not be checked: ") + e.what()}};
  }
  if (closing_.cancelled()) return;
  trace("Verify result: " + report.dump(-1, ' ', false, Json::error_handler_t::replace));
  queueScript(pageCallScript("onVerifyComplete", {report}));
}

void LauncherAPI::tellPageRepairEnded(UpdateError error, const std::string& message) {
  Logger::instance().info("Repair ended: " + message);
  trace("Repair ended: " + message);
  if (closing_.cancelled()) return;
  queueScript(pageCallScript("onRepairComplete",
                             {Json{{"success", false}, {"reason", updateErrorName(error)}, {"message", message}}}));
}

void LauncherAPI::runRepair(const std::string& adminKey) {
  try {
    auto send = [this](const PageProgress& p) { sendProgress(p); };
    // Never the stamps: every file is hashed again, and what is proven is what the install takes.
    const auto verified = update_manager_->verifyInstallation(hashingBand(send, 0, 40), &run_cancel_);
    if (verified.error == UpdateError::Cancelled)
      return tellPageRepairEnded(UpdateError::Cancelled, "The repair was cancelled; nothing was changed.");
    if (verified.error != UpdateError::None) return tellPageRepairEnded(verified.error, verified.message);
    const InstallationCheck& found = verified.check;
    if (found.intact()) {
      if (closing_.cancelled()) return;
      queueScript(pageCallScript("onRepairComplete", {Json{{"success", true},
                                                          {"repaired", false},
                                                          {"version", verified.version},
                                                          {"message", "All " + plural(found.files, "file") +
                                                                          " are intact; nothing needed repair."}}}));
      return;
    }

    const std::string channel = verified.channel.empty() ? channel_ : verified.channel;
    // The channel's newest build, with fresh links; "0.0.0" so that the service answers with
    // it even when it is the installed version.
    const Result<UpdateInfo> check = update_manager_->checkForUpdates(channel, "0.0.0", adminKey);
    if (!check.success)
      return tellPageRepairEnded(check.failure, check.failure == UpdateError::Offline
                                                    ? "The update service could not be reached. Check your connection."
                                                    : "The update service could not answer (" + check.error + ").");
    const UpdateInfo& info = check.value;
    if (info.error == "invalid_admin_password")
      return tellPageRepairEnded(UpdateError::AdminKeyRefused,
                                 "The admin key was not accepted for the " + channel + " channel.");
    if (!info.update_available)
      return tellPageRepairEnded(UpdateError::ServerError,
                                 "The update service offers no build of the " + channel + " channel to repair from.");
    const int order = compareVersions(info.version, verified.version);
    if (order < 0)
      return tellPageRepairEnded(UpdateError::Downgrade, "The " + channel + " channel now offers an older version (" +
                                                             info.version + ") than the installed " + verified.version +
                                                             "; it cannot repair it.");
    if (const InstallResult offer = update_manager_->judgeOffer(info, channel); !offer)
      return tellPageRepairEnded(offer.error(), offer.message());
    if (const auto running = runningApplicationName())
      return tellPageRepairEnded(UpdateError::ApplicationRunning, "Close " + *running + " to repair it.");
    if (run_cancel_.cancelled())
      return tellPageRepairEnded(UpdateError::Cancelled, "The repair was cancelled; nothing was changed.");

    Logger::instance().info(order == 0 ? "Repair: installing " + info.version + " again from its intact files"
                                       : "Repair: the channel offers " + info.version + "; updating instead");
    const InstallResult installed = update_manager_->downloadAndInstall(
        info, channel, [send](const UpdateProgress& p) { send(withinBand(pageProgressOf(p), 40, 100)); }, &run_cancel_);
    if (!installed && installed.error() == UpdateError::Cancelled)
      return tellPageRepairEnded(UpdateError::Cancelled, "The repair was cancelled; nothing was changed.");
    if (!installed) return tellPageRepairEnded(installed.error(), installed.message());

    const std::size_t restored = found.missing.size() + found.changed.size();
    std::string message;
    if (order > 0) {
      message = "Version " + info.version + " was installed: the channel's newest build replaced the damaged " +
                verified.version + ".";
    } else {
      message = "Repaired version " + info.version + ": " + plural(static_cast<int64_t>(restored), "file") + " restored";
      if (!found.extra.empty()) message += ", " + plural(static_cast<int64_t>(found.extra.size()), "extra item") + " removed";
      message += ".";
    }
    Logger::instance().info("Repair: " + message);
    trace("Repair complete: " + message);
    if (closing_.cancelled()) return;
    queueScript(pageCallScript("onRepairComplete", {Json{{"success", true},
                                                        {"repaired", true},
                                                        {"version", info.version},
                                                        {"updated", order > 0},
                                                        {"restored", restored},
                                                        {"removed", found.extra.size()},
                                                        {"message", message}}}));
  } catch (const std::exception& e) {
    Logger::instance().error(std::string("Repair failed: ") + e.what());
    tellPageRepairEnded(UpdateError::Other, std::string("The repair failed: ") + e.what());
  }
}

}  // namespace tavrin
