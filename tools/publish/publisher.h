#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/outcome.h"

namespace tavrin::publish {

enum class PublishError {
  BadArgument,  // an id, platform, channel or version that cannot name a folder of the catalog
  NotNewer,     // the channel already has this version or a newer one
  RefusedName,  // the build holds a name the launcher would refuse (or a link in a Windows build)
  NotFound,     // the build folder, or the version to withdraw, is not there
  Storage,      // the release could not be written
};

// One channel of the publishing folder: ROOT/<app>/<platform>/<channel>.
struct Channel {
  std::filesystem::path root;
  std::string app;
  std::string platform;
  std::string channel;
  std::filesystem::path folder() const { return root / app / platform / channel; }
};

struct Published {
  std::filesystem::path build;     // the ZIP
  std::filesystem::path manifest;  // its manifest, beside it
};

// Files from this size on are written in content-defined chunks that a launcher can fetch and
// inflate one by one (see zip_writer.h); smaller ones are fetched whole. The full flushes that
// make chunks decodable alone cost a little compression, too much for small files to be worth it.
inline constexpr int64_t kChunkedFileSize = 4 << 20;

// What a release states beside its build.
struct ReleaseDetails {
  // Per ten thousand installs: the share the release is rolled out to when it is published.
  int rollout_share = 10000;
  // Where a static mirror will serve the release's files (the publishing folder's layout under
  // this address); empty: the update service serves them.
  std::string files_base_url;
  // The publisher's Ed25519 key (PEM): the release's offer is signed here, so that a check
  // service without the key can state a signed offer. Empty: the service signs, if it can.
  std::string signing_key;
  int64_t signature_ttl_seconds = 90 * 24 * 3600;
  int64_t chunked_file_size = kChunkedFileSize;
};

// Makes `buildFolder` the channel's newest release `version`: a deterministic ZIP of the
// folder's contents (entries sorted, fixed times and owners, permissions reduced to 755/644, so
// the same files give the same bytes) and its manifest, written into a hidden folder and then
// renamed into place in one step, so that the service sees the old release or the new one and
// never half of one. Its details go into the release's release.json, which the service reads.
Outcome<Published, PublishError> publishRelease(const Channel& channel, const std::string& version,
                                                const std::filesystem::path& buildFolder,
                                                const ReleaseDetails& details = {});

// Takes `version` off the channel (renamed to a hidden folder the service skips, kept for the
// record): the channel offers its previous release again. Launchers that already installed it
// keep it.
Outcome<void, PublishError> withdrawRelease(const Channel& channel, const std::string& version);

// Signs release `version`'s offer again with `details.signing_key` (a signature that expires is
// renewed so), keeping its mirror address; release.json is replaced in one rename.
Outcome<void, PublishError> resignRelease(const Channel& channel, const std::string& version,
                                          const ReleaseDetails& details);

// Rolls release `version` out to `share` per ten thousand installs (widening keeps every install
// it reached; 10000 releases it to everyone) and ends a halt. One rename of its release.json:
// the service answers from it at the next question.
Outcome<void, PublishError> setRollout(const Channel& channel, const std::string& version, int share);

// Stops offering release `version` at the next question of every install. Installs that took it
// keep it and are offered nothing older; the next newer release reaches them.
Outcome<void, PublishError> haltRelease(const Channel& channel, const std::string& version);

// A share as the publisher writes it: a percentage from 0 to 100 with at most two decimals
// ("10", "12.5", "0.25"), per ten thousand; nullopt for anything else.
std::optional<int> parseShare(const std::string& percent);

struct ListedRelease {
  std::string version;
  bool withdrawn = false;
  bool current = false;  // offered: to everyone, or to `share` of the installs
  int share = 10000;     // per ten thousand installs
  bool halted = false;
  bool held_back = false;  // its release.json cannot be read
};

// The channel's releases, oldest first, withdrawn ones included.
std::vector<ListedRelease> listReleases(const Channel& channel);

}  // namespace tavrin::publish
