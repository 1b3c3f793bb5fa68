// Updates that fetch only what changed: the offered build's manifest is held against the
// installed one; files whose content is unchanged are taken from the installation, and the
// others are fetched as byte ranges of the build's archive, proven against the manifest's
// digests of those ranges, and only then unpacked like any archive.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "log/logger.h"
#include "log/trace.h"
#include "platform/file_clone.h"
#include "platform/file_io.h"
#include "platform/file_stamp.h"
#include "platform/sha256.h"
#include "platform/utf8_path.h"
#include "update/install/archive_extraction.h"
#include "update/protocol/build_manifest.h"
#include "update/install/install_steps.h"
#include "update/install/installer.h"

namespace tavrin {
namespace fs = std::filesystem;
using namespace install_steps;

// Which files of the next build are taken from the installation and which are fetched.
struct Installer::DeltaPlan {
  std::vector<std::pair<const ManifestEntry*, std::string>> taken{};  // new entry, installed path
  std::vector<const ManifestEntry*> fetched{};
  int64_t files = 0;
  int64_t wanted = 0;  // bytes of the archive to fetch
};

namespace {

using File = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

// The end record of an archive without a central directory: it tells the streaming reader
// that the entries before it were all.
constexpr char kEmptyEndRecord[22] = {'P', 'K', 5, 6};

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

// Why the whole build is downloaded after all.
Failure<UpdateError> notUsed(std::string why) { return Failure{UpdateError::Other, std::move(why)}; }

// Every fetched entry's bytes, read back from the stream in order, match the digest the
// manifest gives their range: nothing unproven reaches the decoder.
InstallResult proveRanges(std::FILE* stream, const std::vector<const ManifestEntry*>& entries) {
  std::vector<char> buffer(1 << 20);
  for (const ManifestEntry* entry : entries) {
    platform::Sha256 sha;
    for (int64_t left = entry->length; left > 0;) {
      const auto take = static_cast<std::size_t>(std::min<int64_t>(left, static_cast<int64_t>(buffer.size())));
      if (std::fread(buffer.data(), 1, take, stream) != take) return notUsed("the fetched bytes of " + entry->path + " are short");
      if (!sha.update(buffer.data(), take)) return notUsed("SHA-256 computation failed");
      left -= static_cast<int64_t>(take);
    }
    const auto digest = sha.finish();
    if (!digest || platform::Sha256::hex(*digest) != entry->raw_sha256)
      return notUsed("the fetched bytes of " + entry->path + " are not the ones the manifest lists");
  }
  return {};
}

// The plan, or why a delta is not worth it.
Outcome<Installer::DeltaPlan, UpdateError> planDelta(const BuildManifest& next, const InstalledManifest& installed, const fs::path& appDir) {
  Installer::DeltaPlan plan;
  // Installed files are taken by their names below the installation; a link among them could
  // lead those names elsewhere.
  for (const auto& entry : installed.manifest.entries) {
    if (entry.kind == ManifestEntry::Kind::Link) return notUsed("the installed build holds links");
  }
  ContentIndex byContent;
  for (const auto& entry : installed.manifest.entries) {
    if (entry.kind == ManifestEntry::Kind::File) byContent[contentKey(entry)].push_back(&entry);
  }
  for (const auto& entry : next.entries) {
    if (entry.kind == ManifestEntry::Kind::Link) return notUsed("the build holds links");
    if (entry.kind != ManifestEntry::Kind::File) continue;
    ++plan.files;
    if (auto source = installedSource(entry, byContent, installed, appDir)) {
      plan.taken.emplace_back(&entry, std::move(*source));
    } else {
      plan.fetched.push_back(&entry);
      plan.wanted += entry.length;
    }
  }
  // Past half the archive, one streamed download (unpacked while it arrives) is cheaper.
  if (plan.wanted > next.build_size / 2) return notUsed("most of the build changed");
  return plan;
}

// Folders made and every entry given the manifest's permissions, made safe.
void applyManifestPermissions(const BuildManifest& next, const fs::path& target) {
  for (const auto& entry : next.entries) {
    const fs::path placed = target / platform::pathFromUtf8(entry.path);
    const bool folder = entry.kind == ManifestEntry::Kind::Folder;
    if (folder) fs::create_directories(placed);
    const auto perms = static_cast<fs::perms>(safePermissions(entry.mode, folder));
    if ((fs::symlink_status(placed).permissions() & fs::perms::mask) != perms)
      fs::permissions(placed, perms, fs::perm_options::replace | fs::perm_options::nofollow);
  }
}

// Adjacent entries in one range.
std::vector<ByteRange> rangesOf(const std::vector<const ManifestEntry*>& entries) {
  std::vector<ByteRange> ranges;
  for (const ManifestEntry* entry : entries) {
    if (!ranges.empty() && ranges.back().first + ranges.back().length == entry->offset)
      ranges.back().length += entry->length;
    else
      ranges.push_back({entry->offset, entry->length});
  }
  return ranges;
}

// Ends the stream of fetched entries as an archive, and closes it.
bool endStream(File& stream) {
  return std::fseek(stream.get(), 0, SEEK_END) == 0 &&
         std::fwrite(kEmptyEndRecord, 1, sizeof kEmptyEndRecord, stream.get()) == sizeof kEmptyEndRecord &&
         std::fclose(stream.release()) == 0;
}

// Unpacks the proven stream of `entries` (in the archive's order) into `target`.
ExtractionResult unpackStream(std::FILE* stream, const std::vector<const ManifestEntry*>& entries, const fs::path& target,
                              const ExtractionLimits& limits, const CancelToken* cancel, VerifiedStamps& stamps) {
  ExpectedEntries expected;
  expected.entries = entries;
  expected.in_order = true;
  return extractZipStream(
      [&](void* buffer, int64_t length) -> int64_t {
        const std::size_t got = std::fread(buffer, 1, static_cast<std::size_t>(length), stream);
        return got == 0 && std::ferror(stream) ? -1 : static_cast<int64_t>(got);
      },
      target, limits, cancel, expected, &stamps);
}

}  // namespace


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

// Assembles the offered build from the installed files that did not change and the fetched
// changes, when the installed build has a manifest; nothing is staged when the whole build is
// to be downloaded instead.
InstallResult Installer::stageFromDelta() {
  const auto installed = InstalledManifest::load(work_.app_dir);
  if (!installed) {
    Logger::instance().info("Downloading the whole build: no manifest of the installed build");
    return {};
  }
  createPrivateDirectory(work_.extract_dir);
  step("Fetching what changed since the installed build...");
  const InstallResult delta = assembleFromDelta(*installed);
  if ((!delta && delta.error() == UpdateError::Cancelled) || cancelled()) return cancelledInstall();
  if (!delta) {
    Logger::instance().info("Downloading the whole build: " + delta.message());
    stamps_.clear();
    transferred_ = 0;
    createPrivateDirectory(work_.temp_dir);
    return {};
  }
  staged_ = true;
  step("Build assembled from the installation and the fetched changes");
  return {};
}

InstallResult Installer::assembleFromDelta(const InstalledManifest& installed) {
  const BuildManifest& next = manifest_->manifest;
  auto planned = planDelta(next, installed, work_.app_dir);
  if (!planned) return planned.failure();
  DeltaPlan& plan = planned.value();
  if (InstallResult fetched = fetchAndUnpack(plan.fetched); !fetched) return fetched;

  // A file may have been written while the ranges were fetched: each is checked again as it is
  // taken, and one that changed is fetched after all.
  std::vector<const ManifestEntry*> changed;
  if (InstallResult taken = takeFromInstallation(plan, installed, changed); !taken) return taken;
  if (!changed.empty()) {
    Logger::instance().info(std::to_string(changed.size()) + " installed file(s) changed during the update; fetching them");
    std::sort(changed.begin(), changed.end(), [](const ManifestEntry* a, const ManifestEntry* b) { return a->offset < b->offset; });
    if (InstallResult fetched = fetchAndUnpack(changed); !fetched) return fetched;
    plan.fetched.insert(plan.fetched.end(), changed.begin(), changed.end());
  }

  applyManifestPermissions(next, fs::canonical(work_.extract_dir));
  Logger::instance().info("delta: " + std::to_string(plan.fetched.size()) + " of " + std::to_string(plan.files) + " files, " +
                          std::to_string(transferred_) + " of " + std::to_string(next.build_size) + " bytes");
  return {};
}

InstallResult Installer::takeFromInstallation(const DeltaPlan& plan, const InstalledManifest& installed,
                                              std::vector<const ManifestEntry*>& changed) {
  for (const auto& [entry, from] : plan.taken) {
    if (cancelled()) return Failure{UpdateError::Cancelled, "cancelled"};
    const auto taken = takeInstalledFile(*entry, from, installed);
    if (!taken) return taken.failure();
    if (taken.value() == TakenFile::Changed) changed.push_back(entry);
  }
  return {};
}

// Fetches the entries' ranges (adjacent ones in one request) into a stream file, proves them
// against the manifest and unpacks them into the staging folder.
// Fails as Cancelled, or as Other saying why the delta cannot be used.
InstallResult Installer::fetchAndUnpack(const std::vector<const ManifestEntry*>& entries) {
  if (entries.empty()) return {};
  const std::vector<ByteRange> ranges = rangesOf(entries);
  const fs::path streamPath = work_.temp_dir / "delta.stream";
  std::error_code ec;
  fs::remove(streamPath, ec);
  File stream(platform::createExclusiveBinary(streamPath), &std::fclose);
  if (!stream) return notUsed("cannot create " + platform::utf8Of(streamPath));
  // The ranges lie one after the other in the stream, in the archive's order.
  std::vector<int64_t> at(ranges.size(), 0);
  for (std::size_t i = 1; i < ranges.size(); ++i) at[i] = at[i - 1] + ranges[i - 1].length;
  std::mutex streamLock;
  const RangeSink sink = [&](std::size_t index, int64_t offset, const char* data, std::size_t length) {
    std::lock_guard guard(streamLock);
    return platform::seekTo(stream.get(), at[index] + offset) && std::fwrite(data, 1, length, stream.get()) == length;
  };
  trace("Fetching " + std::to_string(ranges.size()) + " range(s) of the build");
  const RangeFetchResult fetch =
      http_ ? http_->fetchRanges(offer_.url, ranges, manifest_->manifest.build_size, sink, downloadProgress(), cancel_)
            : RangeFetchResult{false, "no HTTP client", NetError::Other};
  transferred_ += fetch.transferred;
  if (!fetch.success && fetch.failure == NetError::Cancelled) return Failure{UpdateError::Cancelled, fetch.error};
  if (!fetch.success) return notUsed("the changed files could not be fetched: " + fetch.error);
  if (!endStream(stream)) return notUsed("cannot write " + platform::utf8Of(streamPath));
  stream.reset(platform::openReadBinary(streamPath));
  if (!stream) return notUsed("cannot read " + platform::utf8Of(streamPath));
  if (InstallResult proven = proveRanges(stream.get(), entries); !proven) return proven;
  std::rewind(stream.get());
  const ExtractionResult unpacked = unpackStream(stream.get(), entries, fs::canonical(work_.extract_dir), request_.limits,
                                                 cancel_, stamps_);
  stream.reset();
  fs::remove(streamPath, ec);
  if (!unpacked && unpacked.error() == ExtractError::Cancelled) return Failure{UpdateError::Cancelled, unpacked.message()};
  if (!unpacked) return notUsed("the fetched entries could not be unpacked: " + unpacked.message());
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
  const fs::path to = fs::canonical(work_.extract_dir) / platform::pathFromUtf8(entry.path);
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
    return notUsed("cannot take " + from + " from the installation: " + cloned.message());
  const auto sourceAfter = platform::stampOf(source);
  if (!sourceAfter || !InstalledManifest::sameFile(*sourceAfter, *before)) {
    fs::remove(to);
    return TakenFile::Changed;
  }
  fs::last_write_time(to, fs::last_write_time(source));
  fs::permissions(to, perms, fs::perm_options::replace | fs::perm_options::nofollow);
  const auto copied = platform::stampOf(to);
  if (!copied || copied->size != entry.size) return notUsed("cannot take " + from + " from the installation");
  stamps_[entry.path] = *copied;
  return TakenFile::Taken;
}

}  // namespace tavrin
