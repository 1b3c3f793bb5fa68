/*
 * Compares an installation directory with a build manifest, sorting each entry into proven,
 * missing or changed, and listing names on disk that the build lacks. `checkInstallation` first
 * totals file count and bytes, then checks the entries in manifest order with `hashFile`,
 * `checkFolder` or `checkLink`. It returns early with a partial result when the cancel token
 * fires. One `HashProgress` spans all files so that reports run against the whole total. The walk
 * for extra names comes last, and only when the check ran to the end.
 */
#include "update/install/installation_check.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <unordered_set>

#include "platform/file_io.h"
#include "platform/file_names.h"
#include "platform/file_stamp.h"
#include "platform/sha256.h"
#include "platform/utf8_path.h"
#include "update/protocol/entry_names.h"

namespace tavrin {
namespace fs = std::filesystem;

namespace {

using File = std::unique_ptr<std::FILE, decltype(&std::fclose)>;
using Clock = std::chrono::steady_clock;

// Manifests name folders with a trailing '/', the walk of the installation without.
std::string withoutTrailingSlash(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  // "a/b//" becomes "a/b", and "/" becomes empty.
  return path;
}

// Hands the hashed bytes to `progress` with the rate since the check began, at most once per
// 8 MiB so that a large installation does not flood the page.
class HashProgress {
 public:
  HashProgress(const TransferProgress& progress, int64_t total) : progress_(progress), total_(total) {}

  void add(int64_t bytes) {
    done_ += bytes;
    // Reports only once 8 MiB have accumulated since the last report, not on every call.
    if (done_ - reported_ >= (8 << 20)) report();
  }
  void report() {
    reported_ = done_;
    if (!progress_) return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
    // Gives the rate in bytes per second: 16 MiB after 2000 ms gives 8 MiB/s. Within the first
    // millisecond it gives 0, avoiding a division by zero.
    progress_(done_, total_, elapsed > 0 ? done_ * 1000 / elapsed : 0);
  }

 private:
  // A reference, so the caller's callback must outlive this object.
  const TransferProgress& progress_;
  int64_t total_;
  int64_t done_ = 0;
  int64_t reported_ = 0;
  Clock::time_point started_ = Clock::now();
};

enum class Verdict { Matches, Missing, Changed, Cancelled };

// Reads the file whole and compares its digest with the manifest's. The stamp taken before the
// reading must still hold after it: a file written meanwhile is not the file that was hashed.
Verdict hashFile(const fs::path& path, const ManifestEntry& entry, HashProgress& progress, const CancelToken* cancel,
                 platform::FileStamp& stamp) {
  const auto before = platform::stampOf(path);
  if (!before) {
    std::error_code ec;
    // No stamp for an existing path, for example one that cannot be examined, counts as changed
    // rather than missing.
    return fs::symlink_status(path, ec).type() == fs::file_type::not_found ? Verdict::Missing : Verdict::Changed;
  }
  // A length that differs settles it without reading.
  if (before->size != entry.size) {
    // The skipped size is still counted, so progress reaches the total.
    progress.add(entry.size);
    return Verdict::Changed;
  }
  File in(platform::openReadBinary(path), &std::fclose);
  if (!in) return Verdict::Changed;
  platform::Sha256 sha;
  std::vector<char> buffer(1 << 20);
  int64_t read = 0;
  for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), in.get())) > 0;) {
    // Cancellation is checked once per 1 MiB buffer.
    if (cancel && cancel->cancelled()) return Verdict::Cancelled;
    if (!sha.update(buffer.data(), got)) return Verdict::Changed;
    read += static_cast<int64_t>(got);
    progress.add(static_cast<int64_t>(got));
  }
  const bool failed = std::ferror(in.get()) != 0;
  in.reset();
  // A short file's unread remainder is counted, so the total still adds up.
  if (read < entry.size) progress.add(entry.size - read);
  const auto digest = sha.finish();
  const auto after = platform::stampOf(path);
  if (failed || !digest || read != entry.size || !after || !InstalledManifest::sameFile(*before, *after) ||
      !sameDigest(platform::Sha256::hex(*digest), entry.sha256))
    return Verdict::Changed;
  // The stamp recorded is the one from before the read, which the file was just shown to still
  // match.
  stamp = *before;
  return Verdict::Matches;
}

Verdict checkFolder(const fs::path& path) {
  std::error_code ec;
  const auto type = fs::symlink_status(path, ec).type();
  if (type == fs::file_type::not_found) return Verdict::Missing;
  // With `symlink_status`, a link to a folder is not a folder and counts as changed.
  return type == fs::file_type::directory ? Verdict::Matches : Verdict::Changed;
}

Verdict checkLink(const fs::path& path, const ManifestEntry& entry) {
  std::error_code ec;
  const auto type = fs::symlink_status(path, ec).type();
  if (type == fs::file_type::not_found) return Verdict::Missing;
  if (type != fs::file_type::symlink) return Verdict::Changed;
  const fs::path target = fs::read_symlink(path, ec);
  // The target must equal the manifest's text exactly once converted to UTF-8. A read error counts
  // as changed.
  return !ec && platform::utf8Of(target) == entry.target ? Verdict::Matches : Verdict::Changed;
}

// What the installation holds beyond the build: every name that is neither an entry nor a
// folder above one, nor one of the launcher's records. A folder that is not the build's is
// named once, not with everything inside it.
std::vector<std::string> extraNames(const fs::path& appDir, const BuildManifest& manifest) {
  std::unordered_set<std::string> files;
  std::unordered_set<std::string> folders;
  for (const auto& entry : manifest.entries) {
    const std::string path = withoutTrailingSlash(entry.path);
    (entry.kind == ManifestEntry::Kind::Folder ? folders : files).insert(platform::fileNameKey(path));
    // Adds every ancestor: "a/b/c.txt" adds the folders "a/b" and "a". The condition `slash > 0`
    // stops at a leading slash.
    for (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1))
      folders.insert(platform::fileNameKey(path.substr(0, slash)));
  }
  std::vector<std::string> extra;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(appDir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The relative path uses '/' separators, the form the manifest's names take.
    const std::u8string generic = it->path().lexically_relative(appDir).generic_u8string();
    const std::string name(generic.begin(), generic.end());
    const std::string key = platform::fileNameKey(name);
    // A link to a folder is not a folder here: it is matched against files and never descended
    // into.
    const bool folder = it->symlink_status(ec).type() == fs::file_type::directory;
    if (folder && folders.count(key)) continue;
    if (!folder && files.count(key)) continue;
    if (!folder && EntryNameSet::isLauncherFile(name)) continue;
    extra.push_back(folder ? name + "/" : name);
    // Skips a foreign folder's contents so that it is listed once, with a trailing '/'.
    if (folder) it.disable_recursion_pending();
  }
  return extra;
}

}  // namespace

InstallationCheck checkInstallation(const fs::path& appDir, const BuildManifest& manifest, const TransferProgress& progress,
                                    const CancelToken* cancel) {
  InstallationCheck check;
  for (const auto& entry : manifest.entries) {
    if (entry.kind != ManifestEntry::Kind::File) continue;
    ++check.files;
    check.bytes += entry.size;
  }
  HashProgress hashed(progress, check.bytes);
  // The first report shows 0 of the total before any file is read.
  hashed.report();
  for (const auto& entry : manifest.entries) {
    if (cancel && cancel->cancelled()) {
      check.cancelled = true;
      return check;
    }
    const fs::path path = appDir / platform::pathFromUtf8(withoutTrailingSlash(entry.path));
    platform::FileStamp stamp;
    Verdict verdict = Verdict::Matches;
    switch (entry.kind) {
      case ManifestEntry::Kind::File: verdict = hashFile(path, entry, hashed, cancel, stamp); break;
      case ManifestEntry::Kind::Folder: verdict = checkFolder(path); break;
      case ManifestEntry::Kind::Link: verdict = checkLink(path, entry); break;
    }
    switch (verdict) {
      case Verdict::Matches:
        // Only files get a proof, keyed by the manifest's path as written.
        if (entry.kind == ManifestEntry::Kind::File) check.proven[entry.path] = stamp;
        break;
      case Verdict::Missing: check.missing.push_back(entry.path); break;
      case Verdict::Changed: check.changed.push_back(entry.path); break;
      // Cancellation inside a file returns at once, without the extra names.
      case Verdict::Cancelled: check.cancelled = true; return check;
    }
  }
  // The final report is sent even when less than 8 MiB came in since the last one.
  hashed.report();
  check.extra = extraNames(appDir, manifest);
  return check;
}

}  // namespace tavrin
