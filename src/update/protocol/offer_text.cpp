/*
 * Builds the exact texts that signatures cover, for an offer and for a release statement: a line
 * naming the form, then name=value lines in a fixed order. CanonicalLines gathers the lines and
 * remembers whether any value held a line break, in which case no text is returned.
 */
#include "update/protocol/offer_text.h"

namespace tavrin {
namespace {

// "name=value\n" lines; a value holding a line break spoils the whole text.
class CanonicalLines {
 public:
  explicit CanonicalLines(const char* form) : text_(std::string(form) + "\n") {}
  void add(const char* name, const std::string& value) {
    // A break would let one value read as several lines, so the whole text is withheld rather than
    // escaped.
    if (value.find_first_of("\r\n") != std::string::npos) clean_ = false;
    text_ += name;
    text_ += '=';
    text_ += value;
    text_ += '\n';
  }
  std::optional<std::string> text() const { return clean_ ? std::optional<std::string>(text_) : std::nullopt; }

 private:
  std::string text_;
  bool clean_ = true;
};

}  // namespace

std::optional<std::string> canonicalOfferText(const SignedOffer& offer) {
  CanonicalLines lines("tavrin-update-offer-v1");
  lines.add("app_id", offer.app_id);
  lines.add("platform", offer.platform);
  lines.add("channel", offer.channel);
  lines.add("version", offer.version);
  lines.add("url", offer.url);
  lines.add("sha256", offer.sha256);
  lines.add("size", std::to_string(offer.size));
  // An empty digest leaves the line out, so an offer without a manifest has no such line.
  if (!offer.manifest_sha256.empty()) lines.add("manifest_sha256", offer.manifest_sha256);
  lines.add("expires", offer.expires);
  return lines.text();
}

std::optional<std::string> canonicalStatementText(const ReleaseStatement& statement) {
  CanonicalLines lines("tavrin-release-statement-v1");
  lines.add("app_id", statement.app_id);
  lines.add("platform", statement.platform);
  lines.add("issued", statement.issued);
  lines.add("expires", statement.expires);
  const std::string* previous = nullptr;
  // Example: channels beta then stable pass; stable then beta, beta twice or an empty name return
  // nullopt.
  for (const StatedRelease& release : statement.releases) {
    // One order, one entry per channel: otherwise two statements could share a text.
    if (release.channel.empty() || (previous && !(*previous < release.channel))) return std::nullopt;
    previous = &release.channel;
    lines.add("channel", release.channel);
    lines.add("version", release.version);
    lines.add("sha256", release.sha256);
    if (!release.manifest_sha256.empty()) lines.add("manifest_sha256", release.manifest_sha256);
  }
  return lines.text();
}

}  // namespace tavrin
