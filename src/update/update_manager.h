#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config_manager.h"
#include "config/installation.h"
#include "net/http_client.h"
#include "net/progress.h"
#include "update/update_progress.h"
#include "update/protocol/build_manifest.h"
#include "update/install/installation_check.h"
#include "update/install/archive_extraction.h"
#include "update/install/installed_manifest.h"
#include "update/protocol/update_service_client.h"
#include "update/update_types.h"

namespace tavrin {

struct OfferContext;

// What the caller of an update run says of an offered build, before it is judged.
enum class OfferChoice { Install, Skip };

// One update run: ask the update service, judge its offer, install it. The same run serves the
// application's update, its repair and the launcher's own update; each says through `accept`
// what it wants of an offer.
struct UpdateRequest {
  std::string channel;
  std::string current_version;  // the service offers what is newer than this
  std::string admin_key;
  // The caller's say on an offered build: Install, Skip (the run ends Declined), or a failure
  // that ends the run. Without it every offer is installed.
  std::function<Outcome<OfferChoice, UpdateError>(const UpdateInfo&)> accept;
  // The offer passed every check and its install starts.
  std::function<void(const UpdateInfo&)> starting;
  UpdateProgressHandler progress;
  const CancelToken* cancel = nullptr;
};

struct UpdateRun {
  // Where the run ended: its last step, and (when it failed there) why.
  enum class Step { Asking, Judging, Installing };
  enum class Ended { Failed, NothingNewer, Declined, Installed };
  Step step = Step::Asking;
  Ended ended = Ended::Failed;
  UpdateInfo offer;      // the service's reply, once it answered
  InstallResult result;  // the failure when `ended` is Failed
};

// The interface's facade over the update: the service's questions (through its client), the
// judging of offers, and installs (through the Installer, given values). It keeps no copy of
// the configuration: every question reads it afresh. Safe to use from the update worker and
// the UI thread at once; one install at a time per installation directory is enforced by a
// lock file, also across processes.
class UpdateManager {
 public:
  UpdateManager(const HttpClient* http, const ConfigManager& config);

  Result<UpdateInfo> checkForUpdates(const std::string& channel, const std::string& current_version,
                                     const std::string& admin_password);
  Result<AvailableVersions> fetchAvailableVersions();
  AdminCheckResult verifyAdminPassword(const std::string& channel, const std::string& admin_password);
  std::string getCurrentVersion();
  std::string getInstalledChannel();
  // Whether an offer may be installed: its signature when a publisher key is configured, the
  // service's fresh statement naming it when a timestamp key is, and no step back from the
  // installed version of the same channel.
  [[nodiscard]] InstallResult judgeOffer(const UpdateInfo& offer, const std::string& channel);

  // Ask -> judge -> install, once.
  UpdateRun update(const UpdateRequest& request);

  // Installs an offer already judged, into the configured application's folder.
  InstallResult downloadAndInstall(const UpdateInfo& info, const std::string& channel, UpdateProgressHandler progress,
                                   const CancelToken* cancel = nullptr);

  // What a check of the installed files found (update_manager_verify.cpp).
  struct VerifiedInstallation {
    std::string version;  // installed
    std::string channel;  // the installed build's
    InstallationCheck check;
  };
  // Fails as NothingInstalled, NoManifest, Busy, Cancelled or Other, with a sentence for the user.
  using VerifyOutcome = Outcome<VerifiedInstallation, UpdateError>;
  // Hashes every installed file against the installed build's manifest, under the installation's
  // lock, and keeps the result in the manifest's stamps: a file found damaged is fetched by the
  // next update (or repair) even where its stamp did not move.
  VerifyOutcome verifyInstallation(const TransferProgress& progress, const CancelToken* cancel);

  // Finishes or rolls back an install that a killed launcher left half done. Called at start.
  void recoverInterruptedInstall();

  // Archive extraction and placement.
  [[nodiscard]] bool extractZip(const std::filesystem::path& archive, const std::filesystem::path& destination);
  [[nodiscard]] static std::size_t moveExtractedItems(const std::filesystem::path& source,
                                                      const std::filesystem::path& target) {
    return tavrin::moveExtractedItems(source, target);
  }
  static void cleanDirectory(const std::filesystem::path& path) { tavrin::cleanDirectory(path); }

  void setExtractionLimits(ExtractionLimits limits) { limits_ = limits; }

  // Answers the name of the managed application when it runs from the installation: its files
  // are then not replaced under it. Set once, before any install.
  using RunningApplication = std::function<std::optional<std::string>()>;
  void setRunningApplicationCheck(RunningApplication check) { running_application_ = std::move(check); }

 private:
  // The configuration as it is on disk now (its defaults when there is none or it is unreadable);
  // with `announce`, the reload is said as the named `event`.
  LauncherConfig currentConfig(const char* announce = nullptr, const char* event = "config.reloaded") const;
  InstallationState installation() const { return installation_.current(); }
  // What an offer on `channel` is judged against (update_offer.h), now.
  OfferContext offerContext(const LauncherConfig& config, const std::string& channel) const;
  void rememberStatement(const LauncherConfig& config, const UpdateInfo& reply, const std::string& channel);
  // The steps of update().
  InstallResult askService(const UpdateRequest& request, UpdateRun& run);
  InstallResult judgeForInstall(const UpdateRequest& request, const UpdateInfo& offer);

  const HttpClient* http_;
  UpdateServiceClient service_;
  const ConfigManager& config_manager_;
  Installation installation_;
  ExtractionLimits limits_;
  RunningApplication running_application_;
};

}  // namespace tavrin
