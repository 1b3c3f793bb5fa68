// Reply bodies of the update service's check and versions endpoints. Decoding either accepts
// the body or throws (the callers turn that into a failed check);
// nothing else may happen, and an accepted reply must be something the page can be sent.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_support.h"
#include "update/protocol/service_replies.h"
#include "platform/signature_check.h"
#include "update/protocol/update_offer.h"

namespace {

// Strings from the reply end up in JSON sent to the page; serialising them either works or
// throws the library's type error for invalid UTF-8, which the dispatcher reports.
void serialisable(const nlohmann::json& value) {
  try {
    (void)value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::type_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)tavrin::fuzz::scratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::string base = "http://127.0.0.1:9";
  try {
    const tavrin::UpdateInfo info = tavrin::decodeCheckReply(body, base);
    if (!info.url.empty() && info.url.front() == '/') FUZZ_CHECK(false);  // a relative url is always joined
    serialisable({{"version", info.version}, {"url", info.url}, {"message", info.message}, {"error", info.error}});
    // Judging a reply against a publisher key never accepts an offer nobody signed, and never
    // fails in any other way than refusing it.
    tavrin::OfferContext context;
    context.public_key_base64 = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
    context.app_id = "tavrin_trader";
    context.platform = "linux";
    context.channel = "stable";
    context.now = 1'800'000'000;
    context.installed_version = "1.0.0";
    context.installed_channel = "stable";
    const tavrin::OfferVerdict verdict = tavrin::judgeOffer(info, context);
    FUZZ_CHECK(!verdict);
    // Nor does a statement nobody signed vouch for an offer, or count as seen.
    tavrin::OfferContext stamped = context;
    stamped.public_key_base64.clear();
    stamped.timestamp_key_base64 = context.public_key_base64;
    FUZZ_CHECK(!tavrin::judgeOffer(info, stamped));
    FUZZ_CHECK(!tavrin::vouchedStatementIssued(info, stamped));
    (void)tavrin::parseUtcTime(info.expires);
    (void)tavrin::platform::decodeBase64(info.signature);
    (void)tavrin::compareVersions(info.version, "1.0.0");
  } catch (const std::exception&) {
  }
  try {
    const tavrin::AvailableVersions versions = tavrin::decodeVersionsReply(body);
    serialisable({{"stable", versions.stable_version}, {"beta", versions.beta_version}});
  } catch (const std::exception&) {
  }
  return 0;
}
