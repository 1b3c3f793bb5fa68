/*
 * Decodes base64 and UTC timestamps without library help, then uses them to judge an update offer.
 * judgeOffer checks the configured key, the offer's digest, its Ed25519 signature and its expiry,
 * then refuses a step back on the installed channel. Each refusal comes back as a verdict carrying
 * an error kind and a reason for the log; an empty verdict lets the offer pass.
 */
#include "update/update_offer.h"

#include <array>
#include <cctype>
#include <ctime>

#include "platform/signature_check.h"

namespace tavrin {

// Strict standard alphabet: the length must be a multiple of four, so empty text fails. A 32-byte
// key is 44 characters ending in one '=', and a 64-byte signature is 88 characters ending in two.
std::optional<std::string> decodeBase64(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    std::array<int, 4> v{};
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=') {
        // Padding only at the very end, and only in the last two places.
        if (!last || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
        continue;
      }
      // A character after '=' in the same group, as in "TW=E", is refused.
      if (pad > 0) return std::nullopt;
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits. Each '=' drops one output byte: "TWE=" gives 19, 22, 4 and
    // 0, which decode to the two bytes 'M' and 'a'.
    const uint32_t bits = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                          (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out.push_back(static_cast<char>((bits >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xff));
  }
  return out;
}

std::optional<int64_t> parseUtcTime(const std::string& text) {
  // YYYY-MM-DDTHH:MM:SSZ, nothing more and nothing less.
  static constexpr const char* kShape = "dddd-dd-ddTdd:dd:ddZ";
  // The shape check admits only digits where numbers go, so the std::stoi calls below cannot
  // throw.
  if (text.size() != 20) return std::nullopt;
  for (std::size_t i = 0; i < 20; ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if ((kShape[i] == 'd') != digit || (kShape[i] != 'd' && text[i] != kShape[i])) return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t length) { return std::stoi(text.substr(at, length)); };
  const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  // Day 31 is accepted in every month, and second 60 is allowed.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  // Days from the civil date (proleptic Gregorian), without the C library's local time.
  const int y = year - (month <= 2 ? 1 : 0);
  // Trace for 1970-01-01T00:00:00Z: y=1969, era=4, yoe=369, mp=10, doy=306, doe=135080, and
  // 4*146097+135080-719468 gives 0 days.
  const int era = y / 400;
  const int yoe = y - era * 400;
  const int mp = (month + 9) % 12;
  const int doy = (153 * mp + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

namespace {

// Either letter case passes.
bool isSha256Hex(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

OfferVerdict judgeOffer(const UpdateInfo& offer, const OfferContext& context) {
  // With no key configured, nothing is checked, not even the downgrade rule.
  if (context.public_key_base64.empty()) return {};
  const auto key = decodeBase64(context.public_key_base64);
  if (!key || key->size() != 32) return {UpdateError::Unsigned, "the configured update_public_key is not a base64 Ed25519 key"};
  if (!isSha256Hex(offer.sha256)) return {UpdateError::Unsigned, "the offer states no SHA-256 of its build"};
  if (offer.signature.empty()) return {UpdateError::Unsigned, "the offer carries no signature"};
  const auto signature = decodeBase64(offer.signature);
  if (!signature || signature->size() != 64) return {UpdateError::Unsigned, "the offer's signature is malformed"};
  const auto expires = parseUtcTime(offer.expires);
  if (!expires) return {UpdateError::Unsigned, "the offer's expiry time is missing or malformed"};

  // The app, platform and channel are the ones asked for: a reply for another question does
  // not verify.
  const SignedOffer signedFields{context.app_id, context.platform, context.channel, offer.version,
                                 offer.signed_url, offer.sha256,  offer.size,       offer.manifest_sha256,
                                 offer.expires};
  // If the canonical text cannot be built, the result is the same refusal as a bad signature.
  const auto text = canonicalOfferText(signedFields);
  if (!text || !platform::verifyEd25519(*key, *text, *signature))
    return {UpdateError::Unsigned, "the offer's signature does not match the publisher key"};
  // Expiry is tested only after the signature has vouched for the expires field. An offer expiring
  // exactly at now still passes.
  if (*expires < context.now) return {UpdateError::Unsigned, "the offer expired at " + offer.expires};

  // This applies only with an installed record on the same channel. An equal version passes,
  // because only a negative comparison refuses.
  if (context.installed_version && context.installed_channel == context.channel &&
      compareVersions(offer.version, *context.installed_version) < 0)
    return {UpdateError::Downgrade, "the offer (" + offer.version + ") is older than the installed version (" +
                                        *context.installed_version + ") of the same channel"};
  return {};
}

}  // namespace tavrin
