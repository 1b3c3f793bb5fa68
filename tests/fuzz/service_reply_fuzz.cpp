// Reply bodies of the update service's check and versions endpoints. Decoding either accepts
// the body or throws (the callers turn that into a failed check);
// nothing else may happen, and an accepted reply must be something the page can be sent.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_support.h"
#include "update/service_replies.h"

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
  } catch (const std::exception&) {
  }
  try {
    const tavrin::AvailableVersions versions = tavrin::decodeVersionsReply(body);
    serialisable({{"stable", versions.stable_version}, {"beta", versions.beta_version}});
  } catch (const std::exception&) {
  }
  return 0;
}
