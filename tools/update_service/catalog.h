#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tavrin::service {

// True for a folder or file name that may be used as one path component: not empty, not "."
// or "..", no slash or backslash, no leading dot (hidden files stay unpublished).
bool isSafeComponent(const std::string& name);

// True for a version folder's name: it starts with a digit and holds only letters, digits and
// ". - + _".
bool looksLikeVersion(const std::string& name);

struct Build {
  std::string version;
  std::filesystem::path file;
  std::string file_name;
  int64_t size = 0;
  std::optional<std::string> stated_sha256;  // from release.json, served instead of the digest
};

// The publishing folder: ROOT/<app_id>/<platform>/<channel>/<version>/<one build file>.
// Read anew on every question so that publishing while the service runs just works.
class Catalog {
 public:
  explicit Catalog(std::filesystem::path root);

  std::optional<Build> newest(const std::string& appId, const std::string& platform, const std::string& channel) const;

  // SHA-256 of a build, computed once per (path, size, modification time).
  std::string digestOf(const Build& build);

  // The manifest offered beside a build file: the publisher's `<build file>.manifest.json` when
  // the version folder holds one, else one made from the ZIP, once per (path, size, modification
  // time). Null when there is none: not a ZIP, or one no manifest can be made of (the reason
  // goes to standard error once).
  struct Manifest {
    std::string bytes;
    std::string sha256;
  };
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

  std::string digestOfFile(const std::filesystem::path& file, int64_t size);
  // `path` resolved, when it leads to a regular file inside the root.
  std::optional<std::filesystem::path> insideRoot(const std::filesystem::path& path) const;

  std::filesystem::path root_;
  std::filesystem::path canonical_root_;
  std::mutex cache_lock_;
  std::map<std::string, CachedDigest> digests_;
  std::map<std::string, CachedManifest> manifests_;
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
