#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config_manager.h"
#include "net/http_client.h"
#include "net/progress.h"
#include "update/update_progress.h"
#include "update/build_manifest.h"
#include "update/installation_check.h"
#include "update/installed_manifest.h"

namespace tavrin {

// Why an update did not happen, in the terms the page explains to the user.
enum class UpdateError {
  None,
  Offline,           // the update service or the build could not be reached
  ServerError,       // the service answered with an error, or with something unreadable
  AdminKeyRefused,   // the channel needs an admin key and the service did not accept this one
  ChecksumMismatch,  // the download is not the build the service described
  DiskFull,
  DamagedBuild,      // the archive could not be unpacked, or holds no program to start
  Busy,              // another update of the same installation is running
  Cancelled,
  NothingInstalled,  // nothing is installed and nothing is offered
  Unsigned,          // a publisher key is configured and the offer's signature is missing or wrong
  Downgrade,         // a signed setup was offered a version older than the installed one
  ApplicationRunning,  // the application runs from the files an update would replace
  NoManifest,        // the installed build has no manifest, so its files cannot be checked
  Other,
};

template <typename T>
struct [[nodiscard]] Result {
  bool success = false;
  T value{};
  std::string error;
  UpdateError failure = UpdateError::None;  // set when success is false
};

// The outcome of one install: true when the new build is in place and recorded.
struct [[nodiscard]] InstallResult {
  UpdateError error = UpdateError::None;
  std::string message;  // a sentence for the user; empty on success
  explicit operator bool() const { return error == UpdateError::None; }
};

struct UpdateInfo {
  bool update_available = false;
  std::string version;
  std::string url;
  int64_t size = 0;
  std::string sha256;
  std::string error;
  std::string message;
  // What the publisher signs (optional members of the reply).
  std::string signed_url;  // the url exactly as the reply states it
  std::string manifest_sha256;
  std::string manifest_url;  // of the build's manifest (what each file is and where it lies in the archive)
  std::string expires;
  std::string signature;
};

struct AvailableVersions {
  bool stable_available = false;
  std::string stable_version;
  bool stable_requires_admin_password = false;
  bool beta_available = false;
  std::string beta_version;
  bool beta_requires_admin_password = false;
};

struct AdminCheckResult {
  bool valid = false;
  std::string message;
};

// Limits that protect extraction from archives that would fill the disk.
struct ExtractionLimits {
  uint64_t max_entries = 200000;
  uint64_t max_total_bytes = 64ull << 30;  // uncompressed
};

// The update service client and the download-and-install pipeline. Safe to use from the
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
  // Whether an offer may be installed: its signature when a publisher key is configured, and
  // no step back from the installed version of the same channel.
  [[nodiscard]] InstallResult judgeOffer(const UpdateInfo& offer, const std::string& channel);

  InstallResult downloadAndInstall(const UpdateInfo& info, const std::string& channel, UpdateProgressHandler progress,
                                   const CancelToken* cancel = nullptr);

  // What a check of the installed files found (installation_verify.cpp).
  struct VerifyOutcome {
    UpdateError error = UpdateError::None;  // NothingInstalled, NoManifest, Busy, Cancelled or Other
    std::string message;                    // a sentence for the user when the check did not run through
    std::string version;                    // installed
    std::string channel;                    // the installed build's
    InstallationCheck check;
  };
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

  const HttpClient* http_;
  const ConfigManager& config_manager_;
  std::mutex config_lock_;
  LauncherConfig config_;
  ExtractionLimits limits_;

  // Set by downloadAndInstall for the length of one install so extraction stops on close too.
  const CancelToken* extract_cancel_ = nullptr;

  RunningApplication running_application_;

  // The offered build's manifest, fetched, held against the offer and parsed.
  struct OfferedManifest {
    std::string text;
    BuildManifest manifest;
  };
  std::optional<OfferedManifest> fetchManifest(const UpdateInfo& info, const std::filesystem::path& tempDir);

  // Builds the offered build in `extractDir` from the installed files that did not change and
  // the changed ones fetched as ranges of the archive (delta_install.cpp).
  struct DeltaOutcome {
    bool assembled = false;
    bool cancelled = false;
    std::string why_not;      // when not assembled: why the whole build is downloaded instead
    int64_t transferred = 0;  // bytes fetched
    VerifiedStamps stamps;    // of every file, as proven
  };
  DeltaOutcome assembleFromDelta(const UpdateInfo& info, const BuildManifest& next, const InstalledManifest& installed,
                                 const std::filesystem::path& appDir, const std::filesystem::path& tempDir,
                                 const std::filesystem::path& extractDir, const TransferProgress& progress,
                                 const CancelToken* cancel);

  std::string fetchAndUnpack(const UpdateInfo& info, const BuildManifest& next,
                             const std::vector<const ManifestEntry*>& entries, const std::filesystem::path& tempDir,
                             const std::filesystem::path& target, const TransferProgress& progress,
                             const CancelToken* cancel, DeltaOutcome& outcome);
  enum class TakenFile { Taken, Changed, Failed };
  TakenFile takeInstalledFile(const ManifestEntry& entry, const std::filesystem::path& appDir, const std::string& from,
                              const InstalledManifest& installed, const std::filesystem::path& target,
                              VerifiedStamps& stamps, std::string& error);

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
