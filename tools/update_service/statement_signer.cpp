/*
 * Builds the signed release statement. make sorts the releases by channel and signs the canonical
 * text of a ReleaseStatement with the OfferSigner key. Only then does it write the JSON from the
 * same sorted data, so the signature and the channels object describe the same releases.
 */
#include "statement_signer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace tavrin::service {

StatementSigner::StatementSigner(const std::string& pemFile, int64_t lifetimeSeconds)
    : key_(pemFile), lifetime_seconds_(lifetimeSeconds) {}

std::string StatementSigner::make(const std::string& appId, const std::string& platform,
                                  std::vector<StatedRelease> releases, int64_t now) const {
  std::sort(releases.begin(), releases.end(),
            [](const StatedRelease& a, const StatedRelease& b) { return a.channel < b.channel; });
  ReleaseStatement statement{appId, platform, OfferSigner::utcText(now), OfferSigner::utcText(now + lifetime_seconds_),
                             std::move(releases)};
  const auto text = canonicalStatementText(statement);
  const std::string signature = text ? key_.sign(*text) : std::string();
  // When either the canonical text or the signature fails, the result is empty rather than an
  // unsigned statement.
  if (signature.empty()) return {};
  nlohmann::json channels = nlohmann::json::object();
  for (const StatedRelease& release : statement.releases) {
    nlohmann::json& entry = channels[release.channel];
    entry = {{"version", release.version}, {"sha256", release.sha256}};
    if (!release.manifest_sha256.empty()) entry["manifest_sha256"] = release.manifest_sha256;
  }
  return nlohmann::json{{"issued", statement.issued},
                        {"expires", statement.expires},
                        {"channels", std::move(channels)},
                        {"signature", signature}}
      .dump();
}

}  // namespace tavrin::service
