/*
 * Judges an offered update: judgeOffer checks the publisher's Ed25519 signature over the canonical
 * offer text, its expiry and that it is no step back on the installed channel, then, only when a
 * timestamp key is set, requires a signed, unexpired statement no older than the newest seen that
 * names the offer as its channel's current release. vouchedStatementIssued runs the statement
 * check without the age floor to give its issue time. Times are seconds since the Unix epoch.
 */
#include "update/protocol/update_offer.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "config/publisher_key.h"
#include "platform/signature_check.h"

namespace tavrin {

std::optional<int64_t> parseUtcTime(const std::string& text) {
  // YYYY-MM-DDTHH:MM:SSZ, nothing more and nothing less.
  static constexpr const char* kShape = "dddd-dd-ddTdd:dd:ddZ";
  // Twenty characters, digits exactly where the shape has d and every other character literal, so
  // signs, spaces and lower-case t or z fail and stoi always gets digits.
  if (text.size() != 20) return std::nullopt;
  for (std::size_t i = 0; i < 20; ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if ((kShape[i] == 'd') != digit || (kShape[i] != 'd' && text[i] != kShape[i])) return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t length) { return std::stoi(text.substr(at, length)); };
  const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  // A second of 60 is accepted; it then counts as the next minute's first second.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  // Days from the civil date (proleptic Gregorian), without the C library's local time.
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = y / 400;
  const int yoe = y - era * 400;
  // The year is counted from March so that February and its leap day come last: mp is 0 for March
  // and 11 for February, and (153*mp+2)/5 gives the days before the month.
  const int mp = (month + 9) % 12;
  const int doy = (153 * mp + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Worked: 1970-01-01 gives y 1969, era 4, yoe 369, mp 10, doy 306, doe 135080, and
  // 4*146097+135080-719468 = 0.
  const int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

namespace {

// Either case of hex letters passes.
bool isSha256Hex(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

OfferVerdict notCurrent(const std::string& why) {
  OfferVerdict verdict{UpdateError::Unsigned, why};
  verdict.not_current = true;
  return verdict;
}

struct StatementCheck {
  OfferVerdict verdict;  // refused: why
  int64_t issued = 0;
};

// The statement's signature and times, not yet what it names.
StatementCheck checkStatement(const UpdateInfo& reply, const OfferContext& context) {
  const PublisherKey key = readPublisherKey(context.timestamp_key_base64, "update_timestamp_key");
  if (!key.usable()) return {{UpdateError::Unsigned, key.refusal, true}};
  // The key is checked first, so an unusable key is reported even when the reply has no statement.
  if (!reply.statement) return {notCurrent("the reply carries no statement of the update service")};
  ReleaseStatement statement = *reply.statement;
  // The question's app and platform replace nothing in the reply's statement but fill it: a
  // statement signed for another app or platform then fails verification.
  statement.app_id = context.app_id;
  statement.platform = context.platform;
  const auto signature = platform::decodeBase64(reply.statement_signature);
  const auto text = canonicalStatementText(statement);
  // An Ed25519 signature is 64 bytes; any other length is refused before verifying.
  if (!signature || signature->size() != 64 || !text || !platform::verifyEd25519(key.bytes, *text, *signature))
    return {notCurrent("the service's statement is not signed by the update_timestamp_key")};
  const auto issued = parseUtcTime(statement.issued);
  const auto expires = parseUtcTime(statement.expires);
  if (!issued || !expires) return {notCurrent("the service's statement states no readable issue or expiry time")};
  // Only expires < now refuses, so a statement expiring at this very second still passes.
  if (*expires < context.now) return {notCurrent("the service's statement expired at " + statement.expires)};
  // An equal issue time passes; only an earlier one than the newest already seen is refused.
  if (context.newest_statement_issued && *issued < *context.newest_statement_issued)
    return {notCurrent("the service's statement (issued " + statement.issued +
                       ") is older than one already seen for this channel")};
  return {{}, *issued};
}

// The offer must be the channel's current release as a fresh statement names it.
OfferVerdict judgeFreshness(const UpdateInfo& offer, const OfferContext& context) {
  StatementCheck check = checkStatement(offer, context);
  if (!check.verdict) return check.verdict;
  const auto& releases = offer.statement->releases;
  const auto named = std::find_if(releases.begin(), releases.end(),
                                  [&](const StatedRelease& release) { return release.channel == context.channel; });
  if (named == releases.end())
    return notCurrent("the service's statement names no current release of the " + context.channel + " channel");
  // The manifest digest must match too, so an empty one in the statement matches only an offer
  // without a manifest.
  if (named->version != offer.version || named->sha256 != offer.sha256 ||
      named->manifest_sha256 != offer.manifest_sha256)
    return notCurrent("the offer (" + offer.version + ") is not the " + context.channel +
                      " channel's current release (" + named->version + ") in the service's statement");
  OfferVerdict verdict;
  verdict.statement_issued = check.issued;
  return verdict;
}

// The publisher's signature over the offer, and no step back on the installed channel.
OfferVerdict judgeSignature(const UpdateInfo& offer, const OfferContext& context) {
  // With no publisher key set, no signature or downgrade check runs here.
  if (context.public_key_base64.empty()) return {};
  const PublisherKey key = readPublisherKey(context.public_key_base64);
  if (!key.usable()) return {UpdateError::Unsigned, key.refusal, true};
  if (!isSha256Hex(offer.sha256)) return {UpdateError::Unsigned, "the offer states no SHA-256 of its build"};
  if (offer.signature.empty()) return {UpdateError::Unsigned, "the offer carries no signature"};
  const auto signature = platform::decodeBase64(offer.signature);
  if (!signature || signature->size() != 64) return {UpdateError::Unsigned, "the offer's signature is malformed"};
  const auto expires = parseUtcTime(offer.expires);
  if (!expires) return {UpdateError::Unsigned, "the offer's expiry time is missing or malformed"};

  // The app, platform and channel are the ones asked for: a reply for another question does
  // not verify.
  const SignedOffer signedFields{context.app_id, context.platform, context.channel, offer.version,
                                 offer.signed_url, offer.sha256,  offer.size,       offer.manifest_sha256,
                                 offer.expires};
  // The reply's signed_url is used, the url as the reply stated it before any base was joined.
  const auto text = canonicalOfferText(signedFields);
  if (!text || !platform::verifyEd25519(key.bytes, *text, *signature))
    return {UpdateError::Unsigned, "the offer's signature does not match the publisher key"};
  // Expiry is tested only after the signature verifies, so an unsigned offer is reported as
  // unsigned rather than expired.
  if (*expires < context.now) return {UpdateError::Unsigned, "the offer expired at " + offer.expires};

  // Only a lower version on the installed channel counts as a downgrade; an equal version, or any
  // version on another channel, passes.
  if (context.installed_version && context.installed_channel == context.channel &&
      compareVersions(offer.version, *context.installed_version) < 0)
    return {UpdateError::Downgrade, "the offer (" + offer.version + ") is older than the installed version (" +
                                        *context.installed_version + ") of the same channel"};
  return {};
}

}  // namespace

OfferVerdict judgeOffer(const UpdateInfo& offer, const OfferContext& context) {
  OfferVerdict signature = judgeSignature(offer, context);
  // A signature refusal is returned without judging the statement.
  if (!signature || context.timestamp_key_base64.empty()) return signature;
  return judgeFreshness(offer, context);
}

std::optional<int64_t> vouchedStatementIssued(const UpdateInfo& reply, const OfferContext& context) {
  if (context.timestamp_key_base64.empty()) return std::nullopt;
  // Dropping the age floor lets an older statement still yield its issue time; every other
  // statement check applies.
  OfferContext anyAge = context;
  anyAge.newest_statement_issued.reset();
  const StatementCheck check = checkStatement(reply, anyAge);
  return check.verdict ? std::optional<int64_t>(check.issued) : std::nullopt;
}

}  // namespace tavrin
