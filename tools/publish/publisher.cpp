/*
 * Carries out the publishing tool's actions on a channel folder: publishing a build folder as a
 * new version, setting a release's rollout share or halt, signing its offer again, withdrawing it,
 * and listing releases. Publishing collects and checks the build's entries, writes the ZIP and a
 * manifest with chunks into a staging folder named after the process, proves that manifest against
 * the ZIP and the build, writes release.json when it states anything, then flushes and renames the
 * staging folder into place. Changes to an existing release pass through changeReleaseFile, which
 * takes a lock file and replaces release.json by rename. Withdrawal renames the version folder to
 * a ".withdrawn-" name that listing reads back.
 */
#include "publisher.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "build_manifest.h"
#include "chunk_proof.h"
#include "link_token.h"
#include "offer_signer.h"
#include "update/protocol/offer_text.h"
#include "catalog.h"
#include "platform/file_lock.h"
#include "platform/windows_name_rules.h"
#include "update/protocol/build_manifest.h"
#include "update/protocol/entry_names.h"
#include "update/protocol/version_order.h"
#include "zip_writer.h"

namespace tavrin::publish {
namespace fs = std::filesystem;

namespace {

// Withdrawn folders start with this prefix; listReleases recognises them by it.
constexpr const char* kWithdrawnPrefix = ".withdrawn-";
// Separates a repeated withdrawal's number from the version; no version holds it.
constexpr char kWithdrawalNumber = '~';

// The two failure kinds most steps below return.
Failure<PublishError> refused(std::string why) { return Failure{PublishError::RefusedName, std::move(why)}; }
Failure<PublishError> storage(std::string why) { return Failure{PublishError::Storage, std::move(why)}; }

// A share per ten thousand as release.json states it: a whole percentage as an integer.
nlohmann::json percentOfShare(int share) {
  // 1000 is stated as 10; 1250 as 12.5.
  if (share % 100 == 0) return share / 100;
  return share / 100.0;
}

// One entry of the build folder: executable mirrors the owner's execute bit, and link_target is
// set only for links.
struct BuildEntry {
  std::string name;  // relative, '/'-separated
  fs::file_type type = fs::file_type::regular;
  fs::path source;
  bool executable = false;
  std::string link_target;  // of a link, '/'-separated
};

// The build folder's entries in byte order of their names; links are kept as links.
Outcome<std::vector<BuildEntry>, PublishError> collectEntries(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return Failure{PublishError::NotFound, "no build folder at " + folder.string()};
  std::vector<BuildEntry> entries;
  // Iterates with an error code and stops on the first error; the iterator does not descend into
  // linked folders, and symlink_status records a link as a link.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::file_status status = it->symlink_status();
    BuildEntry entry{it->path().lexically_relative(folder).generic_string(), status.type(), it->path(), false, {}};
    if (entry.type != fs::file_type::regular && entry.type != fs::file_type::directory &&
        entry.type != fs::file_type::symlink)
      return refused(entry.name + " is neither a file, a folder nor a link");
    entry.executable = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
    if (entry.type == fs::file_type::symlink) entry.link_target = fs::read_symlink(entry.source).generic_string();
    entries.push_back(std::move(entry));
  }
  if (ec) return storage("cannot read the build folder: " + ec.message());
  if (entries.empty()) return refused("the build folder is empty");
  // Byte order puts a folder before its contents ("a" sorts before "a/b"), and the ZIP is written
  // in this order.
  std::sort(entries.begin(), entries.end(), [](const BuildEntry& a, const BuildEntry& b) { return a.name < b.name; });
  return entries;
}

// The names the launcher on `platform` would refuse to install, and links in a Windows build
// (Windows launchers refuse them).
Outcome<void, PublishError> checkNames(const std::vector<BuildEntry>& entries, const std::string& platform) {
  const bool windows = platform == "win";
  EntryNameSet names;
  std::set<std::string> foldedNames;  // Windows does not tell names apart by case
  for (const BuildEntry& entry : entries) {
    const bool folder = entry.type == fs::file_type::directory;
    // The set may refuse a name; folder tells it whether the entry is a folder.
    if (auto added = names.add(entry.name, folder); !added) return refused(added.message());
    if (entry.type == fs::file_type::symlink) {
      if (windows) return refused(entry.name + " is a link, which a Windows build cannot hold");
      const std::string& target = entry.link_target;
      // Empty and absolute targets are refused here; relative ones that climb out are caught by
      // checkLinksStayInside.
      if (target.empty() || target.front() == '/') return refused(entry.name + " is a link that leads outside the build");
    }
    if (!windows) continue;
    std::string folded;
    // Each step of the path is checked on its own and lowercased, so "Bin/App.exe" and
    // "bin/app.EXE" both fold to "bin/app.exe" and the second is refused.
    for (const fs::path& step : fs::path(entry.name)) {
      const std::string name = step.string();
      if (auto why = platform::refusedOnWindows(name)) return refused(entry.name + " is " + *why + " on Windows");
      if (!folded.empty()) folded += '/';
      std::transform(name.begin(), name.end(), std::back_inserter(folded),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    if (!foldedNames.insert(folded).second)
      return refused(entry.name + " differs from another name only by case, which Windows does not tell apart");
  }
  return {};
}

// Links whose target, resolved in the build folder as it stands (through the other links of the
// build, the way an installation would resolve it), lies outside the folder: every launcher
// refuses such a build as damaged, so it is not published.
Outcome<void, PublishError> checkLinksStayInside(const std::vector<BuildEntry>& entries, const fs::path& folder) {
  std::error_code ec;
  // The canonical root, so that resolved targets compare against the same form of the folder even
  // if it was given through a link or as a relative path.
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return storage("cannot read the build folder: " + ec.message());
  for (const BuildEntry& entry : entries) {
    if (entry.type != fs::file_type::symlink) continue;
    // weakly_canonical follows the links that exist, other links of the build among them, and
    // keeps a missing tail as written; root /b with link /b/lib/x to "../../etc" resolves to /etc,
    // relative "../etc", refused.
    const fs::path resolved = fs::weakly_canonical(entry.source.parent_path() / fs::path(entry.link_target), ec);
    const fs::path inside = resolved.lexically_relative(root);
    // lexically_relative gives an empty path when the two paths cannot be related; that is refused
    // as well.
    if (ec || inside.empty() || *inside.begin() == "..")
      return refused(entry.name + " is a link that leads outside the build (" + entry.link_target + ")");
  }
  return {};
}

// The manifest, made by decoding the ZIP, lists for every file of the build folder the content
// the folder holds: launchers install the files decoded from the proven archive without hashing
// them again, so a manifest that disagrees with its own archive must never be signed.
Outcome<void, PublishError> checkManifestMatchesBuild(const std::string& manifestText, const std::vector<BuildEntry>& entries) {
  std::string why;
  const auto manifest = BuildManifest::parse(manifestText, &why);
  if (!manifest) return refused("the manifest made of this build cannot be read: " + why);
  std::map<std::string, const ManifestEntry*> listed;
  // emplace keeps the first entry for a path listed twice.
  for (const ManifestEntry& entry : manifest->entries) listed.emplace(entry.path, &entry);
  for (const BuildEntry& entry : entries) {
    // Only regular files are compared; folders and links carry no content to hash.
    if (entry.type != fs::file_type::regular) continue;
    const auto found = listed.find(entry.name);
    if (found == listed.end() || found->second->kind != ManifestEntry::Kind::File)
      return refused("the ZIP does not hold " + entry.name + " as a file");
    // Each file of the build is hashed again from disk and compared with the digest the manifest
    // states.
    if (found->second->sha256 != service::sha256OfFile(entry.source))
      return refused("the ZIP's " + entry.name + " does not decode to the build folder's file");
  }
  return {};
}

using FileChunks = std::map<std::string, std::vector<ManifestChunk>>;

// The ZIP of the build folder; the chunks of each file of at least `chunkedSize` bytes, by name.
Outcome<FileChunks, PublishError> writeZip(const std::vector<BuildEntry>& entries, const fs::path& zipPath,
                                           int64_t chunkedSize) {
  ZipWriter zip(zipPath);
  FileChunks chunks;
  for (const BuildEntry& entry : entries) {
    if (entry.type == fs::file_type::directory) {
      if (auto added = zip.addFolder(entry.name + "/"); !added) return storage(added.message());
    } else if (entry.type == fs::file_type::symlink) {
      if (auto added = zip.addLink(entry.name, entry.link_target); !added) return storage(added.message());
    } else {
      std::error_code ec;
      const auto size = static_cast<int64_t>(fs::file_size(entry.source, ec));
      if (ec) return storage("cannot read " + entry.source.string());
      // Mode 0755 or 0644 follows the owner's execute bit only; the last argument asks for chunks
      // once the size reaches the threshold, and only a non-empty chunk list is recorded.
      auto added = zip.addFile(entry.name, entry.source, entry.executable ? 0755 : 0644, size >= chunkedSize);
      if (!added) return storage(added.message());
      if (!added->empty()) chunks.emplace(entry.name, std::move(added.value()));
    }
  }
  // The ZIP must be finished before makeBuildManifest and proveChunks read it back.
  if (auto finished = zip.finish(); !finished) return storage(finished.message());
  return chunks;
}

// The manifest made of the ZIP, with the chunks its writer cut the large files into; proven
// against the ZIP before it is used.
Outcome<std::string, PublishError> withChunks(const std::string& manifestText, FileChunks chunks, const fs::path& zip) {
  std::string why;
  auto manifest = BuildManifest::parse(manifestText, &why);
  if (!manifest) return refused("the manifest made of this build cannot be read: " + why);
  // Counts the chunked files the manifest names; a file the writer chunked but the manifest lacks
  // leaves placed short of chunks.size().
  std::size_t placed = 0;
  for (ManifestEntry& entry : manifest->entries) {
    const auto found = chunks.find(entry.path);
    if (found == chunks.end()) continue;
    entry.chunks = std::move(found->second);
    ++placed;
  }
  if (placed != chunks.size()) return refused("the ZIP does not list every file it was written with");
  std::string text = manifest->toText();
  // The emitted text is parsed again so the proof runs on exactly what will be written.
  const auto reread = BuildManifest::parse(text, &why);
  if (!reread) return refused("the chunks of this build cannot be listed: " + why);
  if (auto proven = proveChunks(zip, *reread); !proven) return refused(proven.message());
  return text;
}

Outcome<void, PublishError> writeFile(const fs::path& path, const std::string& bytes) {
  // Closed before the check, so a failure writing the last buffered bytes is also seen.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  if (!out) return storage("cannot write " + path.string());
  return {};
}

Outcome<void, PublishError> checkChannel(const Channel& channel) {
  // Each of these becomes a folder name under the root; isSafeComponent decides whether it may.
  for (const std::string* part : {&channel.app, &channel.platform, &channel.channel}) {
    if (!service::isSafeComponent(*part)) return Failure{PublishError::BadArgument, "\"" + *part + "\" cannot name a folder"};
  }
  return {};
}

// What the release states beside its build (an empty object: nothing): the mirror's address,
// the share it is rolled out to, and the offer signed with the publisher's key, exactly as the
// service will state it for this release on a channel without a password (a guarded link
// carries a token that changes every hour, which only a service holding the key can sign).
Outcome<nlohmann::json, PublishError> releaseFile(const Channel& channel, const std::string& version,
                                                  const ReleaseDetails& details, const service::OfferSigner* signer,
                                                  const fs::path& zip, const std::string& manifest) {
  // An empty object means publishRelease writes no release.json.
  nlohmann::json release = nlohmann::json::object();
  const std::string mirror = service::trimmedFilesBaseUrl(details.files_base_url);
  if (!mirror.empty()) release["files_base_url"] = mirror;
  // Only a partial share is stated; the whole share leaves the key out, and 2550 is stated as
  // 25.5.
  if (details.rollout_share < service::kWholeShare) release["rollout_percent"] = percentOfShare(details.rollout_share);
  if (signer) {
    std::error_code ec;
    const std::string url =
        service::releaseFileLink(mirror, {channel.app, channel.platform, channel.channel, version, zip.filename().string()}).url;
    const std::string expires = service::OfferSigner::expiresIn(details.signature_ttl_seconds);
    const auto text = canonicalOfferText({channel.app, channel.platform, channel.channel, version, url,
                                          service::sha256OfFile(zip), static_cast<int64_t>(fs::file_size(zip, ec)),
                                          service::sha256OfBytes(manifest), expires});
    // An empty signature, from offer text that cannot be made or from the signer, fails the
    // release, as does an error reading the ZIP's size.
    const std::string signature = text ? signer->sign(*text) : std::string();
    if (signature.empty() || ec) return storage("cannot sign the offer of " + zip.string());
    release["signed_offer"] = {{"url", url}, {"expires", expires}, {"signature", signature}};
  }
  return release;
}

// Two-space indentation and a closing newline, the same for every writer of release.json.
std::string releaseText(const nlohmann::json& release) { return release.dump(2) + "\n"; }

// Everything written to the file system that holds `folder` reaches the disk (and nothing on
// the machine's other file systems is waited for).
void flushFileSystemOf(const fs::path& folder) {
  // If the folder cannot be opened, sync() flushes every file system instead.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    ::sync();
    return;
  }
  ::syncfs(fd);
  ::close(fd);
}

// Staging folders of publishers that were killed: `.publishing-<version>-<pid>` of a process
// that is gone.
void removeAbandonedStaging(const fs::path& channelFolder) {
  std::error_code ec;
  const std::string prefix = ".publishing-";
  for (const auto& entry : fs::directory_iterator(channelFolder, ec)) {
    const std::string name = entry.path().filename().string();
    const auto dash = name.rfind('-');
    // The name must start with ".publishing-" and its last '-' must come after the prefix:
    // ".publishing-1.2.0-rc1-4242" gives pid "4242", even though the version holds dashes.
    if (name.rfind(prefix, 0) != 0 || dash == std::string::npos || dash < prefix.size()) continue;
    const std::string pid = name.substr(dash + 1);
    if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // Signal 0 only asks whether the process exists; success or any error but ESRCH, such as EPERM
    // for another user's process, keeps the folder.
    if (::kill(static_cast<pid_t>(std::stol(pid)), 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

// The staged release as the channel's new version folder: one rename, after everything in it
// was written and flushed.
Outcome<Published, PublishError> placeRelease(const fs::path& staging, const fs::path& target, const std::string& zipName) {
  // Flushed first, so the renamed folder never names files whose bytes are not yet on disk.
  flushFileSystemOf(staging);
  std::error_code ec;
  fs::rename(staging, target, ec);
  if (ec) return storage("cannot put the release in place: " + ec.message());
  return Published{target / zipName, target / service::manifestFileName(zipName)};
}

}  // namespace

Outcome<Published, PublishError> publishRelease(const Channel& channel, const std::string& version,
                                                const fs::path& buildFolder, const ReleaseDetails& details) {
  // Arguments are checked before anything is written.
  if (auto checked = checkChannel(channel); !checked) return checked.failure();
  if (!details.files_base_url.empty()) {
    if (const auto refused = service::refusedFilesBaseUrl(details.files_base_url))
      return Failure{PublishError::BadArgument, "--files-base-url " + details.files_base_url + ": " + *refused};
  }
  std::optional<service::OfferSigner> signer;
  try {
    // The signer's constructor may throw on a bad key; that becomes BadArgument.
    if (!details.signing_key.empty()) signer.emplace(details.signing_key);
  } catch (const std::exception& e) {
    return Failure{PublishError::BadArgument, e.what()};
  }
  if (!looksLikeVersion(version))
    return Failure{PublishError::BadArgument, "\"" + version + "\" is not a version (it must start with a digit)"};
  const service::Catalog catalog(channel.root);
  // The version must be strictly newer than the newest the catalog offers; equal counts as not
  // newer, so "1.0" is refused after "1.0.0".
  if (const auto latest = catalog.newest(channel.app, channel.platform, channel.channel);
      latest && compareVersions(version, latest->version) <= 0)
    return Failure{PublishError::NotNewer, "the " + channel.channel + " channel already offers " + latest->version +
                                               "; a release must be newer"};
  std::error_code ec;
  const fs::path target = channel.folder() / version;
  // symlink_status, so even a dangling link of that name blocks the version.
  if (fs::exists(fs::symlink_status(target, ec)))
    return Failure{PublishError::NotNewer, target.string() + " exists already"};

  auto entries = collectEntries(buildFolder);
  if (!entries) return entries.failure();
  if (auto names = checkNames(*entries, channel.platform); !names) return names.failure();
  if (auto links = checkLinksStayInside(*entries, buildFolder); !links) return links.failure();

  fs::create_directories(channel.folder(), ec);
  // Stale staging of killed publishers goes before this one is made.
  removeAbandonedStaging(channel.folder());
  // The pid in the name keeps concurrent publishers apart and lets removeAbandonedStaging tell
  // live staging from dead.
  const fs::path staging = channel.folder() / (".publishing-" + version + "-" + std::to_string(::getpid()));
  // Clears a leftover of an earlier process that had the same pid.
  fs::remove_all(staging, ec);
  if (!fs::create_directory(staging, ec)) return storage("cannot create " + staging.string() + ": " + ec.message());
  const std::string zipName = channel.app + "-" + version + ".zip";
  // Every step writes inside staging, so any failure ends in the one removal below.
  auto built = [&]() -> Outcome<Published, PublishError> {
    auto zipped = writeZip(*entries, staging / zipName, details.chunked_file_size);
    if (!zipped) return zipped.failure();
    const auto made = service::makeBuildManifest(staging / zipName);
    if (!made) return refused("the launcher could not read this build: " + made.message());
    const auto manifest = withChunks(made.value(), std::move(zipped.value()), staging / zipName);
    if (!manifest) return manifest.failure();
    // Checked before the manifest is written or the offer signed over it.
    if (auto matches = checkManifestMatchesBuild(manifest.value(), *entries); !matches) return matches.failure();
    if (auto written = writeFile(staging / service::manifestFileName(zipName), manifest.value()); !written)
      return written.failure();
    const auto release = releaseFile(channel, version, details, signer ? &*signer : nullptr, staging / zipName,
                                     manifest.value());
    if (!release) return release.failure();
    if (!release->empty()) {
      if (auto written = writeFile(staging / "release.json", releaseText(*release)); !written) return written.failure();
    }
    return placeRelease(staging, target, zipName);
  }();
  // On success the staging folder has already been renamed to the target, so only a failure
  // removes it.
  if (!built) fs::remove_all(staging, ec);
  return built;
}

namespace {

// The folder of release `version` of the channel.
Outcome<fs::path, PublishError> releaseFolder(const Channel& channel, const std::string& version) {
  std::error_code ec;
  const fs::path folder = channel.folder() / version;
  // symlink_status, so a link named like a version is not taken as a release.
  if (!looksLikeVersion(version) || !fs::is_directory(fs::symlink_status(folder, ec)))
    return Failure{PublishError::NotFound, "the " + channel.channel + " channel has no release " + version};
  return folder;
}

// Changes the release.json of the release in `folder` through `change`, as one rename: the
// service reads the old file or the new one, never a mix. Changes of one release are made one at
// a time (a halt must not be lost to a widening made at the same moment). A file that cannot be
// read is refused, unless `replaceUnreadable`: a halt then states nothing but the halt.
template <typename Change>
Outcome<void, PublishError> changeReleaseFile(const fs::path& folder, Change change, bool replaceUnreadable = false) {
  platform::FileLock lock;
  const std::string lockPath = (folder / ".release.lock").string();
  // A busy lock is retried every 50 ms up to 200 times, about ten seconds; any other lock error
  // fails at once.
  for (int attempt = 0; !lock.tryLock(lockPath); ++attempt) {
    if (!lock.busy() || attempt >= 200) return storage("cannot lock " + lockPath + ": " + lock.error());
    ::usleep(50'000);
  }
  const fs::path path = folder / "release.json";
  nlohmann::json release = nlohmann::json::object();
  std::error_code ec;
  // A missing release.json starts as an empty object; anything present is read.
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) {
    std::ifstream current(path, std::ios::binary);
    try {
      release = nlohmann::json::parse(current);
      // Valid JSON that is not an object, such as an array, counts as unreadable.
      if (!release.is_object()) throw std::runtime_error("not an object");
    } catch (const std::exception&) {
      if (!replaceUnreadable) return storage("cannot read " + path.string());
      release = nlohmann::json::object();
    }
  }
  // A refused change writes nothing.
  if (auto changed = change(release); !changed) return changed;
  // The part file lies in the same folder, so the rename below replaces release.json within one
  // file system.
  const fs::path part = folder / (".release.json." + std::to_string(::getpid()) + ".part");
  if (auto written = writeFile(part, releaseText(release)); !written) {
    fs::remove(part, ec);
    return written;
  }
  // The first flush puts the new bytes on disk before the rename exposes them; the second makes
  // the rename itself last.
  flushFileSystemOf(folder);
  fs::rename(part, path, ec);
  if (ec) {
    fs::remove(part, ec);
    return storage("cannot replace release.json: " + ec.message());
  }
  flushFileSystemOf(folder);
  return {};
}

}  // namespace

Outcome<void, PublishError> resignRelease(const Channel& channel, const std::string& version,
                                          const ReleaseDetails& details) {
  if (auto checked = checkChannel(channel); !checked) return checked;
  if (details.signing_key.empty()) return Failure{PublishError::BadArgument, "--sign needs --signing-key"};
  std::optional<service::OfferSigner> signer;
  try {
    signer.emplace(details.signing_key);
  } catch (const std::exception& e) {
    return Failure{PublishError::BadArgument, e.what()};
  }
  const fs::path folder = channel.folder() / version;
  const std::string zipName = channel.app + "-" + version + ".zip";
  std::error_code ec;
  if (!looksLikeVersion(version) || !fs::is_regular_file(folder / zipName, ec))
    return Failure{PublishError::NotFound, "the " + channel.channel + " channel has no release " + version};
  std::ifstream manifestFile(folder / service::manifestFileName(zipName), std::ios::binary);
  const std::string manifest{std::istreambuf_iterator<char>(manifestFile), std::istreambuf_iterator<char>()};
  if (!manifestFile || manifest.empty()) return storage("cannot read the manifest of " + version);
  return changeReleaseFile(folder, [&](nlohmann::json& release) -> Outcome<void, PublishError> {
    // The offer is signed again for the mirror address release.json already states, so the signed
    // link matches it; --files-base-url is not used here.
    ReleaseDetails kept = details;
    kept.files_base_url = release.value("files_base_url", std::string());
    const auto signedAgain = releaseFile(channel, version, kept, &*signer, folder / zipName, manifest);
    if (!signedAgain) return signedAgain.failure();
    // Everything else the release states (its rollout above all) stays as it was.
    release["signed_offer"] = signedAgain->at("signed_offer");
    return {};
  });
}

Outcome<void, PublishError> setRollout(const Channel& channel, const std::string& version, int share) {
  if (auto checked = checkChannel(channel); !checked) return checked;
  // Shares are per ten thousand, 0 to kWholeShare.
  if (share < 0 || share > service::kWholeShare)
    return Failure{PublishError::BadArgument, "a share runs from 0 to 100 %"};
  const auto folder = releaseFolder(channel, version);
  if (!folder) return folder.failure();
  return changeReleaseFile(*folder, [&](nlohmann::json& release) -> Outcome<void, PublishError> {
    if (share < service::kWholeShare)
      release["rollout_percent"] = percentOfShare(share);
    else
      release.erase("rollout_percent");
    // Any change of share also lifts a halt.
    release.erase("halted");
    return {};
  });
}

Outcome<void, PublishError> haltRelease(const Channel& channel, const std::string& version) {
  if (auto checked = checkChannel(channel); !checked) return checked;
  const auto folder = releaseFolder(channel, version);
  if (!folder) return folder.failure();
  return changeReleaseFile(
      *folder,
      [](nlohmann::json& release) -> Outcome<void, PublishError> {
        release["halted"] = true;
        return {};
      },
      /*replaceUnreadable=*/true);
}

Outcome<void, PublishError> withdrawRelease(const Channel& channel, const std::string& version) {
  if (auto checked = checkChannel(channel); !checked) return checked;
  if (!looksLikeVersion(version)) return Failure{PublishError::BadArgument, "\"" + version + "\" is not a version"};
  std::error_code ec;
  const fs::path release = channel.folder() / version;
  if (!fs::is_directory(fs::symlink_status(release, ec)))
    return Failure{PublishError::NotFound, "the " + channel.channel + " channel has no release " + version};
  fs::path withdrawn = channel.folder() / (kWithdrawnPrefix + version);
  // The first free name wins: ".withdrawn-1.2", then ".withdrawn-1.2~2", ".withdrawn-1.2~3" and so
  // on.
  for (int n = 2; fs::exists(fs::symlink_status(withdrawn, ec)); ++n)
    withdrawn = channel.folder() / (kWithdrawnPrefix + version + kWithdrawalNumber + std::to_string(n));
  fs::rename(release, withdrawn, ec);
  if (ec) return storage("cannot withdraw " + version + ": " + ec.message());
  return {};
}

// Worked: "12.5" gives 1200 + 5 * 10 = 1250; "12.05" gives 1205; "7" gives 700; "100.01" gives
// 10001 and is refused; "12." and ".5" are refused.
std::optional<int> parseShare(const std::string& percent) {
  const auto point = percent.find('.');
  const std::string whole = percent.substr(0, point);
  const std::string fraction = point == std::string::npos ? std::string() : percent.substr(point + 1);
  auto digits = [](const std::string& text) { return text.find_first_not_of("0123456789") == std::string::npos; };
  if (whole.empty() || whole.size() > 3 || !digits(whole) || fraction.size() > 2 || !digits(fraction) ||
      (point != std::string::npos && fraction.empty()))
    return std::nullopt;
  const int share =
      std::stoi(whole) * 100 + (fraction.empty() ? 0 : std::stoi(fraction) * (fraction.size() == 1 ? 10 : 1));
  if (share > service::kWholeShare) return std::nullopt;
  return share;
}

std::vector<ListedRelease> listReleases(const Channel& channel) {
  std::vector<ListedRelease> releases;
  // A channel that cannot name folders lists nothing.
  if (!checkChannel(channel)) return releases;
  const auto offered = service::Catalog(channel.root).offeredBuilds(channel.app, channel.platform, channel.channel);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(channel.folder(), ec)) {
    if (!entry.is_directory(ec)) continue;
    const std::string name = entry.path().filename().string();
    if (looksLikeVersion(name)) {
      const service::RolloutState rollout = service::rolloutStateOf(entry.path());
      // Current means the catalog offers this version now.
      const bool current =
          std::any_of(offered.begin(), offered.end(), [&](const service::Build& b) { return b.version == name; });
      releases.push_back({name, false, current, rollout.share, rollout.halted, rollout.unreadable});
    } else if (name.rfind(kWithdrawnPrefix, 0) == 0) {
      // The version lies between the prefix and '~': ".withdrawn-1.2~3" gives "1.2"; with no '~',
      // find returns npos and substr takes the rest.
      releases.push_back({name.substr(std::string(kWithdrawnPrefix).size(), name.find(kWithdrawalNumber) -
                                                                             std::string(kWithdrawnPrefix).size()),
                          true, false});
    }
  }
  // stable_sort keeps directory order among equal versions, such as a release and its withdrawn
  // copies.
  std::stable_sort(releases.begin(), releases.end(),
                   [](const ListedRelease& a, const ListedRelease& b) { return compareVersions(a.version, b.version) < 0; });
  return releases;
}

}  // namespace tavrin::publish
