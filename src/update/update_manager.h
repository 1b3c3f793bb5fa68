#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config_manager.h"
#include "config/installation.h"
#include "net/http_client.h"
#include "net/progress.h"
#include "update/update_progress.h"
#include "update/build_manifest.h"
#include "update/installation_check.h"
#include "update/installed_manifest.h"
#include "update/update_service_client.h"
#include "update/update_types.h"

namespace tavrin {

struct OfferContext;

// The update service's questions (through its client) and the download-and-install pipeline. Safe to use from the
// update worker and the UI thread at once: the configuration copy is guarded by a short lock,
// so a page query never waits for a running download. One install at a time per installation
// directory is enforced by a lock file, also across processes.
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

  InstallResult downloadAndInstall(const UpdateInfo& info, const std::string& channel, UpdateProgressHandler progress,
                                   const CancelToken* cancel = nullptr);

  // What a check of the installed files found (installation_verify.cpp).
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
  [[nodiscard]] std::size_t moveExtractedItems(const std::filesystem::path& source, const std::filesystem::path& target);
  static void cleanDirectory(const std::filesystem::path& path);

  // Writes "app_update.json" beside the executable, describing the installation made with
  // `config`; false when it could not be written.
  [[nodiscard]] static bool writeAppUpdateFile(const std::filesystem::path& executable, const LauncherConfig& config);

  void setExtractionLimits(ExtractionLimits limits) { limits_ = limits; }

  // Answers the name of the managed application when it runs from the installation: its files
  // are then not replaced under it. Set once, before any install.
  using RunningApplication = std::function<std::optional<std::string>()>;
  void setRunningApplicationCheck(RunningApplication check) { running_application_ = std::move(check); }

 private:
  LauncherConfig reloadConfig(bool announce, const char* tracePrefix);
  LauncherConfig configCopy();
  // The installation as the configuration, reloaded (or the last one read), leads to it.
  InstallationState installation();
  // What an offer on `channel` is judged against (update_offer.h), now.
  OfferContext offerContext(const LauncherConfig& config, const std::string& channel) const;
  void rememberStatement(const LauncherConfig& config, const UpdateInfo& reply, const std::string& channel);

  const HttpClient* http_;
  UpdateServiceClient service_;
  const ConfigManager& config_manager_;
  Installation installation_;
  std::mutex config_lock_;
  LauncherConfig config_;
  ExtractionLimits limits_;

  RunningApplication running_application_;

  // The offered build's manifest, fetched, held against the offer and parsed.
  struct OfferedManifest {
    std::string text;
    BuildManifest manifest;
  };
  std::optional<OfferedManifest> fetchManifest(const UpdateInfo& info, const std::filesystem::path& tempDir);

  // Builds the offered build in `extractDir` from the installed files that did not change and
  // the changed ones fetched as ranges of the archive (delta_install.cpp).
  // Fails as Cancelled, or as Other when the whole build is to be downloaded instead (the
  // message says why).
  struct DeltaAssembly {
    int64_t transferred = 0;  // bytes fetched
    VerifiedStamps stamps;    // of every file, as proven
  };
  using DeltaOutcome = Outcome<DeltaAssembly, UpdateError>;
  DeltaOutcome assembleFromDelta(const UpdateInfo& info, const BuildManifest& next, const InstalledManifest& installed,
                                 const std::filesystem::path& appDir, const std::filesystem::path& tempDir,
                                 const std::filesystem::path& extractDir, const TransferProgress& progress,
                                 const CancelToken* cancel);

  InstallResult fetchAndUnpack(const UpdateInfo& info, const BuildManifest& next,
                             const std::vector<const ManifestEntry*>& entries, const std::filesystem::path& tempDir,
                             const std::filesystem::path& target, const TransferProgress& progress,
                               const CancelToken* cancel, DeltaAssembly& assembly);
  enum class TakenFile { Taken, Changed };
  Outcome<TakenFile, UpdateError> takeInstalledFile(const ManifestEntry& entry, const std::filesystem::path& appDir,
                                                    const std::string& from, const InstalledManifest& installed,
                                                    const std::filesystem::path& target, VerifiedStamps& stamps);

  // Install pipeline stages (install_pipeline.cpp).
  InstallResult installBuild(const UpdateInfo& info, const std::string& channel, const UpdateProgressHandler& progress,
                             const CancelToken* cancel);
  struct Workspace;
  struct StagedBuild;
  InstallResult stageFromDelta(const UpdateInfo& info, const OfferedManifest& manifest, const Workspace& work,
                               const UpdateProgressHandler& progress, const CancelToken* cancel, StagedBuild& staged);
  InstallResult stageWholeBuild(const UpdateInfo& info, const LauncherConfig& config, const OfferedManifest* manifest,
                                const Workspace& work, const ResumePoint& resume, const UpdateProgressHandler& progress,
                                const CancelToken* cancel, StagedBuild& staged);
  InstallResult unpackDownloaded(const OfferedManifest* manifest, const Workspace& work, const CancelToken* cancel,
                                 StagedBuild& staged);
  InstallResult placeBuild(const UpdateInfo& info, const std::string& channel, const LauncherConfig& config,
                           const Workspace& work, const OfferedManifest* manifest, StagedBuild& staged);
  static InstallResult makeDurable(const Workspace& work);
  InstallResult recordInstallation(const UpdateInfo& info, const std::string& channel, const LauncherConfig& config,
                                   const std::filesystem::path& executable, const std::filesystem::path& appDir);
};

}  // namespace tavrin
