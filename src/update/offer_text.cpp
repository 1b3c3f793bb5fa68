/*
 * Builds the exact text an update offer is signed over: a header line, then "name=value" lines in
 * fixed order. Any value holding a carriage return or line feed makes the whole result nullopt.
 */
#include "update/offer_text.h"

namespace tavrin {

std::optional<std::string> canonicalOfferText(const SignedOffer& offer) {
  std::string text = "tavrin-update-offer-v1\n";
  bool clean = true;
  auto line = [&](const char* name, const std::string& value) {
    if (value.find_first_of("\r\n") != std::string::npos) clean = false;
    text += name;
    text += '=';
    text += value;
    text += '\n';
  };
  line("app_id", offer.app_id);
  line("platform", offer.platform);
  line("channel", offer.channel);
  line("version", offer.version);
  line("url", offer.url);
  line("sha256", offer.sha256);
  line("size", std::to_string(offer.size));
  // An offer without a manifest digest gets no such line at all, not an empty one.
  if (!offer.manifest_sha256.empty()) line("manifest_sha256", offer.manifest_sha256);
  line("expires", offer.expires);
  if (!clean) return std::nullopt;
  return text;
}

}  // namespace tavrin
