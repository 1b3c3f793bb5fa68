#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::service {

// True for a folder or file name that may be used as one path component: not empty, not "."
// or "..", no slash or backslash, no leading dot (hidden files stay unpublished).
bool isSafeComponent(const std::string& name);

// Rollout numbers run from 0 to kWholeShare - 1; a release rolled out to `share` of them
// reaches the numbers below `share` (per ten thousand), so widening keeps everyone it reached.
inline constexpr int kWholeShare = 10000;

// How far a release is rolled out, as its release.json states it ("rollout_percent", "halted").
struct RolloutState {
  int share = kWholeShare;  // per ten thousand installs
  bool halted = false;
  // A release.json that is there but cannot be read, or states a share that is no percentage,
  // holds its release back: a damaged partial rollout must never reach everyone.
  bool unreadable = false;
  bool offered() const { return !halted && !unreadable; }
};

// The rollout state of the version folder `folder` (a whole, running rollout when it has no
// release.json).
RolloutState rolloutStateOf(const std::filesystem::path& folder);

// A share in percent, as a release.json states it, per ten thousand; nullopt when it is no
// number from 0 to 100.
std::optional<int> shareOfPercent(double percent);

// The rollout number a question carries: exactly one "rollout" value written as a decimal number
// from 0 to 9999 without leading zeros. Anything else (none, several, a sign, a fraction, too
// large) is no number, which no partial rollout includes.
std::optional<int> rolloutNumberOf(const std::multimap<std::string, std::string>& params);

struct Build {
  std::string app_id;
  std::string platform;
  std::string version;
  std::filesystem::path file;
  std::string file_name;
  int64_t size = 0;
  // From release.json: a digest served instead of the computed one, and the address of the
  // static mirror that serves the release's files (empty: the service serves them).
  std::optional<std::string> stated_sha256;
  std::string files_base_url;
  RolloutState rollout;
  // The offer as the publisher signed it (tavrin-publish --signing-key): stated when the service
  // has no key of its own and states the same url.
  struct SignedOffer {
    std::string url;
    std::string expires;
    std::string signature;
  };
  std::optional<SignedOffer> signed_offer;
};

// The publishing folder: ROOT/<app_id>/<platform>/<channel>/<version>/<one build file>.
class Catalog {
 public:
  explicit Catalog(std::filesystem::path root);

  // The channel's newest build, read from the folder now.
  // The channel's newest build, read from the folder now, whatever its rollout.
  std::optional<Build> newest(const std::string& appId, const std::string& platform, const std::string& channel) const;

  // The builds that some install may be offered, newest first: what `offered` chooses from.
  std::vector<Build> offeredBuilds(const std::string& appId, const std::string& platform,
                                   const std::string& channel) const;

  // The names of the channel folders published for an application and platform, in ascending
  // byte order (a name that could not be a path component, or a hidden folder, is none).
  std::vector<std::string> channels(const std::string& appId, const std::string& platform) const;

  struct Manifest {
    std::string bytes;
    std::string sha256;
  };

  // What a channel offers, with everything a check reply states about it, worked out once.
  // Immutable: a question answered from it never sees half of a release being published.
  struct Release {
    Build build;
    std::string sha256;                        // empty: the build cannot be read
    std::shared_ptr<const Manifest> manifest;  // null: none
  };

  // The release the channel offers, as the folder holds it now, to the install with
  // `rolloutNumber` (nullopt: one without a number): the newest release that is not halted and
  // whose share includes the number; null when there is none. It depends on nothing else, so every
  // copy of the service answers alike. The channel's releases are kept in memory and read again
  // only when one of the folders or files they were read from changes. The first question after
  // a change waits for the new releases to be read (a new build is hashed once); questions that
  // come meanwhile wait for it too, so none sees the old state after one has seen the new.
  std::shared_ptr<const Release> offered(const std::string& appId, const std::string& platform,
                                         const std::string& channel, std::optional<int> rolloutNumber = std::nullopt);

  // SHA-256 of a build, computed once per (path, size, modification time).
  std::string digestOf(const Build& build);

  // The manifest offered beside a build file: the publisher's `<build file>.manifest.json` when
  // the version folder holds one, else one made from the ZIP, once per (path, size, modification
  // time). Null when there is none: not a ZIP, or one no manifest can be made of (the reason
  // goes to standard error once).
  std::shared_ptr<const Manifest> manifestOf(const std::filesystem::path& buildFile);

  // The file behind a /files/ path, or nullopt when it does not name a published file inside
  // the root.
  std::optional<std::filesystem::path> resolveFile(const std::string& relative) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  struct CachedDigest {
    int64_t size = 0;
    int64_t mtime_ns = 0;
    std::string sha256;
  };

  struct CachedManifest {
    int64_t size = 0;
    int64_t mtime_ns = 0;
    std::shared_ptr<const Manifest> manifest;  // null: none can be made
  };

  // What a channel's release was read from, and how each path looked then.
  struct PathStamp {
    std::filesystem::path path;
    bool exists = false;
    int64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t inode = 0;
  };
  static PathStamp stampOf(const std::filesystem::path& path);
  static bool stillFresh(const std::vector<PathStamp>& stamps);
  // Every path still looks as it did when stamped, however young the stamps.
  static bool unchanged(const std::vector<PathStamp>& stamps);

  struct ChannelState {
    // Newest first, halted ones left out, down to the newest one rolled out to everyone (older
    // ones are never offered).
    std::vector<std::shared_ptr<const Release>> releases;
    std::vector<PathStamp> stamps;
    std::shared_ptr<const Release> forNumber(std::optional<int> rolloutNumber) const;
  };
  struct ChannelSlot {
    std::mutex reload_lock;
    std::shared_ptr<const ChannelState> state;  // under channels_lock_
  };
  std::optional<Build> scanChannel(const std::string& appId, const std::string& platform, const std::string& channel,
                                   std::vector<PathStamp>* stamps) const;
  std::vector<Build> scanOffered(const std::string& appId, const std::string& platform, const std::string& channel,
                                 std::vector<PathStamp>& stamps) const;
  std::shared_ptr<const ChannelState> readChannel(const std::string& appId, const std::string& platform,
                                                  const std::string& channel);
  // The channel's slot and what it holds now; a slot is made only for a channel folder that exists,
  // so questions about made-up names leave nothing behind.
  std::pair<std::shared_ptr<ChannelSlot>, std::shared_ptr<const ChannelState>> slotFor(const std::string& key,
                                                                                      const std::filesystem::path& folder);

  std::string digestOfFile(const std::filesystem::path& file, int64_t size);
  // `path` resolved, when it leads to a regular file inside the root.
  std::optional<std::filesystem::path> insideRoot(const std::filesystem::path& path) const;

  std::filesystem::path root_;
  std::filesystem::path canonical_root_;
  std::mutex cache_lock_;
  std::map<std::string, CachedDigest> digests_;
  std::map<std::string, CachedManifest> manifests_;
  std::shared_mutex channels_lock_;  // questions only read; a reload writes
  std::map<std::string, std::shared_ptr<ChannelSlot>> channels_;
};

// A manifest published beside a build is called like the build with this suffix.
inline constexpr const char* kManifestSuffix = ".manifest.json";
inline std::string manifestFileName(const std::string& buildFileName) { return buildFileName + kManifestSuffix; }
bool isManifestFileName(const std::string& name);

// Lower-case hex SHA-256 of bytes in memory.
std::string sha256OfBytes(const std::string& bytes);

// Lower-case hex SHA-256 of a file read in blocks; empty when it cannot be read.
std::string sha256OfFile(const std::filesystem::path& file);

}  // namespace tavrin::service
