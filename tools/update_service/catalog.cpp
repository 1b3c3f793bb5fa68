#include "catalog.h"

#include "build_manifest.h"
#include "link_token.h"
#include "platform/hex_text.h"
#include "update/protocol/version_order.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cmath>
#include <stdexcept>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace tavrin::service {
namespace fs = std::filesystem;

namespace {

int64_t mtimeNs(const fs::path& file) {
  std::error_code ec;
  const auto time = fs::last_write_time(file, ec);
  if (ec) return 0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// A version folder counts when it holds exactly one build file (release.json and manifests
// aside).
std::optional<Build> readVersionFolder(const fs::path& folder, const std::string& version) {
  std::error_code ec;
  std::optional<fs::path> buildFile;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name == "release.json" || isManifestFileName(name) || !isSafeComponent(name)) continue;
    if (!entry.is_regular_file(ec)) continue;
    if (buildFile) return std::nullopt;  // ambiguous: refuse rather than guess
    buildFile = entry.path();
  }
  if (!buildFile) return std::nullopt;
  Build build;
  build.version = version;
  build.file = *buildFile;
  build.file_name = buildFile->filename().string();
  build.size = static_cast<int64_t>(fs::file_size(*buildFile, ec));
  if (ec) return std::nullopt;
  build.rollout = rolloutStateOf(folder);
  std::ifstream release(folder / "release.json", std::ios::binary);
  if (release) {
    try {
      const auto meta = nlohmann::json::parse(release);
      if (meta.is_object() && meta.contains("sha256")) build.stated_sha256 = meta.at("sha256").get<std::string>();
      // An address no mirror could serve from is ignored: the service serves the files itself.
      if (meta.is_object() && meta.contains("files_base_url")) {
        const std::string mirror = meta.at("files_base_url").get<std::string>();
        if (!refusedFilesBaseUrl(mirror)) build.files_base_url = trimmedFilesBaseUrl(mirror);
      }
      if (meta.is_object() && meta.contains("signed_offer")) {
        const auto& offer = meta.at("signed_offer");
        build.signed_offer = Build::SignedOffer{offer.at("url").get<std::string>(), offer.at("expires").get<std::string>(),
                                                offer.at("signature").get<std::string>()};
      }
    } catch (const std::exception&) {
      // A broken release.json states nothing; the computed digest is served by the service
      // (and rolloutStateOf holds the release back).
    }
  }
  return build;
}

// The version folders of a channel folder, newest first.
std::vector<std::string> versionsNewestFirst(const fs::path& channelFolder) {
  std::vector<std::string> versions;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(channelFolder, ec)) {
    const std::string name = entry.path().filename().string();
    if (looksLikeVersion(name) && entry.is_directory(ec)) versions.push_back(name);
  }
  std::sort(versions.begin(), versions.end(),
            [](const std::string& a, const std::string& b) { return tavrin::compareVersions(a, b) > 0; });
  return versions;
}

}  // namespace

std::optional<int> shareOfPercent(double percent) {
  if (!(percent >= 0.0 && percent <= 100.0)) return std::nullopt;  // NaN too
  return static_cast<int>(std::lround(percent * 100.0));
}

RolloutState rolloutStateOf(const fs::path& folder) {
  RolloutState state;
  const fs::path file = folder / "release.json";
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) return state;
  std::ifstream in(file, std::ios::binary);
  try {
    const auto meta = nlohmann::json::parse(in);
    if (!meta.is_object()) throw std::runtime_error("not an object");
    if (meta.contains("rollout_percent")) {
      const auto& percent = meta.at("rollout_percent");
      const auto share = percent.is_number() ? shareOfPercent(percent.get<double>()) : std::nullopt;
      if (!share) throw std::runtime_error("no percentage");
      state.share = *share;
    }
    if (meta.contains("halted")) state.halted = meta.at("halted").get<bool>();
  } catch (const std::exception&) {
    state.unreadable = true;
  }
  return state;
}

std::optional<int> rolloutNumberOf(const std::multimap<std::string, std::string>& params) {
  if (params.count("rollout") != 1) return std::nullopt;
  const std::string& text = params.find("rollout")->second;
  if (text.empty() || text.size() > 4 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  int number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  return number;
}

bool isSafeComponent(const std::string& name) {
  if (name.empty() || name.front() == '.') return false;
  return name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

Catalog::Catalog(fs::path root) : root_(std::move(root)) {
  std::error_code ec;
  canonical_root_ = fs::canonical(root_, ec);
  if (ec) canonical_root_ = fs::absolute(root_, ec);
}

std::optional<Build> Catalog::newest(const std::string& appId, const std::string& platform,
                                     const std::string& channel) const {
  return scanChannel(appId, platform, channel, nullptr);
}

std::vector<Build> Catalog::offeredBuilds(const std::string& appId, const std::string& platform,
                                          const std::string& channel) const {
  std::vector<PathStamp> stamps;
  return scanOffered(appId, platform, channel, stamps);
}

std::vector<std::string> Catalog::channels(const std::string& appId, const std::string& platform) const {
  std::vector<std::string> names;
  if (!isSafeComponent(appId) || !isSafeComponent(platform)) return names;
  std::error_code ec;
  for (fs::directory_iterator it(root_ / appId / platform, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    const std::string name = it->path().filename().string();
    if (isSafeComponent(name) && it->is_directory(typeError)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Each folder and file that the choice depended on is stamped, before it is read: the channel
// folder (a version added, renamed or withdrawn), every newer version folder passed over (a
// build renamed into one later), and the chosen folder with the files read from it.
std::optional<Build> Catalog::scanChannel(const std::string& appId, const std::string& platform,
                                          const std::string& channel, std::vector<PathStamp>* stamps) const {
  if (!isSafeComponent(appId) || !isSafeComponent(platform) || !isSafeComponent(channel)) return std::nullopt;
  const fs::path channelFolder = root_ / appId / platform / channel;
  auto stamp = [&](const fs::path& path) {
    if (stamps) stamps->push_back(stampOf(path));
  };
  stamp(channelFolder);
  for (const std::string& version : versionsNewestFirst(channelFolder)) {
    const fs::path folder = channelFolder / version;
    stamp(folder);
    auto build = readVersionFolder(folder, version);
    if (!build) continue;
    build->app_id = appId;
    build->platform = platform;
    stamp(build->file);
    stamp(folder / "release.json");
    stamp(folder / manifestFileName(build->file_name));
    return build;
  }
  return std::nullopt;
}

// As scanChannel, for every release that some install may be offered: newest first, halted and
// held-back ones stamped and passed over, until the first release rolled out to everyone.
std::vector<Build> Catalog::scanOffered(const std::string& appId, const std::string& platform,
                                        const std::string& channel, std::vector<PathStamp>& stamps) const {
  std::vector<Build> builds;
  if (!isSafeComponent(appId) || !isSafeComponent(platform) || !isSafeComponent(channel)) return builds;
  const fs::path channelFolder = root_ / appId / platform / channel;
  // Every question stats each stamp again, so a file that is not there is left out: making it
  // changes its folder, whose stamp is taken first.
  auto stampIfThere = [&stamps](const fs::path& path) {
    PathStamp stamp = stampOf(path);
    if (stamp.exists) stamps.push_back(std::move(stamp));
  };
  stamps.push_back(stampOf(channelFolder));
  for (const std::string& version : versionsNewestFirst(channelFolder)) {
    const fs::path folder = channelFolder / version;
    stamps.push_back(stampOf(folder));
    // Stamped before it is read: a halt or a widening replaces it.
    stampIfThere(folder / "release.json");
    auto build = readVersionFolder(folder, version);
    if (!build || !build->rollout.offered()) continue;
    build->app_id = appId;
    build->platform = platform;
    stamps.push_back(stampOf(build->file));
    stampIfThere(folder / manifestFileName(build->file_name));
    const bool everyone = build->rollout.share >= kWholeShare;
    builds.push_back(std::move(*build));
    if (everyone) break;
  }
  return builds;
}

std::shared_ptr<const Catalog::Release> Catalog::ChannelState::forNumber(std::optional<int> rolloutNumber) const {
  for (const auto& release : releases) {
    const int share = release->build.rollout.share;
    if (share >= kWholeShare || (rolloutNumber && *rolloutNumber < share)) return release;
  }
  return nullptr;
}

Catalog::PathStamp Catalog::stampOf(const fs::path& path) {
  PathStamp stamp{path};
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return stamp;
  stamp.exists = true;
  stamp.size = static_cast<int64_t>(info.st_size);
  stamp.mtime_ns = static_cast<int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  stamp.inode = static_cast<int64_t>(info.st_ino);
  return stamp;
}

// A change within the file system's clock tick of an earlier one leaves the same modification
// time; a stamp that young proves nothing, so the channel is read again until it has aged.
bool Catalog::stillFresh(const std::vector<PathStamp>& stamps) {
  constexpr int64_t kSettledNs = 2'000'000'000;
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t nowNs = static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  for (const PathStamp& stamp : stamps) {
    if (stamp.exists && nowNs - stamp.mtime_ns < kSettledNs) return false;
  }
  return unchanged(stamps);
}

bool Catalog::unchanged(const std::vector<PathStamp>& stamps) {
  for (const PathStamp& stamp : stamps) {
    const PathStamp current = stampOf(stamp.path);
    if (current.exists != stamp.exists || current.size != stamp.size || current.mtime_ns != stamp.mtime_ns ||
        current.inode != stamp.inode)
      return false;
  }
  return true;
}

std::pair<std::shared_ptr<Catalog::ChannelSlot>, std::shared_ptr<const Catalog::ChannelState>> Catalog::slotFor(
    const std::string& key, const fs::path& folder) {
  {
    std::shared_lock guard(channels_lock_);
    const auto it = channels_.find(key);
    if (it != channels_.end()) return {it->second, it->second->state};
  }
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return {};
  std::lock_guard guard(channels_lock_);
  auto& slot = channels_[key];
  if (!slot) slot = std::make_shared<ChannelSlot>();
  return {slot, slot->state};
}

std::shared_ptr<const Catalog::Release> Catalog::offered(const std::string& appId, const std::string& platform,
                                                         const std::string& channel, std::optional<int> rolloutNumber) {
  if (!isSafeComponent(appId) || !isSafeComponent(platform) || !isSafeComponent(channel)) return nullptr;
  const auto [slot, state] = slotFor(appId + '/' + platform + '/' + channel, root_ / appId / platform / channel);
  if (!slot) return nullptr;
  if (state && stillFresh(state->stamps)) return state->forNumber(rolloutNumber);
  // One question reads the channel again; the others wait for its result.
  std::lock_guard reloading(slot->reload_lock);
  {
    std::shared_lock guard(channels_lock_);
    if (slot->state && stillFresh(slot->state->stamps)) return slot->state->forNumber(rolloutNumber);
  }
  auto fresh = readChannel(appId, platform, channel);
  std::lock_guard guard(channels_lock_);
  slot->state = fresh;
  return fresh->forNumber(rolloutNumber);
}

// A release withdrawn while it is being read leaves a build that can no longer be hashed, or
// whose manifest is gone, half-way through: such a reading is no release the folder ever held,
// so the channel is read again as it is now. A folder that keeps changing gets the last reading,
// which the next question reads again anyway.
std::shared_ptr<const Catalog::ChannelState> Catalog::readChannel(const std::string& appId, const std::string& platform,
                                                                  const std::string& channel) {
  constexpr int kReadings = 5;
  std::shared_ptr<ChannelState> state;
  for (int reading = 0; reading < kReadings; ++reading) {
    state = std::make_shared<ChannelState>();
    for (const Build& build : scanOffered(appId, platform, channel, state->stamps)) {
      auto release = std::make_shared<Release>();
      release->build = build;
      release->sha256 = build.stated_sha256 ? *build.stated_sha256 : digestOf(build);
      release->manifest = manifestOf(build.file);
      state->releases.push_back(std::move(release));
    }
    if (unchanged(state->stamps)) break;
  }
  return state;
}

std::string Catalog::digestOf(const Build& build) { return digestOfFile(build.file, build.size); }

std::string Catalog::digestOfFile(const fs::path& file, int64_t size) {
  const std::string key = file.string();
  const int64_t mtime = mtimeNs(file);
  {
    std::lock_guard guard(cache_lock_);
    auto it = digests_.find(key);
    if (it != digests_.end() && it->second.size == size && it->second.mtime_ns == mtime) return it->second.sha256;
  }
  // Hashed outside the lock: a large build must not hold up other questions.
  std::string digest = sha256OfFile(file);
  if (!digest.empty()) {
    std::lock_guard guard(cache_lock_);
    digests_[key] = {size, mtime, digest};
  }
  return digest;
}

std::shared_ptr<const Catalog::Manifest> Catalog::manifestOf(const fs::path& buildFile) {
  // Keyed by the resolved path, so that the check and the file request share one entry.
  const auto buildReal = insideRoot(buildFile);
  if (!buildReal) return nullptr;
  const fs::path published = buildReal->parent_path() / manifestFileName(buildReal->filename().string());
  std::error_code ec;
  const auto publishedReal = fs::exists(fs::symlink_status(published, ec)) ? insideRoot(published) : std::nullopt;
  const fs::path& source = publishedReal ? *publishedReal : *buildReal;
  const auto size = static_cast<int64_t>(fs::file_size(source, ec));
  if (ec) return nullptr;
  const std::string key = source.string();
  const int64_t mtime = mtimeNs(source);
  {
    std::lock_guard guard(cache_lock_);
    auto it = manifests_.find(key);
    if (it != manifests_.end() && it->second.size == size && it->second.mtime_ns == mtime) return it->second.manifest;
  }
  std::shared_ptr<Manifest> manifest;
  if (publishedReal) {
    std::ifstream in(*publishedReal, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.bad()) manifest = std::make_shared<Manifest>(Manifest{bytes, sha256OfBytes(bytes)});
  } else {
    // Made outside the lock, like the digest; two first questions at once may both make it.
    const MadeManifest made = makeBuildManifest(*buildReal, digestOfFile(*buildReal, size));
    if (made) {
      manifest = std::make_shared<Manifest>(Manifest{made.value(), sha256OfBytes(made.value())});
    } else {
      std::fprintf(stderr, "No manifest for %s: %s\n", buildFile.string().c_str(), made.message().c_str());
      std::fflush(stderr);
    }
  }
  std::lock_guard guard(cache_lock_);
  manifests_[key] = {size, mtime, manifest};
  return manifest;
}

std::optional<fs::path> Catalog::resolveFile(const std::string& relative) const {
  fs::path path = root_;
  std::size_t start = 0;
  int depth = 0;
  while (start <= relative.size()) {
    const auto slash = relative.find('/', start);
    const std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!isSafeComponent(part)) return std::nullopt;
    path /= part;
    ++depth;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // app / platform / channel / version / file, nothing shallower or deeper.
  if (depth != 5 || path.filename() == "release.json") return std::nullopt;
  return insideRoot(path);
}

std::optional<fs::path> Catalog::insideRoot(const fs::path& path) const {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
  // A link that leads out of the publishing folder is not served.
  const auto mismatch = std::mismatch(canonical_root_.begin(), canonical_root_.end(), real.begin(), real.end());
  if (mismatch.first != canonical_root_.end()) return std::nullopt;
  return real;
}

bool isManifestFileName(const std::string& name) {
  const std::string suffix = kManifestSuffix;
  return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string sha256OfBytes(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  return platform::hexText(digest, length);
}

std::string sha256OfFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = in.gcount();
    if (got > 0 && EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got)) != 1) return {};
  }
  if (in.bad()) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return {};
  return platform::hexText(digest, length);
}

}  // namespace tavrin::service
