// The build from a manifest, one algorithm whatever the source of its files: each file of the
// offered build is taken from a staging an earlier run of this install left (hashed again,
// since those bytes were out of our hands), from the installed build when its stamp proves it
// unchanged, or fetched: ranges of the archive, every byte proven against the manifest's piece
// digests before it reaches the decoder and decoded straight into the staging folder. A whole
// update, a delta, a repair and a resume differ only in what is fetched.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>

#include "config/json_store.h"
#include "log/logger.h"
#include "platform/file_clone.h"
#include "platform/file_io.h"
#include "platform/file_stamp.h"
#include "platform/utf8_path.h"
#include "update/install/archive_extraction.h"
#include "update/install/chunk_assembly.h"
#include "update/install/chunk_plan.h"
#include "update/install/install_steps.h"
#include "update/install/installation_check.h"
#include "update/install/installer.h"
#include "update/install/range_assembly.h"
#include "update/protocol/build_manifest.h"

namespace tavrin {
namespace fs = std::filesystem;
using namespace install_steps;

struct Installer::SourcePlan {
  // A large file rebuilt from its chunks: those its installed version of the same name holds,
  // those a stopped run already wrote into the staging, and fetched ones.
  struct Chunked {
    const ManifestEntry* entry = nullptr;
    const ManifestEntry* installed = nullptr;    // of the installed build, when one is on the disk
    std::optional<platform::FileStamp> proven{};  // its stamp, when nothing wrote it since it was installed
  };
  std::vector<std::pair<const ManifestEntry*, std::string>> taken{};  // new entry, installed path
  std::vector<const ManifestEntry*> fetched{};                        // in the order of their offsets
  std::vector<Chunked> chunked{};
  int64_t files = 0;
  int64_t staged = 0;  // files a stopped run left proven
};

namespace {

using File = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

// Names the build a staging folder is being filled with, so that a stopped run's files are
// used again by the next run of the same build only.
constexpr const char* kStagingRecord = "staging.json";

// The installed files that hold each content of the installed build, by digest and size.
using ContentIndex = std::unordered_map<std::string, std::vector<const ManifestEntry*>>;

std::string contentKey(const ManifestEntry& entry) { return entry.sha256 + ":" + std::to_string(entry.size); }

// An installed file that holds an entry's content, unchanged since it was installed; the
// same name first, the likeliest to be untouched.
std::optional<std::string> installedSource(const ManifestEntry& entry, const ContentIndex& index,
                                           const InstalledManifest& installed, const fs::path& appDir) {
  const auto candidates = index.find(contentKey(entry));
  if (candidates == index.end()) return std::nullopt;
  std::vector<const ManifestEntry*> order = candidates->second;
  std::stable_partition(order.begin(), order.end(), [&](const ManifestEntry* e) { return e->path == entry.path; });
  for (const ManifestEntry* candidate : order) {
    if (installed.unchanged(appDir, candidate->path)) return candidate->path;
  }
  return std::nullopt;
}

bool holdsLinks(const BuildManifest& manifest) {
  return std::any_of(manifest.entries.begin(), manifest.entries.end(),
                     [](const ManifestEntry& e) { return e.kind == ManifestEntry::Kind::Link; });
}

// The installed build's files by content, when they may be taken: they are taken by their
// names below the installation, which a link among them (or in the new build) could lead
// elsewhere.
ContentIndex takeableContent(const BuildManifest& next, const InstalledManifest* installed) {
  ContentIndex byContent;
  if (!installed || holdsLinks(next) || holdsLinks(installed->manifest)) return byContent;
  for (const auto& entry : installed->manifest.entries) {
    if (entry.kind == ManifestEntry::Kind::File) byContent[contentKey(entry)].push_back(&entry);
  }
  return byContent;
}

// Folders made and every entry given the manifest's permissions, made safe.
void applyManifestPermissions(const BuildManifest& next, const fs::path& target) {
  for (const auto& entry : next.entries) {
    if (entry.kind == ManifestEntry::Kind::Link) continue;
    const fs::path placed = target / platform::pathFromUtf8(entry.path);
    const bool folder = entry.kind == ManifestEntry::Kind::Folder;
    if (folder) fs::create_directories(placed);
    const auto perms = static_cast<fs::perms>(safePermissions(entry.mode, folder));
    if ((fs::symlink_status(placed).permissions() & fs::perms::mask) != perms)
      fs::permissions(placed, perms, fs::perm_options::replace | fs::perm_options::nofollow);
  }
}

// How `entry` is rebuilt from its chunks, when it has chunks and something holds some of them:
// the installed file of the same name (taken by its name only where no link could lead it
// elsewhere), or what a stopped run wrote of it into the staging.
std::optional<Installer::SourcePlan::Chunked> chunkedSource(const ManifestEntry& entry, const BuildManifest& next,
                                                             const InstalledManifest* installed, const fs::path& appDir,
                                                             const fs::path& stagingDir) {
  if (entry.kind != ManifestEntry::Kind::File || entry.chunks.empty()) return std::nullopt;
  Installer::SourcePlan::Chunked chunked{&entry};
  if (installed && !holdsLinks(next) && !holdsLinks(installed->manifest)) {
    for (const ManifestEntry& held : installed->manifest.entries) {
      if (held.path != entry.path || held.kind != ManifestEntry::Kind::File) continue;
      std::error_code ec;
      if (fs::symlink_status(appDir / platform::pathFromUtf8(held.path), ec).type() != fs::file_type::regular) break;
      chunked.installed = &held;
      chunked.proven = installed->unchanged(appDir, held.path);
      break;
    }
  }
  std::error_code ec;
  const bool begun =
      fs::symlink_status(stagingDir / platform::pathFromUtf8(entry.path), ec).type() == fs::file_type::regular;
  if (!chunked.installed && !begun) return std::nullopt;
  return chunked;
}

// The chunks of the installed file that `file` is rebuilt from: as its manifest lists them, or
// as the chunker cuts the file when its manifest listed it whole.
std::optional<ChunkSource> chunkSourceOf(const Installer::SourcePlan::Chunked& file, const fs::path& appDir) {
  if (!file.installed) return std::nullopt;
  ChunkSource source{appDir / platform::pathFromUtf8(file.installed->path), file.installed->chunks, file.proven};
  if (source.chunks.empty() || !source.proven) {
    auto cut = ChunkPlan::chunksOfFile(source.file);
    if (!cut) return std::nullopt;
    source.chunks = std::move(*cut);
  }
  return source;
}

std::string stagingRecordText(const UpdateInfo& offer) {
  return toStoredJson({{"sha256", offer.sha256}, {"size", offer.size}, {"manifest_sha256", offer.manifest_sha256}});
}

}  // namespace

bool Installer::stagingOfThisBuild() const {
  std::error_code ec;
  if (fs::symlink_status(work_.extract_dir, ec).type() != fs::file_type::directory) return false;
  File in(platform::openReadBinary(work_.temp_dir / kStagingRecord), &std::fclose);
  if (!in) return false;
  std::string text(4096, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), in.get()));
  return !offer_.sha256.empty() && text == stagingRecordText(offer_);
}

// What a stopped run of this build left in the working folder besides its staging: the raw
// bytes of a large entry it was fetching.
void Installer::keepOnlyStagingRecord() {
  for (const auto& entry : fs::directory_iterator(work_.temp_dir)) {
    const bool kept = entry.path().filename() == kStagingRecord ||
                      (RangeAssembly::isKeptEntry(entry.path()) && entry.symlink_status().type() == fs::file_type::regular);
    if (!kept) fs::remove_all(entry.path());
  }
}

std::optional<Installer::OfferedManifest> Installer::fetchManifest() {
  const fs::path file = work_.temp_dir / "manifest.json";
  DownloadPlan plan;
  plan.max_bytes = BuildManifest::kMaxTextBytes;
  const DownloadResult download = http_ ? http_->downloadFile(offer_.manifest_url, file, nullptr, nullptr, plan)
                                        : DownloadResult{false, 0, 0, {}, false, "no HTTP client", NetError::Other};
  std::optional<OfferedManifest> offered;
  std::string why;
  if (!download.success) {
    why = "it could not be fetched: " + download.error;
  } else if (!sameDigest(download.sha256, offer_.manifest_sha256)) {
    why = "its digest is not the one offered";
  } else {
    // Read only once its digest matched: nothing unproven reaches the parser.
    std::string text;
    File in(platform::openReadBinary(file), &std::fclose);
    std::vector<char> buffer(1 << 16);
    for (std::size_t got; in && (got = std::fread(buffer.data(), 1, buffer.size(), in.get())) > 0;) text.append(buffer.data(), got);
    auto manifest = BuildManifest::parse(text, &why);
    if (manifest && (!sameDigest(manifest->build_sha256, offer_.sha256) || (offer_.size > 0 && manifest->build_size != offer_.size)))
      why = "it describes another build";
    else if (manifest)
      offered = OfferedManifest{std::move(text), std::move(*manifest)};
  }
  std::error_code ec;
  fs::remove(file, ec);
  if (!offered) Logger::instance().warn("The build's manifest is not used: " + why);
  return offered;
}

// The staging folder for this build: what a stopped run of it left, each file hashed again
// (anything not proven goes), or a fresh one. Answers the files kept.
int64_t Installer::prepareStaging(bool earlierRun) {
  if (!earlierRun) {
    createPrivateDirectory(work_.extract_dir);
    if (!storeTextAtomically(work_.temp_dir / kStagingRecord, stagingRecordText(offer_)))
      Logger::instance().warn("The staging of this build cannot be kept for a later run");
    return 0;
  }
  const InstallationCheck check = checkInstallation(work_.extract_dir, manifest_->manifest, nullptr, cancel_);
  if (check.cancelled) return 0;
  // A large file in chunks that a stopped run began is kept: the chunks it already holds are
  // proven where they lie, and only the others are written.
  std::set<std::string> inChunks;
  for (const auto& entry : manifest_->manifest.entries) {
    if (!entry.chunks.empty()) inChunks.insert(entry.path);
  }
  for (const auto& path : check.changed) {
    const fs::path file = work_.extract_dir / platform::pathFromUtf8(path);
    std::error_code ec;
    if (!inChunks.count(path) || fs::symlink_status(file, ec).type() != fs::file_type::regular) fs::remove_all(file);
  }
  for (const auto& path : check.extra) fs::remove_all(work_.extract_dir / platform::pathFromUtf8(path));
  // Links are unpacked again, like every entry that is not a proven file.
  for (const auto& entry : manifest_->manifest.entries) {
    if (entry.kind == ManifestEntry::Kind::Link) fs::remove(work_.extract_dir / platform::pathFromUtf8(entry.path));
  }
  stamps_ = check.proven;
  return static_cast<int64_t>(check.proven.size());
}

Installer::SourcePlan Installer::planSources(const InstalledManifest* installed) const {
  const BuildManifest& next = manifest_->manifest;
  const ContentIndex byContent = takeableContent(next, installed);
  SourcePlan plan;
  for (const auto& entry : next.entries) {
    if (entry.kind == ManifestEntry::Kind::Folder) continue;
    if (entry.kind == ManifestEntry::Kind::File) ++plan.files;
    if (entry.kind == ManifestEntry::Kind::File && stamps_.count(entry.path)) {
      ++plan.staged;
    } else if (auto source = entry.kind == ManifestEntry::Kind::File && installed
                                 ? installedSource(entry, byContent, *installed, work_.app_dir)
                                 : std::nullopt) {
      plan.taken.emplace_back(&entry, std::move(*source));
    } else if (auto chunked = chunkedSource(entry, next, installed, work_.app_dir, work_.extract_dir)) {
      plan.chunked.push_back(*chunked);
    } else {
      plan.fetched.push_back(&entry);
    }
  }
  return plan;
}

// Builds the offered build in the staging folder from its manifest; nothing is staged when the
// server sends no ranges and the whole build is to be downloaded instead.
InstallResult Installer::stageFromManifest(bool earlierRun) {
  const int64_t kept = prepareStaging(earlierRun);
  if (cancelled()) return cancelledInstall();
  staging_ = fs::canonical(work_.extract_dir);
  const auto installed = InstalledManifest::load(work_.app_dir);
  if (!installed) Logger::instance().info("Fetching the whole build: no manifest of the installed build");
  SourcePlan plan = planSources(installed ? &*installed : nullptr);
  if (kept > 0) step("install.resume", "Resuming the download after " + std::to_string(kept) + " files staged by an earlier run");
  if (!plan.taken.empty() || !plan.chunked.empty()) step("install.delta", "Fetching what changed since the installed build...");
  Logger::instance().info("Downloading update to: " + platform::utf8Of(work_.extract_dir));
  step("install.download", "Starting download...");
  if (InstallResult fetched = fetchEntries(plan.fetched); !fetched || whole_download_) return fetched;
  std::vector<const ManifestEntry*> changed;
  if (InstallResult assembled = assembleFromChunks(plan, changed); !assembled || whole_download_) return assembled;
  // A file may have been written while the ranges were fetched: each is checked again as it is
  // taken, and one that changed is fetched after all.
  if (!plan.taken.empty()) {
    if (InstallResult taken = takeFromInstallation(plan, *installed, changed); !taken) return taken;
  }
  if (!changed.empty()) {
    Logger::instance().info(std::to_string(changed.size()) + " installed file(s) changed during the update; fetching them");
    std::sort(changed.begin(), changed.end(), [](const ManifestEntry* a, const ManifestEntry* b) { return a->offset < b->offset; });
    if (InstallResult fetched = fetchEntries(changed); !fetched || whole_download_) return fetched;
  }
  applyManifestPermissions(manifest_->manifest, staging_);
  logSources(plan, changed.size(), installed.has_value());
  step("install.downloaded", "Download completed successfully");
  report(UpdateStage::Verifying);
  step("install.verified", "Checksum OK (every piece)");
  report(UpdateStage::Unpacking);
  step("install.unpacked", "Archive extracted successfully");
  if (!plan.taken.empty() || !plan.chunked.empty()) step("install.assembled", "Build assembled from the installation and the fetched changes");
  staged_ = true;
  return {};
}

void Installer::logSources(const SourcePlan& plan, std::size_t changed, bool onInstalledBuild) const {
  // A file rebuilt from chunks counts as fetched when a chunk of it was (or it was fetched whole).
  const auto fetched = static_cast<int64_t>(plan.fetched.size() + changed + chunked_fetched_);
  const std::string bytes = std::to_string(transferred_) + " of " + std::to_string(manifest_->manifest.build_size) + " bytes";
  Logger::instance().info("Built from " + std::to_string(plan.files) + " files: " + std::to_string(plan.staged) +
                          " staged earlier, " + std::to_string(plan.taken.size() + plan.chunked.size() - changed - chunked_fetched_) +
                          " taken from the installation, " +
                          std::to_string(fetched) + " fetched (" + bytes + ")");
  // The line that tells what an update on an installed build fetched.
  if (onInstalledBuild)
    Logger::instance().info("delta: " + std::to_string(fetched) + " of " + std::to_string(plan.files) + " files, " + bytes);
}

// Rebuilds the large files of `plan.chunked` in the staging folder. One whose installed version
// was written meanwhile goes to `changed`, to be fetched whole.
InstallResult Installer::assembleFromChunks(const SourcePlan& plan, std::vector<const ManifestEntry*>& changed) {
  if (plan.chunked.empty()) return {};
  if (!http_) return failed(UpdateError::Other, "No HTTP client to fetch the build with", "The update could not be downloaded.");
  step("install.chunks", "Rebuilding " + std::to_string(plan.chunked.size()) + " large file(s) from their chunks...");
  ChunkAssembly assembly(*http_, offer_.url, manifest_->manifest.build_size, cancel_);
  for (const SourcePlan::Chunked& file : plan.chunked) {
    if (cancelled()) return cancelledInstall();
    const fs::path target = staging_ / platform::pathFromUtf8(file.entry->path);
    const auto assembled = assembly.assemble(*file.entry, chunkSourceOf(file, work_.app_dir), target, downloadProgress());
    const ChunkAssembly::Tally& tally = assembly.tally();
    if (assembled) {
      stamps_[file.entry->path] = assembled.value();
      if (tally.fetched > 0) ++chunked_fetched_;
      Logger::instance().info("Rebuilt " + file.entry->path + " from " + std::to_string(file.entry->chunks.size()) +
                              " chunks: " + std::to_string(tally.in_place) + " in place, " + std::to_string(tally.copied) +
                              " from the installation, " + std::to_string(tally.fetched) + " fetched (" +
                              std::to_string(tally.fetched_bytes) + " bytes)");
      continue;
    }
    switch (assembled.error()) {
      case ChunkAssemblyError::SourceChanged: {
        Logger::instance().info("The installed " + file.entry->path + " changed during the update; fetching it whole");
        std::error_code ec;
        fs::remove(target, ec);
        changed.push_back(file.entry);
        continue;
      }
      case ChunkAssemblyError::Cancelled: return cancelledInstall();
      case ChunkAssemblyError::Unsupported: return wholeDownloadInstead("the server sends no ranges (" + assembled.message() + ")");
      case ChunkAssemblyError::NotTheBuild: return notTheBuild(assembled.message());
      case ChunkAssemblyError::Network: return rangeFetchFailure(assembled.message(), assembly.netError(), work_.temp_dir);
      case ChunkAssemblyError::Writing:
        return failed(diskNearlyFull(staging_) ? UpdateError::DiskFull : UpdateError::Other,
                      "Failed to write " + file.entry->path + ": " + assembled.message(),
                      "The update could not be written to disk.");
    }
  }
  transferred_ += assembly.transferred();
  return {};
}

InstallResult Installer::takeFromInstallation(const SourcePlan& plan, const InstalledManifest& installed,
                                              std::vector<const ManifestEntry*>& changed) {
  for (const auto& [entry, from] : plan.taken) {
    if (cancelled()) return cancelledInstall();
    const auto taken = takeInstalledFile(*entry, from, installed);
    if (!taken) return taken.failure();
    if (taken.value() == TakenFile::Changed) changed.push_back(entry);
  }
  return {};
}

// Fetches and unpacks `entries` into the staging folder. A server without ranges sets
// `whole_download_` (and leaves no staging) for the whole download to take over.
InstallResult Installer::fetchEntries(const std::vector<const ManifestEntry*>& entries) {
  if (entries.empty()) return {};
  if (!http_) return failed(UpdateError::Other, "No HTTP client to fetch the build with", "The update could not be downloaded.");
  RangeAssembly assembly(*http_, offer_.url, manifest_->manifest, staging_, request_.limits, cancel_,
                         work_.temp_dir);
  const auto fetched = assembly.fetch(entries, downloadProgress(), stamps_);
  transferred_ += assembly.transferred();
  if (fetched) return {};
  switch (fetched.error()) {
    case AssemblyError::Cancelled: return cancelledInstall();
    case AssemblyError::Unsupported: return wholeDownloadInstead("the server sends no ranges (" + fetched.message() + ")");
    case AssemblyError::NotTheBuild: return notTheBuild(fetched.message());
    case AssemblyError::Network: return rangeFetchFailure(fetched.message(), assembly.detail().net_error, work_.temp_dir);
    case AssemblyError::Unpacking:
      // Proven bytes that a reader from the start cannot follow (entries the archive's
      // directory does not name, between the ones it does): the whole archive is read through
      // its directory instead.
      if (assembly.detail().extraction == ExtractError::NotListed || assembly.detail().extraction == ExtractError::Refused)
        return wholeDownloadInstead("the fetched entries could not be read in order (" + fetched.message() + ")");
      break;
  }
  return unpackFailure(ExtractionResult{Failure{assembly.detail().extraction, fetched.message()}}, work_.extract_dir);
}

InstallResult Installer::wholeDownloadInstead(const std::string& why) {
  Logger::instance().info("Downloading the whole build: " + why);
  whole_download_ = true;
  stamps_.clear();
  transferred_ = 0;
  cleanDirectory(work_.extract_dir);
  createPrivateDirectory(work_.temp_dir);
  return {};
}

// Puts the installed file `from` into the new build as `entry`: the file itself under a
// second name where the permissions agree (nothing writes into an installed file, an update
// only replaces whole files, so two builds can share it; the previous build keeps its own
// name for a rollback and drops it on commit), else a copy. Checked just before and again
// after, by its stamp, which no program can set back: Changed when it was written since it
// was installed, and nothing is taken.
Outcome<Installer::TakenFile, UpdateError> Installer::takeInstalledFile(const ManifestEntry& entry, const std::string& from,
                                                                       const InstalledManifest& installed) {
  const auto before = installed.unchanged(work_.app_dir, from);
  if (!before) return TakenFile::Changed;
  const fs::path source = work_.app_dir / platform::pathFromUtf8(from);
  const fs::path to = staging_ / platform::pathFromUtf8(entry.path);
  fs::create_directories(to.parent_path());
  const auto perms = static_cast<fs::perms>(safePermissions(entry.mode, false));
  std::error_code linkError;
  const bool shareable = (fs::symlink_status(source).permissions() & fs::perms::mask) == perms && before->links == 1;
  if (shareable) fs::create_hard_link(source, to, linkError);
  if (shareable && !linkError) {
    // A link moves the change time; the file, its length and its content's time must not.
    const auto after = platform::stampOf(to);
    if (!after || after->file_id != before->file_id || after->size != before->size || after->modified_ns != before->modified_ns) {
      fs::remove(to);
      return TakenFile::Changed;
    }
    stamps_[entry.path] = *after;
    return TakenFile::Taken;
  }
  if (const auto cloned = platform::cloneFile(source, to); !cloned)
    return Failure{UpdateError::Other, "The update could not take " + from + " from the installation: " + cloned.message()};
  const auto sourceAfter = platform::stampOf(source);
  if (!sourceAfter || !InstalledManifest::sameFile(*sourceAfter, *before)) {
    fs::remove(to);
    return TakenFile::Changed;
  }
  fs::last_write_time(to, fs::last_write_time(source));
  fs::permissions(to, perms, fs::perm_options::replace | fs::perm_options::nofollow);
  const auto copied = platform::stampOf(to);
  if (!copied || copied->size != entry.size)
    return Failure{UpdateError::Other, "The update could not take " + from + " from the installation."};
  stamps_[entry.path] = *copied;
  return TakenFile::Taken;
}

}  // namespace tavrin
