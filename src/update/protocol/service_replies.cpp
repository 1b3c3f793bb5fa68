// Decoding of the update service's reply bodies.
#include "update/protocol/service_replies.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>

namespace tavrin {
namespace {

using nlohmann::json;

void decodeChannel(const json& reply, const char* name, bool& available, std::string& version,
                   bool& requiresPassword) {
  if (!reply.contains(name)) return;
  const json& member = reply.at(name);
  available = member.value("available", false);
  version = member.value("version", std::string());
  requiresPassword = member.value("requires_admin_password", false);
}

// A size that int64 cannot hold is a malformed reply: converting such a float is undefined
// behaviour, and a huge unsigned value would wrap to a negative size.
int64_t sizeMember(const json& reply) {
  auto it = reply.find("size");
  if (it == reply.end()) return 0;
  if (it->is_number_float()) {
    const double v = it->get<double>();
    if (!(v >= -9.2e18 && v <= 9.2e18)) throw std::out_of_range("size out of range");
  } else if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    throw std::out_of_range("size out of range");
  }
  return it->get<int64_t>();
}

// A string member's value; anything else (missing, another type) reads as empty, which no
// signature vouches for.
std::string text(const json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The service's statement, read as far as it has the statement's shape: the verdict on it is
// the signature's, so a malformed one is kept as what it is rather than failing the whole reply
// (launchers that do not check statements must not be hindered by one).
void decodeStatement(const json& reply, UpdateInfo& info) {
  const auto it = reply.find("statement");
  if (it == reply.end() || !it->is_object()) return;
  ReleaseStatement statement;
  statement.issued = text(*it, "issued");
  statement.expires = text(*it, "expires");
  const auto channels = it->find("channels");
  if (channels != it->end() && channels->is_object()) {
    for (const auto& [name, release] : channels->items()) {
      if (!release.is_object()) continue;
      statement.releases.push_back(
          {name, text(release, "version"), text(release, "sha256"), text(release, "manifest_sha256")});
    }
  }
  info.statement = std::move(statement);
  info.statement_signature = text(*it, "signature");
}

}  // namespace

UpdateInfo decodeCheckReply(const std::string& body, const std::string& base) {
  const json reply = json::parse(body);
  UpdateInfo info;
  info.update_available = reply.value("update_available", false);
  if (info.update_available) {
    info.version = reply.value("version", std::string());
    info.url = reply.value("url", std::string());
    // Read wide: a build above 2 GiB must not come out negative.
    info.size = sizeMember(reply);
    info.sha256 = reply.value("sha256", std::string());
    info.manifest_sha256 = reply.value("manifest_sha256", std::string());
    info.manifest_url = reply.value("manifest_url", std::string());
    if (!info.manifest_url.empty() && info.manifest_url.front() == '/') info.manifest_url = base + info.manifest_url;
    info.expires = reply.value("expires", std::string());
    info.signature = reply.value("signature", std::string());
    info.signed_url = info.url;
    if (!info.url.empty() && info.url.front() == '/') info.url = base + info.url;
  } else {
    info.message = reply.value("message", std::string("Everything is up to date"));
  }
  if (reply.contains("error")) info.error = reply.at("error").get<std::string>();
  decodeStatement(reply, info);
  return info;
}

AvailableVersions decodeVersionsReply(const std::string& body) {
  const json reply = json::parse(body);
  AvailableVersions versions;
  if (reply.is_object()) {
    decodeChannel(reply, "stable", versions.stable_available, versions.stable_version,
                  versions.stable_requires_admin_password);
    decodeChannel(reply, "beta", versions.beta_available, versions.beta_version,
                  versions.beta_requires_admin_password);
  }
  return versions;
}

}  // namespace tavrin
