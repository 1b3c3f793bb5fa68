#include "update_service.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <map>
#include <ctime>
#include <stdexcept>

#include "offer_signer.h"
#include "update/protocol/offer_text.h"
#include "update/protocol/version_order.h"

namespace tavrin::service {

namespace {

using nlohmann::json;

// Compares digests, so that neither the password's bytes nor its length show in the time the
// comparison takes.
bool passwordMatches(const std::string& expected, const std::string& given) {
  unsigned char want[EVP_MAX_MD_SIZE];
  unsigned char got[EVP_MAX_MD_SIZE];
  unsigned int wantLength = 0;
  unsigned int gotLength = 0;
  if (EVP_Digest(expected.data(), expected.size(), want, &wantLength, EVP_sha256(), nullptr) != 1 ||
      EVP_Digest(given.data(), given.size(), got, &gotLength, EVP_sha256(), nullptr) != 1 || wantLength != gotLength)
    return false;
  return CRYPTO_memcmp(want, got, wantLength) == 0;
}

// Bytes a terminal or a log reader would act on, as %XX.
void appendEscaped(std::string& line, const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '%') {
      line += '%';
      line += kHex[u >> 4];
      line += kHex[u & 15];
    } else {
      line += c;
    }
  }
}

ServiceReply jsonReply(const json& body, int status = 200) {
  ServiceReply reply;
  reply.status = status;
  reply.content_type = "application/json";
  reply.body = body.dump();
  return reply;
}

ServiceReply textReply(int status, std::string text) {
  ServiceReply reply;
  reply.status = status;
  reply.body = std::move(text);
  return reply;
}

// The validators of a build file as it is on disk now: a strong entity tag from size and
// modification time, and the modification time as an HTTP date.
struct Validators {
  std::string etag;
  std::string last_modified;
};

Validators validatorsOf(const struct stat& info) {
  const auto mtimeNs = static_cast<unsigned long long>(info.st_mtim.tv_sec) * 1'000'000'000ULL +
                       static_cast<unsigned long long>(info.st_mtim.tv_nsec);
  char etag[64];
  std::snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(info.st_size), mtimeNs);
  std::tm utc{};
  gmtime_r(&info.st_mtim.tv_sec, &utc);
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return {etag, date};
}

std::string trimmed(const std::string& value) {
  const auto first = value.find_first_not_of(" \t");
  const auto last = value.find_last_not_of(" \t");
  return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
}

// If-Range holds when it names the current entity tag (strong comparison: a weak tag never
// matches) or is exactly the Last-Modified date; otherwise the whole file is sent.
bool ifRangeHolds(const std::string& field, const Validators& current) {
  const std::string value = trimmed(field);
  if (value.rfind("W/", 0) == 0) return false;
  if (!value.empty() && value.front() == '"') return value == current.etag;
  return value == current.last_modified;
}

// A decimal byte position as a Range field writes it; nullopt for anything else.
std::optional<int64_t> position(const std::string& text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The part of a file of `size` bytes that a Range field asks for, settled as the launcher
// relies on: one satisfiable range is clamped to the file; several ranges, or a field that is
// not one byte range, get the whole file (HTTP allows both); a range that starts past the end
// is refused with 416.
struct SettledRange {
  enum Kind { Whole, Section, Unsatisfiable } kind = Whole;
  int64_t first = 0;
  int64_t last = 0;
};

SettledRange settleRange(const std::string& field, int64_t size) {
  const std::string value = trimmed(field);
  const std::string unit = "bytes=";
  if (value.compare(0, unit.size(), unit) != 0 || value.find(',') != std::string::npos) return {};
  const std::string bounds = trimmed(value.substr(unit.size()));
  const auto dash = bounds.find('-');
  if (dash == std::string::npos) return {};
  const std::string from = bounds.substr(0, dash);
  const std::string to = bounds.substr(dash + 1);
  SettledRange range{SettledRange::Section, 0, size - 1};
  if (from.empty()) {  // "bytes=-N": the last N bytes
    const auto count = position(to);
    if (!count) return {};
    range.first = *count > 0 ? std::max<int64_t>(0, size - *count) : size;
  } else {
    const auto first = position(from);
    // An open range ends at the file's end, or at its own start when that lies past the end
    // (which makes it unsatisfiable below rather than malformed).
    const auto last = to.empty() && first ? std::optional<int64_t>(std::max(size - 1, *first)) : position(to);
    if (!first || !last || *last < *first) return {};
    range.first = *first;
    range.last = std::min(*last, size - 1);
  }
  if (size == 0 || range.first >= size) range.kind = SettledRange::Unsatisfiable;
  return range;
}

}  // namespace

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

UpdateService::UpdateService(ServiceSettings settings)
    : settings_(std::move(settings)), catalog_(settings_.root), tokens_(settings_.url_secret) {
  if (!settings_.signing_key.empty()) signer_ = std::make_unique<OfferSigner>(settings_.signing_key);
  if (!settings_.timestamp_key.empty())
    statement_signer_ = std::make_unique<StatementSigner>(settings_.timestamp_key, settings_.statement_lifetime_seconds);
}

UpdateService::~UpdateService() = default;

ServiceReply UpdateService::answer(const ServiceRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") return textReply(405, "Method not allowed");
  if (request.path == "/updates/check") return check(request);
  if (request.path == "/updates/versions") return versions(request);
  const std::string files = "/files/";
  if (request.path.size() > files.size() && request.path.compare(0, files.size(), files) == 0)
    return file(request, request.path.substr(files.size()));
  return textReply(404, "Not found");
}

std::string UpdateService::logLine(const ServiceRequest& request, int status) {
  std::string line;
  appendEscaped(line, request.method);
  line += ' ';
  appendEscaped(line, request.path);
  char separator = '?';
  for (const auto& [name, value] : request.params) {
    line += separator;
    appendEscaped(line, name);
    line += '=';
    appendEscaped(line, name == "admin_password" ? std::string("***") : value);
    separator = '&';
  }
  return line + " " + std::to_string(status) + "\n";
}

bool UpdateService::judgesPassword(const ServiceRequest& request) const {
  return request.path == "/updates/check" && guarded(request.param("channel"));
}

bool UpdateService::passwordAccepted(const ServiceRequest& request) const {
  return settings_.admin_password && passwordMatches(*settings_.admin_password, request.param("admin_password"));
}

ServiceReply UpdateService::check(const ServiceRequest& request) {
  const std::string appId = request.param("app_id");
  const std::string platform = request.param("platform");
  const std::string channel = request.param("channel");
  if (guarded(channel) && !passwordMatches(*settings_.admin_password, request.param("admin_password")))
    return jsonReply({{"update_available", false}, {"error", "invalid_admin_password"}, {"message", "Invalid admin password"}});
  // A missing or tampered number is no number: such a check is offered only what everyone is.
  const std::optional<int> rollout = rolloutNumberOf(request.params);
  const auto release = catalog_.offered(appId, platform, channel, rollout);
  auto answer = [&](const json& body) {
    ServiceReply reply = jsonReply(body);
    reply.body = withStatement(std::move(reply.body), appId, platform, channel, release, rollout);
    return reply;
  };
  if (!release) return answer({{"update_available", false}, {"message", "No builds published"}});
  if (tavrin::compareVersions(release->build.version, request.param("current_version")) <= 0)
    return answer({{"update_available", false}, {"message", "Everything is up to date"}});
  if (release->sha256.empty())
    return jsonReply({{"error", "unreadable_build"}, {"message", "The build file cannot be read"}}, 500);
  ServiceReply reply;
  reply.content_type = "application/json";
  reply.body = withStatement(offerText(release, appId, platform, channel), appId, platform, channel, release, rollout);
  return reply;
}

// A check reply (a JSON object) with the service's signed statement of what the channels offer
// now added as its last member, "statement"; unchanged when the service has no timestamp key.
// A statement is made at most once a second per thread and channel asked about, and again as
// soon as the channel's release changes, so a withdrawn release is never named after the
// withdrawal has been seen.
std::string UpdateService::withStatement(std::string reply, const std::string& appId, const std::string& platform,
                                         const std::string& channel,
                                         const std::shared_ptr<const Catalog::Release>& release,
                                         std::optional<int> rollout) {
  if (!statement_signer_ || reply.size() < 2 || reply.back() != '}') return reply;
  struct Made {
    std::shared_ptr<const Catalog::Release> release;
    int64_t second = 0;
    std::string text;
  };
  // Kept per name that exists in the publishing folder only: the names come from the question.
  // Without a release the channel asked about is not named, so any such question shares one.
  if (!release && catalog_.channels(appId, platform).empty()) return reply;
  thread_local std::map<std::string, Made> made;
  const int64_t now = std::time(nullptr);
  // The releases stated depend on the install's rollout number as the offer does: kept apart.
  const std::string number = rollout ? std::to_string(*rollout) : std::string("-");
  Made& statement = made[appId + '/' + platform + '#' + number + (release ? '/' + channel : std::string())];
  if (statement.release != release || statement.second != now || statement.text.empty())
    statement = {release, now, makeStatement(appId, platform, channel, release, rollout, now)};
  if (statement.text.empty()) return reply;
  reply.pop_back();
  reply += reply.back() == '{' ? "\"statement\":" : ",\"statement\":";
  reply += statement.text;
  reply += '}';
  return reply;
}

// Every published channel's release as the install asking would be offered it; the one asked
// about exactly as this reply offers it.
std::string UpdateService::makeStatement(const std::string& appId, const std::string& platform,
                                         const std::string& channel,
                                         const std::shared_ptr<const Catalog::Release>& release,
                                         std::optional<int> rollout, int64_t now) {
  std::vector<tavrin::StatedRelease> releases;
  for (const std::string& name : catalog_.channels(appId, platform)) {
    const auto offered = name == channel ? release : catalog_.offered(appId, platform, name, rollout);
    if (!offered || offered->sha256.empty()) continue;
    releases.push_back({name, offered->build.version, offered->sha256,
                        offered->manifest ? offered->manifest->sha256 : std::string()});
  }
  return statement_signer_->make(appId, platform, std::move(releases), now);
}

// The offer changes only with the release, the hour of a guarded link and the second of a
// signature's expiry; between those every question gets the same bytes, made once per thread
// that answers (no lock between the threads).
std::string UpdateService::offerText(const std::shared_ptr<const Catalog::Release>& release, const std::string& appId,
                                     const std::string& platform, const std::string& channel) {
  struct Made {
    std::shared_ptr<const Catalog::Release> release;
    int64_t period = 0;
    std::string text;
  };
  thread_local std::map<std::string, Made> made;
  const int64_t now = std::time(nullptr);
  const int64_t period = signer_ ? now : guarded(channel) ? LinkTokens::expiryFor(now) : 0;
  Made& offer = made[appId + '/' + platform + '/' + channel + '/' + release->build.version];
  if (offer.release != release || offer.period != period) offer = {release, period, makeOfferText(*release, appId, platform, channel)};
  return offer.text;
}

std::string UpdateService::makeOfferText(const Catalog::Release& release, const std::string& appId,
                                         const std::string& platform, const std::string& channel) const {
  const Build& build = release.build;
  const std::string url = fileLink(build, channel, "");
  const auto& manifest = release.manifest;
  json offer = {{"update_available", true},
                {"version", build.version},
                {"url", url},
                {"size", build.size},
                {"sha256", release.sha256}};
  if (manifest) {
    offer["manifest_url"] = fileLink(build, channel, kManifestSuffix);
    offer["manifest_sha256"] = manifest->sha256;
  }
  if (signer_) {
    const std::string expires = OfferSigner::expiresIn(settings_.signature_ttl_seconds);
    const auto text = tavrin::canonicalOfferText({appId, platform, channel, build.version, url, release.sha256,
                                                  build.size, manifest ? manifest->sha256 : std::string(), expires});
    if (text) {
      offer["expires"] = expires;
      offer["signature"] = signer_->sign(*text);
    }
  } else if (build.signed_offer && build.signed_offer->url == url) {
    offer["expires"] = build.signed_offer->expires;
    offer["signature"] = build.signed_offer->signature;
  }
  return offer.dump();
}

ServiceReply UpdateService::versions(const ServiceRequest& request) {
  const std::string appId = request.param("app_id");
  const std::string platform = request.param("platform");
  const auto rolloutNumber = rolloutNumberOf(request.params);
  auto channel = [&](const char* name, bool guarded) {
    const auto release = catalog_.offered(appId, platform, name, rolloutNumber);
    return json{{"available", release != nullptr},
                {"version", release ? release->build.version : std::string()},
                {"requires_admin_password", guarded}};
  };
  return jsonReply({{"stable", channel("stable", false)}, {"beta", channel("beta", settings_.admin_password.has_value())}});
}

ServiceReply UpdateService::file(const ServiceRequest& request, const std::string& relative) {
  if (!linkAllowed(request, relative)) return textReply(403, "Forbidden");
  if (isManifestFileName(relative)) return manifestFile(relative);
  const auto path = catalog_.resolveFile(relative);
  const int fd = path ? ::open(path->c_str(), O_RDONLY | O_CLOEXEC) : -1;
  auto open = std::make_shared<OpenFile>(fd);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) return textReply(404, "Not found");
  const int64_t size = static_cast<int64_t>(info.st_size);
  const Validators validators = validatorsOf(info);
  ServiceReply reply;
  reply.content_type = "application/octet-stream";
  reply.headers = {{"ETag", validators.etag}, {"Last-Modified", validators.last_modified}, {"Accept-Ranges", "bytes"}};
  // A range of another version of the file would splice two builds together.
  const bool rangeApplies = !request.range.empty() && (request.if_range.empty() || ifRangeHolds(request.if_range, validators));
  const SettledRange range = rangeApplies ? settleRange(request.range, size) : SettledRange{};
  if (range.kind == SettledRange::Unsatisfiable) {
    reply.status = 416;
    reply.content_type = "text/plain";
    reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    reply.body = "Range not satisfiable";
    return reply;
  }
  reply.file = ServiceReply::FileSection{open, 0, size};
  if (range.kind == SettledRange::Section) {
    reply.status = 206;
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                    std::to_string(range.last) + "/" + std::to_string(size));
    reply.file->offset = range.first;
    reply.file->length = range.last - range.first + 1;
  }
  reply.pace_bytes_per_second = settings_.throttle_bytes_per_second;
  return reply;
}

// The manifest beside a build: the publisher's file or the one made from the build.
ServiceReply UpdateService::manifestFile(const std::string& relative) {
  const std::string buildRelative = relative.substr(0, relative.size() - std::char_traits<char>::length(kManifestSuffix));
  const auto build = catalog_.resolveFile(buildRelative);
  const auto manifest = build ? catalog_.manifestOf(*build) : nullptr;
  if (!manifest) return textReply(404, "Not found");
  ServiceReply reply;
  reply.content_type = "application/json";
  reply.body = manifest->bytes;
  return reply;
}

// The link to a release's file (`suffix` "" for the build, the manifest's suffix for its
// manifest): on the release's static mirror when it has one, else on this service, whose
// relative links the launcher resolves against the service's address. A guarded channel's
// link carries a token over the path as the serving server sees it (decoded).
std::string UpdateService::fileLink(const Build& build, const std::string& channel, const std::string& suffix) const {
  const std::string& mirror = build.files_base_url.empty() ? settings_.files_base_url : build.files_base_url;
  const ReleaseLink link = releaseFileLink(mirror, {build.app_id, build.platform, channel, build.version, build.file_name + suffix});
  if (!guarded(channel)) return link.url;
  return link.url + "?" + tokens_.query(link.path, LinkTokens::expiryFor(std::time(nullptr)));
}

// The beta channel is guarded when the service has an admin password.
bool UpdateService::guarded(const std::string& channel) const {
  return channel == "beta" && settings_.admin_password.has_value();
}

// A file of a guarded channel (the third part of its path) is served only with a valid,
// unexpired token; the check is made before the file is looked up, so a refused request learns
// nothing about what is published.
bool UpdateService::linkAllowed(const ServiceRequest& request, const std::string& relative) const {
  const auto first = relative.find('/');
  const auto second = first == std::string::npos ? first : relative.find('/', first + 1);
  const auto third = second == std::string::npos ? second : relative.find('/', second + 1);
  const std::string channel = second == std::string::npos ? std::string() : relative.substr(second + 1, third - second - 1);
  if (!guarded(channel)) return true;
  return tokens_.valid(request.path, request.param("md5"), request.param("expires"), std::time(nullptr));
}

}  // namespace tavrin::service
