// UpdateManager: the update service's questions asked for the configured application, the
// judging of its offers, and the one update run (ask -> judge -> install). The install itself
// is the Installer's (install/installer.cpp).
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <stdexcept>

#include "log/logger.h"
#include "config/seen_statements.h"
#include "update/install/installer.h"
#include "update/protocol/update_offer.h"
#include "update/update_manager.h"

namespace tavrin {

// Questions go through service_, which shares the HTTP client and keeps its own data under the
// configuration's data folder. The installed state is read through installation_.
UpdateManager::UpdateManager(const HttpClient* http, const ConfigManager& config)
    : http_(http), service_(http, config.dataDir()), config_manager_(config), installation_(config) {}

// A failed load still returns loaded.config. The log line is written only when announce is
// non-null and the load succeeded.
LauncherConfig UpdateManager::currentConfig(const char* announce, const char* event) const {
  ConfigLoadResult loaded = config_manager_.loadConfig();
  if (announce && loaded.success)
    Logger::instance().event(LogLevel::Info, event, std::string(announce) + " Config reloaded, app_id=" + loaded.config.app_id);
  return std::move(loaded.config);
}

// Only a successful answer can raise the bar of seen statements; failed answers leave the record
// untouched.
Result<UpdateInfo> UpdateManager::checkForUpdates(const std::string& channel, const std::string& current_version,
                                                  const std::string& admin_password) {
  const LauncherConfig config = currentConfig("[UpdateManager]");
  Result<UpdateInfo> answer = service_.check(config, channel, current_version, admin_password);
  if (answer.success) rememberStatement(config, answer.value, channel);
  return answer;
}

OfferContext UpdateManager::offerContext(const LauncherConfig& config, const std::string& channel) const {
  OfferContext context;
  context.public_key_base64 = config.update_public_key;
  context.timestamp_key_base64 = config.update_timestamp_key;
  context.app_id = config.app_id;
  context.platform = config.platform;
  context.channel = channel;
  // Seconds since the Unix epoch, taken from the system clock, for the judge's time checks.
  context.now = static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // The newest statement seen is read only when a timestamp key is configured, so without one no
  // replay floor applies.
  if (!context.timestamp_key_base64.empty())
    context.newest_statement_issued = SeenStatements(config_manager_.dataDir()).newest(config.app_id, channel);
  return context;
}

// A valid statement on any reply, one that offers nothing included, raises the bar that later
// replies must reach, on the channel asked about and on every channel it names.
void UpdateManager::rememberStatement(const LauncherConfig& config, const UpdateInfo& reply, const std::string& channel) {
  // Nothing is recorded without a timestamp key, or when the reply carries no statement the key
  // vouches for.
  if (config.update_timestamp_key.empty()) return;
  const auto issued = vouchedStatementIssued(reply, offerContext(config, channel));
  if (!issued) return;
  std::vector<std::string> channels{channel};
  // The asked channel comes first. A release on that same channel adds it again, and record
  // receives the duplicate.
  for (const StatedRelease& release : reply.statement->releases) channels.push_back(release.channel);
  (void)SeenStatements(config_manager_.dataDir()).record(config.app_id, channels, *issued);
}

// No announcement here, so fetching versions writes no reload line to the log.
Result<AvailableVersions> UpdateManager::fetchAvailableVersions() { return service_.versions(currentConfig()); }

AdminCheckResult UpdateManager::verifyAdminPassword(const std::string& channel, const std::string& admin_password) {
  return service_.verifyAdminPassword(currentConfig("[UpdateManager]"), channel, admin_password);
}

std::string UpdateManager::getCurrentVersion() { return installation().version(); }

// The installed version and channel join the context only when an installed record exists, so a
// first install is judged without downgrade data.
InstallResult UpdateManager::judgeOffer(const UpdateInfo& offer, const std::string& channel) {
  const InstallationState installed = installation();
  OfferContext context = offerContext(installed.config, channel);
  if (installed.meta) {
    context.installed_version = installed.meta->version;
    context.installed_channel = installed.meta->channel;
  }
  const OfferVerdict verdict = tavrin::judgeOffer(offer, context);
  // Only an accepted offer with a vouched statement moves the bar, so a refused offer cannot raise
  // it.
  if (verdict && verdict.statement_issued) rememberStatement(installed.config, offer, channel);
  if (verdict) return {};
  Logger::instance().console(LogLevel::Error, "Update refused: " + verdict.reason);
  // The message is chosen in a fixed order: downgrade, then not current, then key refused, then
  // the generic unsigned text.
  if (verdict.error == UpdateError::Downgrade)
    return Failure{verdict.error, "The update service offered an older version (" + offer.version +
                               ") than the one installed; it was refused."};
  if (verdict.not_current)
    return Failure{verdict.error, "The update service's offer is not its current release: " + verdict.reason};
  // Said to the user too: only the launcher's configuration can put this right.
  if (verdict.key_refused) return Failure{verdict.error, "The update is not signed by the publisher: " + verdict.reason};
  return Failure{verdict.error, "The update is not signed by the publisher"};
}

std::string UpdateManager::getInstalledChannel() { return installation().channel(); }

// Steps run in order: ask, stop if nothing is newer, optional accept callback, judge, optional
// starting callback, install. run.ended is set only for NothingNewer, Declined and Installed;
// every other early return leaves it as it was and puts the reason in run.result.
UpdateRun UpdateManager::update(const UpdateRequest& request) {
  UpdateRun run;
  if (InstallResult asked = askService(request, run); !asked) {
    run.result = std::move(asked);
    return run;
  }
  if (!run.offer.update_available) {
    run.ended = UpdateRun::Ended::NothingNewer;
    return run;
  }
  run.step = UpdateRun::Step::Judging;
  // Without an accept callback every offer goes on to judging; Skip ends the run as Declined
  // without any install.
  if (request.accept) {
    const auto choice = request.accept(run.offer);
    if (!choice) {
      run.result = choice.failure();
      return run;
    }
    if (choice.value() == OfferChoice::Skip) {
      run.ended = UpdateRun::Ended::Declined;
      return run;
    }
  }
  // Judging follows acceptance, so a declined offer never updates the seen statements.
  if (InstallResult judged = judgeForInstall(request, run.offer); !judged) {
    run.result = std::move(judged);
    return run;
  }
  run.step = UpdateRun::Step::Installing;
  if (request.starting) request.starting(run.offer);
  run.result = downloadAndInstall(run.offer, request.channel, request.progress, request.cancel);
  if (run.result) run.ended = UpdateRun::Ended::Installed;
  return run;
}

// The service's answer, as an offer or as the reason there is none to be had.
InstallResult UpdateManager::askService(const UpdateRequest& request, UpdateRun& run) {
  // run.offer is filled only after a successful check, and cancellation is tested only after the
  // service has answered.
  Result<UpdateInfo> check = checkForUpdates(request.channel, request.current_version, request.admin_key);
  if (!check.success && check.failure == UpdateError::Offline)
    return Failure{check.failure, "The update service could not be reached. Check your connection."};
  if (!check.success) return Failure{check.failure, "The update service could not answer (" + check.error + ")."};
  run.offer = std::move(check.value);
  if (request.cancel && request.cancel->cancelled()) return Failure{UpdateError::Cancelled, "Update cancelled"};
  const UpdateInfo& info = run.offer;
  // An offer, or an answer with no error, counts as success; the caller then tells "nothing newer"
  // from "offer" by update_available.
  if (info.update_available || info.error.empty()) return {};
  // The service answered, but refused the question.
  if (info.error == "invalid_admin_password")
    return Failure{UpdateError::AdminKeyRefused, "The admin key was not accepted for the " + request.channel + " channel."};
  // A service error other than invalid_admin_password shows the reply's message, or the raw error
  // code when the message is empty.
  return Failure{UpdateError::ServerError,
                 "The update service refused the request: " + (info.message.empty() ? info.error : info.message)};
}

// The offer passes the publisher's checks, and nothing runs from the files it would replace
// (said before the download rather than after it).
InstallResult UpdateManager::judgeForInstall(const UpdateRequest& request, const UpdateInfo& offer) {
  if (InstallResult judged = judgeOffer(offer, request.channel); !judged) return judged;
  // The running-application callback is optional; it returns the name of a program that blocks the
  // update, and nullopt when none does.
  if (running_application_) {
    if (const auto running = running_application_())
      return Failure{UpdateError::ApplicationRunning, "Close " + *running + " to update."};
  }
  return {};
}

InstallResult UpdateManager::downloadAndInstall(const UpdateInfo& info, const std::string& channel,
                                                UpdateProgressHandler progress, const CancelToken* cancel) {
  // A configuration that cannot be read counts as its defaults, as everywhere else.
  const LauncherConfig config = currentConfig("[UpdateManager::downloadAndInstall]", "install.config");
  // The request carries this fresh configuration together with the folders derived from it, and
  // the size and time limits held in limits_.
  InstallRequest request;
  request.offer = info;
  request.channel = channel;
  request.config = config;
  request.app_dir = config_manager_.getAppDirectory(config);
  request.record_path = config_manager_.getInstalledMetaPath(config);
  request.limits = limits_;
  // The same running-application callback goes to the Installer, so it can check again later in
  // the install.
  return Installer(http_, std::move(request), std::move(progress), cancel, running_application_).run();
}

void UpdateManager::recoverInterruptedInstall() {
  try {
    // A failed recovery is logged and swallowed, so start-up carries on and is never stopped by
    // it.
    Installer::recoverInterrupted(installation().app_dir);
  } catch (const std::exception& e) {
    Logger::instance().error(std::string("Failed to recover interrupted install: ") + e.what());
  }
}

}  // namespace tavrin
