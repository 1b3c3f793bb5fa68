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
  std::optional<Build> newest(const std::string& appId, const std::string& platform, const std::string& channel) const;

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

  // The channel's release as the folder holds it now (null: nothing published), kept in memory
  // and read again only when one of the folders or files it was read from changes. The first
  // question after a change waits for the new release to be read (a new build is hashed once);
  // questions that come meanwhile wait for it too, so none sees the old release after one has
  // seen the new.
  std::shared_ptr<const Release> offered(const std::string& appId, const std::string& platform,
                                         const std::string& channel);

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
    std::shared_ptr<const Release> release;
    std::vector<PathStamp> stamps;
  };
  struct ChannelSlot {
    std::mutex reload_lock;
    std::shared_ptr<const ChannelState> state;  // under channels_lock_
  };
  std::optional<Build> scanChannel(const std::string& appId, const std::string& platform, const std::string& channel,
                                   std::vector<PathStamp>* stamps) const;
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
