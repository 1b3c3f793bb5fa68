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
#include "update/protocol/version_order.h"

namespace tavrin {

namespace {

// The hashing of the installed files as `from` to `to` percent of the page's bar.
TransferProgress hashingBand(std::function<void(const PageProgress&)> send, int32_t from, int32_t to) {
  return [send = std::move(send), from, to](int64_t done, int64_t total, int64_t bytesPerSecond) {
    send(withinBand(pageProgressOf({UpdateStage::CheckingFiles, done, total, bytesPerSecond}), from, to));
  };
}

nlohmann::json checkReport(const UpdateManager::VerifiedInstallation& outcome) {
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
    report = outcome ? checkReport(*outcome)
                     : Json{{"success", false}, {"reason", updateErrorName(outcome.error())}, {"message", outcome.message()}};
  } catch (const std::exception& e) {
    Logger::instance().error(std::string("Verify failed: ") + e.what());
    report = {{"success", false}, {"reason", "other"}, {"message", std::string("The files could not be checked: ") + e.what()}};
  }
  if (closing_.cancelled()) return;
  Logger::instance().console(LogLevel::Info, "Verify result: " + report.dump(-1, ' ', false, Json::error_handler_t::replace));
  queueScript(pageCallScript("onVerifyComplete", {report}));
}

void LauncherAPI::tellPageRepairEnded(UpdateError error, const std::string& message) {
  Logger::instance().console(LogLevel::Info, "Repair ended: " + message);
  if (closing_.cancelled()) return;
  queueScript(pageCallScript("onRepairComplete",
                             {Json{{"success", false}, {"reason", updateErrorName(error)}, {"message", message}}}));
}

void LauncherAPI::runRepair(const std::string& adminKey) {
  try {
    auto send = [this](const PageProgress& p) { sendProgress(p); };
    // Never the stamps: every file is hashed again, and what is proven is what the install takes.
    const auto verifiedOutcome = update_manager_->verifyInstallation(hashingBand(send, 0, 40), &run_cancel_);
    if (!verifiedOutcome && verifiedOutcome.error() == UpdateError::Cancelled)
      return tellPageRepairEnded(UpdateError::Cancelled, "The repair was cancelled; nothing was changed.");
    if (!verifiedOutcome) return tellPageRepairEnded(verifiedOutcome.error(), verifiedOutcome.message());
    const UpdateManager::VerifiedInstallation& verified = *verifiedOutcome;
    if (verified.check.intact()) return tellPageIntact(verified);

    const std::string channel = verified.channel.empty() ? channel_ : verified.channel;
    const UpdateRun run = repairFromChannel(channel, verified.version, adminKey);
    if (run.ended == UpdateRun::Ended::Installed) return tellPageRepaired(run.offer, verified);
    if (run.ended == UpdateRun::Ended::NothingNewer)
      return tellPageRepairEnded(UpdateError::ServerError,
                                 "The update service offers no build of the " + channel + " channel to repair from.");
    const UpdateError error = run.result.error();
    if (error == UpdateError::Cancelled)
      return tellPageRepairEnded(UpdateError::Cancelled, "The repair was cancelled; nothing was changed.");
    if (const auto running = runningApplicationName(); running && error == UpdateError::ApplicationRunning)
      return tellPageRepairEnded(error, "Close " + *running + " to repair it.");
    tellPageRepairEnded(error, run.result.message());
  } catch (const std::exception& e) {
    Logger::instance().error(std::string("Repair failed: ") + e.what());
    tellPageRepairEnded(UpdateError::Other, std::string("The repair failed: ") + e.what());
  }
}

// Installs the channel's newest build, with fresh links, when it may repair `installedVersion`:
// not older, passing the publisher's checks, and nothing runs from the files it would replace.
UpdateRun LauncherAPI::repairFromChannel(const std::string& channel, const std::string& installedVersion,
                                         const std::string& adminKey) {
  UpdateRequest request;
  request.channel = channel;
  // "0.0.0" so that the service answers with the newest build even when it is the installed one.
  request.current_version = "0.0.0";
  request.admin_key = adminKey;
  request.accept = [&](const UpdateInfo& info) -> Outcome<OfferChoice, UpdateError> {
    if (compareVersions(info.version, installedVersion) < 0)
      return Failure{UpdateError::Downgrade, "The " + channel + " channel now offers an older version (" + info.version +
                                                 ") than the installed " + installedVersion + "; it cannot repair it."};
    Logger::instance().info(compareVersions(info.version, installedVersion) == 0
                                ? "Repair: installing " + info.version + " again from its intact files"
                                : "Repair: the channel offers " + info.version + "; updating instead");
    return OfferChoice::Install;
  };
  request.progress = [this](const UpdateProgress& p) { sendProgress(withinBand(pageProgressOf(p), 40, 100)); };
  request.cancel = &run_cancel_;
  return update_manager_->update(request);
}

void LauncherAPI::tellPageIntact(const UpdateManager::VerifiedInstallation& verified) {
  if (closing_.cancelled()) return;
  queueScript(pageCallScript("onRepairComplete", {Json{{"success", true},
                                                      {"repaired", false},
                                                      {"version", verified.version},
                                                      {"message", "All " + plural(verified.check.files, "file") +
                                                                      " are intact; nothing needed repair."}}}));
}

void LauncherAPI::tellPageRepaired(const UpdateInfo& installed, const UpdateManager::VerifiedInstallation& verified) {
  const InstallationCheck& found = verified.check;
  const bool updated = compareVersions(installed.version, verified.version) > 0;
  const std::size_t restored = found.missing.size() + found.changed.size();
  std::string message;
  if (updated) {
    message = "Version " + installed.version + " was installed: the channel's newest build replaced the damaged " +
              verified.version + ".";
  } else {
    message = "Repaired version " + installed.version + ": " + plural(static_cast<int64_t>(restored), "file") + " restored";
    if (!found.extra.empty()) message += ", " + plural(static_cast<int64_t>(found.extra.size()), "extra item") + " removed";
    message += ".";
  }
  Logger::instance().console(LogLevel::Info, "Repair complete: " + message);
  if (closing_.cancelled()) return;
  queueScript(pageCallScript("onRepairComplete", {Json{{"success", true},
                                                      {"repaired", true},
                                                      {"version", installed.version},
                                                      {"updated", updated},
                                                      {"restored", restored},
                                                      {"removed", found.extra.size()},
                                                      {"message", message}}}));
}

}  // namespace tavrin
