#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace tavrin
