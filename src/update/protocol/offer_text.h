#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Standard C++ only: the reference update service builds the same text to sign it.
namespace tavrin {

// The fields of an offered update that the publisher signs, in the one text form both sides
// build: a first line naming the form, then "name=value" lines in a fixed order, each ended by
// a line feed; manifest_sha256 only when the offer has one. A value holding a line break has no
// canonical form (nullopt), so no two offers can share a text.
struct SignedOffer {
  std::string app_id;
  std::string platform;
  std::string channel;
  std::string version;
  std::string url;  // exactly as the reply states it (a path stays a path)
  std::string sha256;
  int64_t size = 0;
  std::string manifest_sha256;  // empty: none
  std::string expires;          // UTC, "YYYY-MM-DDTHH:MM:SSZ"
};
std::optional<std::string> canonicalOfferText(const SignedOffer& offer);

// One channel's current release as the service's statement names it.
struct StatedRelease {
  std::string channel;
  std::string version;
  std::string sha256;           // of the build
  std::string manifest_sha256;  // empty: none
};

// The service's short-lived statement of what each channel of an application and platform
// offers now, signed by the service's own (online) key. Its text: a first line naming the form,
// then app_id, platform, issued and expires lines, then per release its channel, version,
// sha256 and (when it has one) manifest_sha256 lines, the releases in ascending byte order of
// their channel names. A value holding a line break, or channels out of order or named twice,
// have no canonical form (nullopt).
struct ReleaseStatement {
  std::string app_id;
  std::string platform;
  std::string issued;   // UTC, "YYYY-MM-DDTHH:MM:SSZ"
  std::string expires;  // UTC, "YYYY-MM-DDTHH:MM:SSZ"
  std::vector<StatedRelease> releases;
};
std::optional<std::string> canonicalStatementText(const ReleaseStatement& statement);

}  // namespace tavrin
