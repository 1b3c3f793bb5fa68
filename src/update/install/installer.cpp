// The installer: fetch a build, prove it, unpack it, swap it into the installation directory,
// find the executable and record the installation.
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
#include "update/install/archive_extraction.h"
#include "update/install/executable_search.h"
#include "update/install/growing_file.h"
#include "update/install/resume_record.h"
#include "update/install/install_transaction.h"
#include "update/install/installed_manifest.h"
#include "update/install/install_steps.h"
#include "update/install/installer.h"
#include "platform/utf8_path.h"

namespace tavrin {
namespace fs = std::filesystem;
using namespace install_steps;

void install_steps::createPrivateDirectory(const fs::path& dir) {
  cleanDirectory(dir);
  if (!fs::create_directory(dir)) throw std::runtime_error("Working directory appeared while creating it: " + platform::utf8Of(dir));
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
}

void install_steps::step(const char* event, const std::string& line) { Logger::instance().event(LogLevel::Info, event, line); }

InstallResult install_steps::cancelledInstall() { return Failure{UpdateError::Cancelled, "The update was cancelled."}; }

void install_steps::fail(const std::string& message) { Logger::instance().console(LogLevel::Error, message); }

InstallResult install_steps::failed(UpdateError error, const std::string& logLine, std::string userMessage) {
  fail(logLine);
  return Failure{error, std::move(userMessage)};
}

bool install_steps::diskNearlyFull(const fs::path& near) {
  std::error_code ec;
  const auto space = fs::space(near, ec);
  return !ec && space.available < (4u << 20);
}

InstallResult install_steps::downloadFailure(const DownloadResult& download, const fs::path& near) {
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

InstallResult install_steps::rangeFetchFailure(const std::string& error, NetError failure, const fs::path& near) {
  DownloadResult download{};
  download.error = error;
  download.failure = failure;
  return downloadFailure(download, near);
}

InstallResult install_steps::notTheBuild(const std::string& why) {
  return failed(UpdateError::ChecksumMismatch, "Checksum mismatch: " + why,
                "The downloaded update is damaged (it is not the offered build).");
}

InstallResult install_steps::unpackFailure(const ExtractionResult& extracted, const fs::path& near) {
  reportExtractionFailure(extracted);
  if ((!extracted && extracted.error() == ExtractError::WriteFailed) && diskNearlyFull(near))
    return failed(UpdateError::DiskFull, "Failed to extract archive: the disk is full",
                  "There is not enough disk space to install the update.");
  return failed(UpdateError::DamagedBuild, "Failed to extract archive", "The update could not be unpacked.");
}

namespace {

constexpr const char* kTrace = "[UpdateManager::downloadAndInstall]";

fs::path sibling(const fs::path& dir, const char* suffix) { return fs::path(dir.native() + fs::path(suffix).native()); }



using KeptDownload = Installer::KeptDownload;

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

}  // namespace

TransferProgress Installer::downloadProgress() const {
  if (!progress_) return {};
  return [this](int64_t received, int64_t total, int64_t bytesPerSecond) {
    if (total > 0) progress_({UpdateStage::Downloading, received, total, bytesPerSecond});
  };
}

void Installer::report(UpdateStage stage) const {
  if (progress_) progress_({stage});
}

namespace {

// A download that stopped keeps what it flushed: the next run may count on these bytes.
void keepForResume(const DownloadResult& download, ResumeRecord& record, const fs::path& tempDir) {
  if (download.kept_bytes <= 0) return;
  record.kept = download.kept_bytes;
  if (!record.validator.empty()) (void)record.save(tempDir);
  Logger::instance().info("Kept " + std::to_string(download.kept_bytes) + " downloaded bytes to resume from");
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

// The application id names one folder under the install root, which the installer empties
// and replaces: an id that is not a single plain name would point it at other folders.
fs::path installationDirectory(const InstallRequest& request) {
  const std::string& id = request.config.app_id;
  if (id.empty() || id == "." || id == ".." || id.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    throw std::runtime_error("Invalid application id: \"" + id + "\"");
  if (request.app_dir.empty() || !request.app_dir.has_filename())
    throw std::runtime_error("No installation directory configured");
  return request.app_dir;
}


}  // namespace

Installer::Installer(const HttpClient* http, InstallRequest request, UpdateProgressHandler progress,
                     const CancelToken* cancel, RunningApplication running)
    : http_(http),
      request_(std::move(request)),
      offer_(request_.offer),
      progress_(std::move(progress)),
      cancel_(cancel),
      running_application_(std::move(running)) {}

InstallResult Installer::run() {
  try {
    return installBuild();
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

InstallResult Installer::installBuild() {
  report(UpdateStage::Checking);
  work_.app_dir = installationDirectory(request_);
  step("install.begin", std::string(kTrace) + " Installing to: " + quoted(work_.app_dir));
  fs::create_directories(work_.app_dir.parent_path());

  AppDirLock lock(work_.app_dir);
  if (!lock.acquire()) return Failure{UpdateError::Busy, "Another update of this application is already running."};
  // A killed launcher may have left a half-done swap here; settle it before starting over.
  if (!InstallTransaction::recover(work_.app_dir))
    return Failure{UpdateError::Other, "An interrupted earlier update could not be settled; see the log."};

  prepareWorkspace();
  // What a stopped run of this very build staged is used again; otherwise the working folders
  // start afresh (a failed run's unpacked files would keep later downloads from fitting a full
  // disk), but for a partial download that can go on.
  const bool earlierStaging = stagingOfThisBuild();
  std::optional<KeptDownload> kept;
  if (earlierStaging) {
    keepOnlyStagingRecord();
  } else {
    kept = prepareWorkingFolder(work_.temp_dir, offer_, work_.file_name);
    cleanDirectory(work_.extract_dir);
  }

  // The offered build's manifest proves every byte before it is unpacked, and lets this
  // update fetch only what it lacks. Without one the whole build is downloaded and checked
  // before anything reads it.
  if (work_.zipped && !offer_.sha256.empty() && !offer_.manifest_url.empty() && !offer_.manifest_sha256.empty())
    manifest_ = fetchManifest();

  if (InstallResult staged = stageBuild(kept, earlierStaging); !staged) return staged;
  if (cancelled()) return cancelledInstall();
  report(work_.zipped ? UpdateStage::Applying : UpdateStage::Installing);
  if (InstallResult placed = placeBuild(); !placed) return placed;
  report(UpdateStage::Finishing);
  report(UpdateStage::Complete);
  return {};
}

void Installer::prepareWorkspace() {
  work_.temp_dir = sibling(work_.app_dir, ".tmp");
  work_.extract_dir = sibling(work_.temp_dir, "_unpack");
  work_.file_name = downloadFileName(offer_.url, request_.config.app_id, offer_.version);
  work_.download_path = work_.temp_dir / work_.file_name;
  work_.zipped = work_.download_path.extension() == ".zip";
}

// With a manifest, from what an earlier run staged, the installation and fetched ranges; the
// whole download when there is none, or the server sends no ranges, or a partial download of
// an earlier run waits to go on.
InstallResult Installer::stageBuild(const std::optional<KeptDownload>& kept, bool earlierStaging) {
  if (manifest_ && !kept) {
    if (InstallResult built = stageFromManifest(earlierStaging); !built) return built;
    if (staged_) return {};
  }
  const ResumePoint resume = resumePointOf(kept, manifest_.has_value());
  if (resume.bytes > 0)
    Logger::instance().info("Resuming the download of " + offer_.version + " after " + std::to_string(resume.bytes) + " bytes");
  return stageWholeBuild(resume);
}

// Downloads the whole build. With a manifest, each piece is proven as it arrives and a ZIP is
// unpacked from the proven bytes meanwhile; without one, the file is checked whole and only
// then unpacked.
InstallResult Installer::stageWholeBuild(const ResumePoint& resume) {
  Logger::instance().info("Downloading update to: " + platform::utf8Of(work_.download_path));
  step("install.download", "Starting download...");
  DownloadPlan plan;
  plan.resume = resume;
  plan.keep_partial = !offer_.sha256.empty();
  plan.max_bytes = offer_.size > 0 ? offer_.size : 0;
  ResumeRecord record{offer_.url, {}, offer_.sha256, offer_.size, work_.file_name};
  plan.on_reply = [&](const std::string& validator, int64_t) {
    // Written before the bytes it describes, so a killed run leaves a file it can go on from.
    record.validator = validator;
    if (!plan.keep_partial || validator.empty() || !record.save(work_.temp_dir)) ResumeRecord::remove(work_.temp_dir);
  };
  PieceDigests pieces;
  std::optional<StreamedUnpacking> streamed;
  if (manifest_) {
    pieces = {manifest_->manifest.piece_size, manifest_->manifest.pieces, manifest_->manifest.build_size};
    plan.pieces = &pieces;
    if (work_.zipped) {
      createPrivateDirectory(work_.extract_dir);
      streamed.emplace(fs::path(work_.download_path.native() + fs::path(".tmp").native()),
                       fs::canonical(work_.extract_dir), request_.limits, cancel_, manifest_->manifest, stamps_);
      plan.on_written = [&streamed](int64_t bytes, bool restarted) { streamed->grew(bytes, restarted); };
    }
  }
  const DownloadResult download =
      http_ ? http_->downloadFile(offer_.url, work_.download_path, downloadProgress(), cancel_, plan)
            : DownloadResult{false, 0, 0, {}, false, "no HTTP client", NetError::Other};
  if (!download.success) {
    if (streamed) streamed->abandon();
    keepForResume(download, record, work_.temp_dir);
    return downloadFailure(download, work_.temp_dir);
  }
  if (streamed) streamed->complete(download.bytes);
  transferred_ += download.transferred;
  Logger::instance().info("Downloaded " + std::to_string(download.bytes) + " bytes (" + std::to_string(download.transferred) +
                          " transferred, " + std::to_string(download.attempts) + " request(s))");
  step("install.downloaded", "Download completed successfully");
  if (!checkWholeDownload(download))
    return Failure{UpdateError::ChecksumMismatch, "The downloaded update is damaged (its checksum does not match)."};
  if (cancelled()) return cancelledInstall();
  if (!work_.zipped) {
    staged_ = true;
    return {};
  }
  report(UpdateStage::Unpacking);
  const ExtractionResult unpacked =
      streamed ? streamed->finish() : Failure{ExtractError::NotListed, "no manifest to unpack while downloading"};
  streamed.reset();
  return unpackWhole(unpacked);
}

// With a manifest every piece was proven on the way, and the manifest itself was held against
// the offered digest: the file is the build. Without one, the whole file is held against the
// offer's digest before anything reads it.
bool Installer::checkWholeDownload(const DownloadResult& download) {
  const bool piecesProven = manifest_.has_value();
  const bool checkDigest = digestRequired(request_.config) && !offer_.sha256.empty();
  if (piecesProven || checkDigest) report(UpdateStage::Verifying);
  if (!piecesProven && checkDigest && !sameDigest(download.sha256, offer_.sha256)) {
    // Whatever was kept is not this build: nothing of it is used again.
    ResumeRecord::remove(work_.temp_dir);
    cleanDirectory(work_.temp_dir);
    fail("Checksum mismatch: expected " + offer_.sha256 + ", got " + download.sha256);
    return false;
  }
  step("install.verified", piecesProven ? "Checksum OK (every piece)" : "Checksum OK");
  return true;
}

// After the download: the build unpacked while it arrived, or (when that could not be done)
// unpacked now from the finished file.
InstallResult Installer::unpackWhole(const ExtractionResult& streamed) {
  if (streamed) {
    step("install.streamed", "Archive unpacked while downloading");
    step("install.unpacked", "Archive extracted successfully");
    staged_ = true;
    return {};
  }
  if (streamed.error() == ExtractError::Cancelled || cancelled()) return cancelledInstall();
  Logger::instance().debug("Unpacking from the finished file: " + streamed.message());
  return unpackDownloaded();
}

// Unpacks the verified archive through its central directory, into exactly the manifest's
// tree when there is one.
InstallResult Installer::unpackDownloaded() {
  createPrivateDirectory(work_.extract_dir);
  stamps_.clear();
  std::optional<ExpectedEntries> expected;
  if (manifest_) expected = ExpectedEntries::all(manifest_->manifest, false);
  const ExtractionResult extracted = extractZipFile(work_.download_path, fs::canonical(work_.extract_dir),
                                                    request_.limits, cancel_, expected ? &*expected : nullptr, &stamps_);
  if (extracted && !fs::is_empty(work_.extract_dir)) {
    step("install.unpacked", "Archive extracted successfully");
    staged_ = true;
    return {};
  }
  if (cancelled()) return cancelledInstall();
  return unpackFailure(extracted, work_.extract_dir);
}

// Makes the staged build durable, swaps it into the installation, records it and commits; a
// failure on the way puts the previous build back.
InstallResult Installer::placeBuild() {
  if (running_application_) {
    if (const auto name = running_application_())
      return failed(UpdateError::ApplicationRunning, *name + " is running; its files were not replaced",
                    "Close " + *name + " to update.");
  }
  if (InstallResult durable = makeDurable(); !durable) return durable;
  // Declared after the lock so that a rollback always happens while the lock is still held.
  InstallTransaction swap(work_.app_dir);
  std::size_t expected = 0;
  if (work_.zipped) {
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(work_.extract_dir)) ++expected;
  }
  step("install.swap", "Applying update to: " + quoted(work_.app_dir));
  swap.begin();
  if (!work_.zipped) {
    fs::rename(work_.download_path, work_.app_dir / work_.file_name);
  } else if (const std::size_t moved = moveExtractedItems(work_.extract_dir, work_.app_dir); moved != expected) {
    // Half a build is worse than the previous one: give up and restore it.
    return failed(diskNearlyFull(work_.app_dir) ? UpdateError::DiskFull : UpdateError::Other,
                  "Failed to place the update: " + std::to_string(moved) + " of " + std::to_string(expected) +
                      " items moved",
                  "The update could not be put in place; the previous version was kept.");
  }
  const std::optional<fs::path> executable = findExecutable(work_.app_dir, request_.config);
  if (!executable)
    return failed(UpdateError::DamagedBuild, "No executable found after installation",
                  "The update holds no program to start; the previous version was kept.");
  if (InstallResult recorded = recordInstallation(*executable); !recorded) return recorded;
  swap.commit();
  Logger::instance().info("Installed " + offer_.version + " as " + platform::utf8Of(*executable));
  // Kept with the build, for the next update to fetch only what changes; stamped once the
  // previous build is gone, whose removal moves the change time of the files they shared.
  if (manifest_ && !InstalledManifest::record(work_.app_dir, manifest_->text, stamps_))
    Logger::instance().warn("The build's manifest could not be kept; the next update downloads the whole build");
  std::error_code ec;
  fs::remove_all(work_.extract_dir, ec);
  cleanDirectory(work_.temp_dir);
  return {};
}

// The staged build on disk before anything names it: a power cut cannot leave a record that
// names empty files.
InstallResult Installer::makeDurable() {
  const fs::path flushed = work_.zipped ? work_.extract_dir : work_.temp_dir;
  if (work_.zipped) {
    // The archive has served; gone before the flush, its pages are never written out.
    ResumeRecord::remove(work_.temp_dir);
    cleanDirectory(work_.temp_dir);
  } else {
    // A build delivered as one file is the program itself; downloads arrive without the
    // execute bits.
    fs::permissions(work_.download_path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
  }
  const auto flushStarted = std::chrono::steady_clock::now();
  if (!platform::flushFileSystem(flushed))
    return failed(UpdateError::Other, "Failed to flush the update to disk", "The update could not be written to disk.");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - flushStarted);
  Logger::instance().info("Build flushed to disk in " + std::to_string(took.count()) + " ms");
  return {};
}

// The executable's hand-off file and the installation's record; without its record the new
// build would count as not installed, so a failure keeps the old one.
InstallResult Installer::recordInstallation(const fs::path& executable) {
  step("install.executable", "Final executable path: " + quoted(executable));
  // The install's own copy: the page may switch application or channel while this runs.
  (void)writeAppUpdateFile(executable, request_.config);
  InstalledMeta meta;
  meta.version = offer_.version;
  meta.launch_path = platform::utf8Of(executable);
  meta.channel = request_.channel;
  meta.app_id = request_.config.app_id;
  meta.platform = request_.config.platform;
  step("install.record", "Saving meta: version=" + meta.version);
  if (writeInstalledMeta(request_.record_path, meta)) return {};
  return failed(diskNearlyFull(work_.app_dir) ? UpdateError::DiskFull : UpdateError::Other,
                "Failed to record the installation",
                "The installation could not be recorded; the previous version was kept.");
}

void Installer::recoverInterrupted(const fs::path& appDir) {
  try {
    if (appDir.empty()) return;
    const std::vector<fs::path> unfinished = InstallTransaction::unfinishedJournals(appDir);
    const bool interrupted = InstallTransaction::interrupted(appDir);
    if (!interrupted && unfinished.empty()) return;
    AppDirLock lock(appDir);
    // Busy means another launcher is installing right now and owns the journal.
    if (!lock.acquire()) return;
    std::error_code ec;
    for (const fs::path& copy : unfinished) fs::remove(copy, ec);
    if (!interrupted) return;
    const fs::path staging = sibling(sibling(appDir, ".tmp"), "_unpack");
    // A run stopped during its swap leaves its staging empty: every file moved into the
    // installation, nothing left for a later run to go on with.
    const bool spentStaging = fs::is_directory(staging, ec) && fs::is_empty(staging, ec);
    Logger::instance().console(LogLevel::Warn, "Recovering interrupted install: " + quoted(appDir));
    (void)InstallTransaction::recover(appDir);
    if (spentStaging) {
      fs::remove(staging, ec);
      cleanDirectory(sibling(appDir, ".tmp"));
    }
  } catch (const std::exception& e) {
    Logger::instance().error(std::string("Failed to recover interrupted install: ") + e.what());
  }
}

bool Installer::writeAppUpdateFile(const fs::path& executable, const LauncherConfig& config) {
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
