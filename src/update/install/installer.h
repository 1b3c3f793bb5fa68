#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config_manager.h"
#include "net/http_client.h"
#include "update/install/installed_manifest.h"
#include "update/install/resume_record.h"
#include "update/protocol/build_manifest.h"
#include "update/update_progress.h"
#include "update/update_types.h"

namespace tavrin {

// Everything one install needs, as values: nothing is read from or written to a configuration
// file while it runs.
struct InstallRequest {
  UpdateInfo offer;    // already judged: signature, freshness, no step back
  std::string channel;  // recorded with the build
  // The application's id, platform, executable names and digest rule. Only read.
  LauncherConfig config;
  std::filesystem::path app_dir;      // the installation folder, replaced by the build
  std::filesystem::path record_path;  // its installed.json, written once the build is in place
  ExtractionLimits limits;
};

// One install of one build into one folder: every source of the build's files (the installed
// build, the archive's ranges, the whole download) goes through the same stages: fetch and
// prove, unpack into a staging folder, make durable, swap in, record. Used once, by one thread.
class Installer {
 public:
  // Answers the name of the managed application when it runs from the installation: its files
  // are then not replaced under it.
  using RunningApplication = std::function<std::optional<std::string>()>;

  Installer(const HttpClient* http, InstallRequest request, UpdateProgressHandler progress, const CancelToken* cancel,
            RunningApplication running = {});
  // `offer_` refers into `request_`.
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  // The build installed and recorded; or why not, the previous build left in place.
  [[nodiscard]] InstallResult run();

  // Finishes or rolls back an install that a killed launcher left half done in `appDir`.
  static void recoverInterrupted(const std::filesystem::path& appDir);

  // Writes "app_update.json" beside the executable, describing the installation made with
  // `config`; false when it could not be written.
  [[nodiscard]] static bool writeAppUpdateFile(const std::filesystem::path& executable, const LauncherConfig& config);

  // Where what an earlier run left lets this download go on.
  struct KeptDownload {
    int64_t file_bytes = 0;  // the partial file's length
    ResumeRecord record;
  };
  // Where each file of the offered build comes from.
  struct SourcePlan;

 private:
  // The offered build's manifest, fetched, held against the offer and parsed.
  struct OfferedManifest {
    std::string text;
    BuildManifest manifest;
  };
  // The folders of this install, beside the installation so that moves stay on one file system.
  struct Workspace {
    std::filesystem::path app_dir;
    std::filesystem::path temp_dir;     // the download, its resume record and the manifest
    std::filesystem::path extract_dir;  // the new build, assembled before it is swapped in
    std::string file_name;
    std::filesystem::path download_path;
    bool zipped = false;
  };

  InstallResult installBuild();
  void prepareWorkspace();
  InstallResult stageBuild(const std::optional<KeptDownload>& kept, bool earlierStaging);

  // Stages of the whole download (installer.cpp).
  InstallResult stageWholeBuild(const ResumePoint& resume);
  [[nodiscard]] bool checkWholeDownload(const DownloadResult& download);
  InstallResult unpackWhole(const ExtractionResult& streamed);
  InstallResult unpackDownloaded();

  // Stages of putting the build in place.
  InstallResult placeBuild();
  InstallResult swapIn(const std::filesystem::path& executable);
  InstallResult makeDurable();
  InstallResult recordInstallation(const std::filesystem::path& executable);

  // The build from its manifest: staged earlier, taken from the installation, or fetched as
  // proven ranges (installer_sources.cpp).
  bool stagingOfThisBuild() const;
  void keepOnlyStagingRecord();
  int64_t prepareStaging(bool earlierRun);
  SourcePlan planSources(const InstalledManifest* installed) const;
  InstallResult assembleFromChunks(const SourcePlan& plan, std::vector<const ManifestEntry*>& changed);
  InstallResult stageFromManifest(bool earlierRun);
  void logSources(const SourcePlan& plan, std::size_t changed, bool onInstalledBuild) const;
  InstallResult takeFromInstallation(const SourcePlan& plan, const InstalledManifest& installed,
                                     std::vector<const ManifestEntry*>& changed);
  InstallResult fetchEntries(const std::vector<const ManifestEntry*>& entries);
  InstallResult wholeDownloadInstead(const std::string& why);
  enum class TakenFile { Taken, Changed };
  Outcome<TakenFile, UpdateError> takeInstalledFile(const ManifestEntry& entry, const std::string& from,
                                                    const InstalledManifest& installed);
  std::optional<OfferedManifest> fetchManifest();

  TransferProgress downloadProgress() const;
  void report(UpdateStage stage) const;
  bool cancelled() const { return cancel_ && cancel_->cancelled(); }

  const HttpClient* http_;
  const InstallRequest request_;
  const UpdateInfo& offer_;
  UpdateProgressHandler progress_;
  const CancelToken* cancel_;
  RunningApplication running_application_;

  Workspace work_;
  std::filesystem::path staging_;  // the staging folder, resolved once it is made
  std::optional<OfferedManifest> manifest_;
  bool staged_ = false;    // the build is ready in the staging folder
  VerifiedStamps stamps_;  // with a manifest: every file of the staged build, proven
  int64_t transferred_ = 0;  // bytes fetched for this build
  int64_t chunked_fetched_ = 0;  // files rebuilt from chunks of which some were fetched
  bool whole_download_ = false;  // the ranges could not be used: the whole archive is downloaded
};

}  // namespace tavrin
