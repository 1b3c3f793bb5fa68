// The download-and-install pipeline: fetch a build, check it, unpack it, swap it into the
// installation directory, find the executable and record the installation.
#include <algorithm>
#include <chrono>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "config/json_store.h"
#include "config/paths.h"
#include "log/logger.h"
#include "log/trace.h"
#include "platform/atomic_file.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "update/archive_extraction.h"
#include "update/executable_search.h"
#include "update/growing_file.h"
#include "update/resume_record.h"
#include "update/install_transaction.h"
#include "update/installed_manifest.h"
#include "update/update_manager.h"
#include "platform/utf8_path.h"

namespace tavrin {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTrace = "[UpdateManager::downloadAndInstall]";

fs::path sibling(const fs::path& dir, const char* suffix) { return fs::path(dir.native() + fs::path(suffix).native()); }


// A working folder made fresh for this install and readable by us alone, so nobody can plant
// a link inside it that would redirect the download or the extraction.
void createPrivateDirectory(const fs::path& dir) {
  UpdateManager::cleanDirectory(dir);
  if (!fs::create_directory(dir)) throw std::runtime_error("Working directory appeared while creating it: " + platform::utf8Of(dir));
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
}

void fail(const std::string& message) {
  Logger::instance().error(message);
  trace(message);
}

// Logs what went wrong in the developer's terms and answers the user's sentence.
InstallResult failed(UpdateError error, const std::string& logLine, std::string userMessage) {
  fail(logLine);
  return Failure{error, std::move(userMessage)};
}

// A failure to write where the disk has (almost) nothing left is a full disk, whatever the
// layer that met it called it.
bool diskNearlyFull(const fs::path& near) {
  std::error_code ec;
  const auto space = fs::space(near, ec);
  return !ec && space.available < (4u << 20);
}

InstallResult downloadFailure(const DownloadResult& download, const fs::path& near) {
  const std::string line = "Failed to download update: " + download.error;
  switch (download.failure) {
    case NetError::Unreachable:
    case NetError::Timeout:
      return failed(UpdateError::Offline, line, "The update could not be downloaded: the connection was lost.");
    case NetError::Tls:
      return failed(UpdateError::ServerError, line, "The download server's certificate is not trusted.");
    case NetError::HttpStatus:
      return failed(UpdateError::ServerError, line, "The download server answered with an error (" + download.error + ").");
    case NetError::NoSpace:
      return failed(UpdateError::DiskFull, line, "There is not enough disk space to download the update.");
    case NetError::Cancelled: return failed(UpdateError::Cancelled, line, "The update was cancelled.");
    case NetError::Mismatch:
    case NetError::TooLarge:
      return failed(UpdateError::ChecksumMismatch, line, "The downloaded update is damaged (it is not the offered build).");
    case NetError::Storage:
      if (diskNearlyFull(near))
        return failed(UpdateError::DiskFull, line, "There is not enough disk space to download the update.");
      return failed(UpdateError::Other, line, "The update could not be saved: " + download.error);
    default: return failed(UpdateError::Other, line, "The update could not be downloaded: " + download.error);
  }
}

// Where what an earlier run left lets this download go on.
struct KeptDownload {
  int64_t file_bytes = 0;  // the partial file's length
  ResumeRecord record;
};

// Keeps the working folder when it holds a partial download of this very build that can go on
// (its record names the same file, digest and size, and the file is no longer than the build);
// otherwise makes it afresh.
std::optional<KeptDownload> prepareWorkingFolder(const fs::path& tempDir, const UpdateInfo& info, const std::string& fileName) {
  std::error_code ec;
  if (fs::symlink_status(tempDir, ec).type() == fs::file_type::directory && !info.sha256.empty()) {
    const auto record = ResumeRecord::load(tempDir);
    const fs::path partial = tempDir / (fileName + ".tmp");
    if (record && record->url == info.url && sameDigest(record->sha256, info.sha256) && record->size == info.size &&
        record->file == fileName && !record->validator.empty() &&
        fs::symlink_status(partial, ec).type() == fs::file_type::regular) {
      const auto bytes = static_cast<int64_t>(fs::file_size(partial, ec));
      if (!ec && bytes > 0 && (info.size <= 0 || bytes < info.size)) {
        // Nothing else in the folder is of use; the partial file and its record stay.
        for (const auto& entry : fs::directory_iterator(tempDir)) {
          const auto name = entry.path().filename();
          if (name != partial.filename() && name != ResumeRecord::kFileName) fs::remove_all(entry.path());
        }
        return KeptDownload{bytes, *record};
      }
    }
  }
  createPrivateDirectory(tempDir);
  return std::nullopt;
}

// Where the download goes on from. With the build's pieces, every whole piece of the file that
// proves itself is kept; without, only the bytes the stopped run flushed and counted (a crash
// can leave the end of a file as zeros that its length does not betray).
ResumePoint resumePointOf(const std::optional<KeptDownload>& kept, bool withPieces) {
  if (!kept) return {};
  const int64_t bytes = withPieces ? kept->file_bytes : std::min(kept->file_bytes, kept->record.kept);
  if (bytes <= 0) return {};
  return {bytes, kept->record.validator};
}

// Unpacks a ZIP on a thread of its own while the download writes it, reading only bytes
// already proven against the manifest's pieces, and producing exactly the manifest's tree.
class StreamedUnpacking {
 public:
  StreamedUnpacking(const fs::path& growingFile, fs::path destination, ExtractionLimits limits, const CancelToken* cancel,
                    const BuildManifest& manifest, VerifiedStamps& stamps)
      : file_(growingFile), destination_(std::move(destination)), expected_(ExpectedEntries::all(manifest, true)) {
    worker_ = std::thread([this, limits, cancel, &stamps] {
      failure_ = extractZipStream([this](void* buffer, int64_t length) { return file_.read(buffer, length); },
                                  destination_, limits, cancel, expected_, &stamps);
      // Whatever stopped the reading, the writer need not wait for it.
      file_.abandon();
    });
  }
  ~StreamedUnpacking() {
    file_.abandon();
    if (worker_.joinable()) worker_.join();
  }
  StreamedUnpacking(const StreamedUnpacking&) = delete;
  StreamedUnpacking& operator=(const StreamedUnpacking&) = delete;

  void grew(int64_t bytes, bool restarted) { file_.grew(bytes, restarted); }
  void complete(int64_t bytes) { file_.complete(bytes); }
  void abandon() { file_.abandon(); }

  // Waits for the unpacking: success when the destination holds the build.
  ExtractionResult finish() {
    if (worker_.joinable()) worker_.join();
    return failure_;
  }

 private:
  GrowingFile file_;
  fs::path destination_;
  ExpectedEntries expected_;
  ExtractionResult failure_;
  std::thread worker_;
};

TransferProgress downloadProgress(const UpdateProgressHandler& progress) {
  if (!progress) return {};
  return [&progress](int64_t received, int64_t total, int64_t bytesPerSecond) {
    if (total > 0) progress({UpdateStage::Downloading, received, total, bytesPerSecond});
  };
}

// A milestone of the pipeline: in the log, and on the console trace that tests stop a run at.
void step(const std::string& line) {
  Logger::instance().debug(line);
  trace(line);
}

void report(const UpdateProgressHandler& progress, UpdateStage stage) {
  if (progress) progress({stage});
}

// A download that stopped keeps what it flushed: the next run may count on these bytes.
void keepForResume(const DownloadResult& download, ResumeRecord& record, const fs::path& tempDir) {
  if (download.kept_bytes <= 0) return;
  record.kept = download.kept_bytes;
  if (!record.validator.empty()) (void)record.save(tempDir);
  Logger::instance().info("Kept " + std::to_string(download.kept_bytes) + " downloaded bytes to resume from");
}

// With a manifest every piece was proven on the way, and the manifest itself was held against
// the offered digest: the file is the build. Without one, the whole file is held against the
// offer's digest before anything reads it.
InstallResult checkWholeDownload(const UpdateInfo& info, const LauncherConfig& config, bool piecesProven,
                                 const DownloadResult& download, const fs::path& tempDir,
                                 const UpdateProgressHandler& progress) {
  const bool checkDigest = digestRequired(config) && !info.sha256.empty();
  if (piecesProven || checkDigest) report(progress, UpdateStage::Verifying);
  if (!piecesProven && checkDigest && !sameDigest(download.sha256, info.sha256)) {
    // Whatever was kept is not this build: nothing of it is used again.
    ResumeRecord::remove(tempDir);
    UpdateManager::cleanDirectory(tempDir);
    return failed(UpdateError::ChecksumMismatch, "Checksum mismatch: expected " + info.sha256 + ", got " + download.sha256,
                  "The downloaded update is damaged (its checksum does not match).");
  }
  step(piecesProven ? "Checksum OK (every piece)" : "Checksum OK");
  return {};
}

class AppDirLock {
 public:
  // Taken beside the installation directory: the directory itself is renamed during an
  // install, so a lock inside it would not stay in one place.
  explicit AppDirLock(const fs::path& appDir) : path_(sibling(appDir, ".lock")) {}
  [[nodiscard]] bool acquire() {
    if (lock_.tryLock(platform::utf8Of(path_))) return true;
    if (lock_.busy())
      fail("Another update is already running for this installation: " + platform::utf8Of(path_.parent_path()));
    else
      fail("Cannot lock the installation directory: " + lock_.error());
    return false;
  }

 private:
  fs::path path_;
  platform::FileLock lock_;
};

// The application id names one folder under the install root, which this pipeline empties
// and replaces: an id that is not a single plain name would point it at other folders.
fs::path installationDirectory(const InstallationState& installation) {
  const std::string& id = installation.config.app_id;
  if (id.empty() || id == "." || id == ".." || id.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    throw std::runtime_error("Invalid application id: \"" + id + "\"");
  const fs::path& appDir = installation.app_dir;
  if (appDir.empty() || !appDir.has_filename()) throw std::runtime_error("No installation directory configured");
  return appDir;
}

const InstallResult kCancelled{Failure{UpdateError::Cancelled, "The update was cancelled."}};

}  // namespace

// The folders of one install, beside the installation so that moves between them stay on one
// file system.
struct UpdateManager::Workspace {
  fs::path app_dir;
  fs::path temp_dir;     // the download, its resume record and the manifest
  fs::path extract_dir;  // the new build, assembled before it is swapped in
  std::string file_name;
  fs::path download_path;
  bool zipped = false;
};

// What the pipeline has made ready to put in place.
struct UpdateManager::StagedBuild {
  bool ready = false;
  VerifiedStamps stamps;  // with a manifest: every file of the build, proven
};

InstallResult UpdateManager::downloadAndInstall(const UpdateInfo& info, const std::string& channel,
                                                UpdateProgressHandler progress, const CancelToken* cancel) {
  try {
    return installBuild(info, channel, progress, cancel);
  } catch (const fs::filesystem_error& e) {
    const bool full = e.code() == std::errc::no_space_on_device;
    return failed(full ? UpdateError::DiskFull : UpdateError::Other, std::string("Update error: ") + e.what(),
                  full ? "There is not enough disk space to install the update."
                       : std::string("The update could not be installed: ") + e.code().message());
  } catch (const std::exception& e) {
    return failed(UpdateError::Other, std::string("Update error: ") + e.what(),
                  std::string("The update could not be installed: ") + e.what());
  } catch (...) {
    return failed(UpdateError::Other, "Update error: unknown exception", "The update could not be installed.");
  }
}

InstallResult UpdateManager::installBuild(const UpdateInfo& info, const std::string& channel, const UpdateProgressHandler& progress,
                                          const CancelToken* cancel) {
  // Our own copy: the shared one is only touched under its short lock, never while we work.
  const InstallationState installation = installation_.of(reloadConfig(true, kTrace));
  const LauncherConfig& config = installation.config;
  report(progress, UpdateStage::Checking);
  Workspace work;
  work.app_dir = installationDirectory(installation);
  step(std::string(kTrace) + " Installing to: " + quoted(work.app_dir));
  fs::create_directories(work.app_dir.parent_path());

  AppDirLock lock(work.app_dir);
  if (!lock.acquire()) return Failure{UpdateError::Busy, "Another update of this application is already running."};
  // A killed launcher may have left a half-done swap here; settle it before starting over.
  if (!InstallTransaction::recover(work.app_dir))
    return Failure{UpdateError::Other, "An interrupted earlier update could not be settled; see the log."};

  work.temp_dir = sibling(work.app_dir, ".tmp");
  work.extract_dir = sibling(work.temp_dir, "_unpack");
  work.file_name = downloadFileName(info.url, config.app_id, info.version);
  work.download_path = work.temp_dir / work.file_name;
  work.zipped = work.download_path.extension() == ".zip";
  const std::optional<KeptDownload> kept = prepareWorkingFolder(work.temp_dir, info, work.file_name);
  // What a failed or killed run unpacked goes before the download starts: on a full disk it
  // would otherwise keep every later download from fitting.
  cleanDirectory(work.extract_dir);

  // The offered build's manifest proves every byte before it is unpacked, and lets this
  // update fetch only what changed. Without one the whole build is downloaded and checked
  // before anything reads it.
  std::optional<OfferedManifest> manifest;
  if (work.zipped && !info.sha256.empty() && !info.manifest_url.empty() && !info.manifest_sha256.empty())
    manifest = fetchManifest(info, work.temp_dir);

  StagedBuild staged;
  if (manifest && !kept) {
    if (InstallResult delta = stageFromDelta(info, *manifest, work, progress, cancel, staged); !delta) return delta;
  }
  if (!staged.ready) {
    const ResumePoint resume = resumePointOf(kept, manifest.has_value());
    if (resume.bytes > 0)
      Logger::instance().info("Resuming the download of " + info.version + " after " + std::to_string(resume.bytes) + " bytes");
    if (InstallResult whole =
            stageWholeBuild(info, config, manifest ? &*manifest : nullptr, work, resume, progress, cancel, staged);
        !whole)
      return whole;
  }
  if (cancel && cancel->cancelled()) return kCancelled;
  report(progress, work.zipped ? UpdateStage::Applying : UpdateStage::Installing);
  if (InstallResult placed = placeBuild(info, channel, config, work, manifest ? &*manifest : nullptr, staged); !placed)
    return placed;
  report(progress, UpdateStage::Finishing);
  report(progress, UpdateStage::Complete);
  return {};
}

// Assembles the offered build from the installed files that did not change and the fetched
// changes, when the installed build has a manifest; `staged` stays not ready when the whole
// build is to be downloaded instead.
InstallResult UpdateManager::stageFromDelta(const UpdateInfo& info, const OfferedManifest& manifest, const Workspace& work,
                                            const UpdateProgressHandler& progress, const CancelToken* cancel,
                                            StagedBuild& staged) {
  const auto installed = InstalledManifest::load(work.app_dir);
  if (!installed) {
    Logger::instance().info("Downloading the whole build: no manifest of the installed build");
    return {};
  }
  createPrivateDirectory(work.extract_dir);
  step("Fetching what changed since the installed build...");
  DeltaOutcome delta = assembleFromDelta(info, manifest.manifest, *installed, work.app_dir, work.temp_dir,
                                         work.extract_dir, downloadProgress(progress), cancel);
  if ((!delta && delta.error() == UpdateError::Cancelled) || (cancel && cancel->cancelled())) return kCancelled;
  if (!delta) {
    Logger::instance().info("Downloading the whole build: " + delta.message());
    createPrivateDirectory(work.temp_dir);
    return {};
  }
  staged.ready = true;
  staged.stamps = std::move(delta.value().stamps);
  step("Build assembled from the installation and the fetched changes");
  return {};
}

// Downloads the whole build. With a manifest, each piece is proven as it arrives and a ZIP is
// unpacked from the proven bytes meanwhile; without one, the file is checked whole and only
// then unpacked.
InstallResult UpdateManager::stageWholeBuild(const UpdateInfo& info, const LauncherConfig& config,
                                             const OfferedManifest* manifest, const Workspace& work,
                                             const ResumePoint& resume, const UpdateProgressHandler& progress,
                                             const CancelToken* cancel, StagedBuild& staged) {
  Logger::instance().info("Downloading update to: " + platform::utf8Of(work.download_path));
  step("Starting download...");
  DownloadPlan plan;
  plan.resume = resume;
  plan.keep_partial = !info.sha256.empty();
  plan.max_bytes = info.size > 0 ? info.size : 0;
  ResumeRecord record{info.url, {}, info.sha256, info.size, work.file_name};
  plan.on_reply = [&](const std::string& validator, int64_t) {
    // Written before the bytes it describes, so a killed run leaves a file it can go on from.
    record.validator = validator;
    if (!plan.keep_partial || validator.empty() || !record.save(work.temp_dir)) ResumeRecord::remove(work.temp_dir);
  };
  PieceDigests pieces;
  std::optional<StreamedUnpacking> streamed;
  if (manifest) {
    pieces = {manifest->manifest.piece_size, manifest->manifest.pieces, manifest->manifest.build_size};
    plan.pieces = &pieces;
    if (work.zipped) {
      createPrivateDirectory(work.extract_dir);
      streamed.emplace(fs::path(work.download_path.native() + fs::path(".tmp").native()), fs::canonical(work.extract_dir),
                       limits_, cancel, manifest->manifest, staged.stamps);
      plan.on_written = [&streamed](int64_t bytes, bool restarted) { streamed->grew(bytes, restarted); };
    }
  }
  const DownloadResult download = http_ ? http_->downloadFile(info.url, work.download_path, downloadProgress(progress), cancel, plan)
                                        : DownloadResult{false, 0, 0, {}, false, "no HTTP client", NetError::Other};
  if (!download.success) {
    if (streamed) streamed->abandon();
    keepForResume(download, record, work.temp_dir);
    return downloadFailure(download, work.temp_dir);
  }
  if (streamed) streamed->complete(download.bytes);
  Logger::instance().info("Downloaded " + std::to_string(download.bytes) + " bytes (" + std::to_string(download.transferred) +
                          " transferred, " + std::to_string(download.attempts) + " request(s))");
  step("Download completed successfully");

  if (InstallResult checked = checkWholeDownload(info, config, manifest != nullptr, download, work.temp_dir, progress);
      !checked)
    return checked;
  if (cancel && cancel->cancelled()) return kCancelled;
  if (!work.zipped) {
    staged.ready = true;
    return {};
  }
  report(progress, UpdateStage::Unpacking);
  const ExtractionResult unpacked =
      streamed ? streamed->finish() : Failure{ExtractError::NotListed, "no manifest to unpack while downloading"};
  streamed.reset();
  if (unpacked) {
    step("Archive unpacked while downloading");
    step("Archive extracted successfully");
    staged.ready = true;
    return {};
  }
  if (unpacked.error() == ExtractError::Cancelled) return kCancelled;
  Logger::instance().debug("Unpacking from the finished file: " + unpacked.message());
  return unpackDownloaded(manifest, work, cancel, staged);
}

// Unpacks the verified archive through its central directory, into exactly the manifest's
// tree when there is one.
InstallResult UpdateManager::unpackDownloaded(const OfferedManifest* manifest, const Workspace& work,
                                              const CancelToken* cancel, StagedBuild& staged) {
  createPrivateDirectory(work.extract_dir);
  staged.stamps.clear();
  std::optional<ExpectedEntries> expected;
  if (manifest) expected = ExpectedEntries::all(manifest->manifest, false);
  const ExtractionResult extracted = extractZipFile(work.download_path, fs::canonical(work.extract_dir), limits_, cancel,
                                                    expected ? &*expected : nullptr, &staged.stamps);
  if (extracted && !fs::is_empty(work.extract_dir)) {
    step("Archive extracted successfully");
    staged.ready = true;
    return {};
  }
  if (cancel && cancel->cancelled()) return kCancelled;
  reportExtractionFailure(extracted);
  if ((!extracted && extracted.error() == ExtractError::WriteFailed) && diskNearlyFull(work.extract_dir))
    return failed(UpdateError::DiskFull, "Failed to extract archive: the disk is full",
                  "There is not enough disk space to install the update.");
  return failed(UpdateError::DamagedBuild, "Failed to extract archive", "The update could not be unpacked.");
}

// Makes the staged build durable, swaps it into the installation, records it and commits; a
// failure on the way puts the previous build back.
InstallResult UpdateManager::placeBuild(const UpdateInfo& info, const std::string& channel, const LauncherConfig& config,
                                        const Workspace& work, const OfferedManifest* manifest, StagedBuild& staged) {
  if (running_application_) {
    if (const auto name = running_application_())
      return failed(UpdateError::ApplicationRunning, *name + " is running; its files were not replaced",
                    "Close " + *name + " to update.");
  }
  if (InstallResult durable = makeDurable(work); !durable) return durable;

  // Declared after the lock so that a rollback always happens while the lock is still held.
  InstallTransaction swap(work.app_dir);
  std::size_t expected = 0;
  if (work.zipped) {
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(work.extract_dir)) ++expected;
  }
  step("Applying update to: " + quoted(work.app_dir));
  swap.begin();
  if (!work.zipped) {
    fs::rename(work.download_path, work.app_dir / work.file_name);
  } else if (const std::size_t moved = moveExtractedItems(work.extract_dir, work.app_dir); moved != expected) {
    // Half a build is worse than the previous one: give up and restore it.
    return failed(diskNearlyFull(work.app_dir) ? UpdateError::DiskFull : UpdateError::Other,
                  "Failed to place the update: " + std::to_string(moved) + " of " + std::to_string(expected) +
                      " items moved",
                  "The update could not be put in place; the previous version was kept.");
  }
  const std::optional<fs::path> executable = findExecutable(work.app_dir, config);
  if (!executable)
    return failed(UpdateError::DamagedBuild, "No executable found after installation",
                  "The update holds no program to start; the previous version was kept.");
  step("Final executable path: " + quoted(*executable));
  // The install's own copy: the page may switch application or channel while this runs.
  (void)writeAppUpdateFile(*executable, config);

  if (InstallResult recorded = recordInstallation(info, channel, config, *executable, work.app_dir); !recorded)
    return recorded;
  swap.commit();
  Logger::instance().info("Installed " + info.version + " as " + platform::utf8Of(*executable));
  // Kept with the build, for the next update to fetch only what changes; stamped once the
  // previous build is gone, whose removal moves the change time of the files they shared.
  if (manifest && !InstalledManifest::record(work.app_dir, manifest->text, staged.stamps))
    Logger::instance().warn("The build's manifest could not be kept; the next update downloads the whole build");
  std::error_code ec;
  fs::remove_all(work.extract_dir, ec);
  cleanDirectory(work.temp_dir);
  return {};
}

// The staged build on disk before anything names it: a power cut cannot leave a record that
// names empty files.
InstallResult UpdateManager::makeDurable(const Workspace& work) {
  const fs::path flushed = work.zipped ? work.extract_dir : work.temp_dir;
  if (work.zipped) {
    // The archive has served; gone before the flush, its pages are never written out.
    ResumeRecord::remove(work.temp_dir);
    cleanDirectory(work.temp_dir);
  } else {
    // A build delivered as one file is the program itself; downloads arrive without the
    // execute bits.
    fs::permissions(work.download_path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
  }
  const auto flushStarted = std::chrono::steady_clock::now();
  if (!platform::flushFileSystem(flushed))
    return failed(UpdateError::Other, "Failed to flush the update to disk", "The update could not be written to disk.");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - flushStarted);
  Logger::instance().info("Build flushed to disk in " + std::to_string(took.count()) + " ms");
  return {};
}

InstallResult UpdateManager::recordInstallation(const UpdateInfo& info, const std::string& channel,
                                                const LauncherConfig& config, const fs::path& executable,
                                                const fs::path& appDir) {
  InstalledMeta meta;
  meta.version = info.version;
  meta.launch_path = platform::utf8Of(executable);
  meta.channel = channel;
  meta.app_id = config.app_id;
  meta.platform = config.platform;
  step("Saving meta: version=" + meta.version);
  if (config_manager_.saveInstalledMeta(config, meta)) return {};
  // Without its record the new build would count as not installed; keep the old one.
  return failed(diskNearlyFull(appDir) ? UpdateError::DiskFull : UpdateError::Other, "Failed to record the installation",
                "The installation could not be recorded; the previous version was kept.");
}

void UpdateManager::recoverInterruptedInstall() {
  try {
    const fs::path appDir = installation().app_dir;
    if (appDir.empty() || !InstallTransaction::interrupted(appDir)) return;
    AppDirLock lock(appDir);
    // Busy means another launcher is installing right now and owns the journal.
    if (!lock.acquire()) return;
    Logger::instance().warn("Found an interrupted install in " + platform::utf8Of(appDir) + "; settling it");
    trace("Recovering interrupted install: " + quoted(appDir));
    (void)InstallTransaction::recover(appDir);
  } catch (const std::exception& e) {
    Logger::instance().error(std::string("Failed to recover interrupted install: ") + e.what());
  }
}

bool UpdateManager::writeAppUpdateFile(const fs::path& executable, const LauncherConfig& config) {
  try {
    const fs::path launcher = getExecutablePath();
    const nlohmann::json handOff = {{"app_id", config.app_id},
                                    {"base_url", getBaseUrl()},
                                    {"channel", config.channel},
                                    {"force_launcher", true},
                                    {"launcher_abs", platform::utf8Of(launcher)},
                                    {"launcher_dir", platform::utf8Of(launcher.parent_path())},
                                    {"platform", config.platform}};
    // Serialised before anything is written, so text that is not UTF-8 leaves no damaged file.
    const std::string text = toStoredJson(handOff);
    return platform::replaceFileAtomically(platform::utf8Of(executable.parent_path() / "app_update.json"), text).ok();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace tavrin
