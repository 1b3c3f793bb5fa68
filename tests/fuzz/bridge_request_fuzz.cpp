// The page's request text through the bridge dispatcher, as the "api_call" binding receives
// it. The API is initialised headless (no window), with empty scratch folders: no
// configuration, nothing installed. Operations that would start a process, open an address or
// talk to the update service are skipped, so a run never leaves this process or the machine.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "api/launcher_api.h"
#include "app/bridge.h"
#include "fuzz_support.h"

namespace {

using Json = nlohmann::json;

const std::set<std::string> kOutwardMethods = {
    "start_update", "launch_app", "open_url", "fetch_available_versions", "verify_admin_password",
};

// The method name as the dispatcher will see it, read the same way; empty when the request
// never gets that far (the dispatcher rejects it before any operation runs).
std::string methodOf(const std::string& req) {
  try {
    const Json arguments = Json::parse(req);
    std::string request = req;
    if (arguments.is_array() && !arguments.empty()) request = arguments[0].get<std::string>();
    const Json call = Json::parse(request);
    if (!call.is_object()) return {};
    if (auto it = call.find("method"); it != call.end()) return it->get<std::string>();
  } catch (const std::exception&) {
  }
  return {};
}

tavrin::LauncherAPI& api() {
  static tavrin::LauncherAPI* instance = [] {
    auto* created = new tavrin::LauncherAPI();  // lives for the run: no worker is ever started
    FUZZ_CHECK(created->initialize());
    return created;
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)tavrin::fuzz::scratch();
  (void)api();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string req(reinterpret_cast<const char*>(data), size);
  if (kOutwardMethods.count(methodOf(req))) return -1;  // not kept in the corpus
  const tavrin::BridgeReply reply = tavrin::dispatchBridgeRequest(api(), req);
  if (reply.status == 0) {
    // An answered call carries one JSON value the page can parse.
    FUZZ_CHECK(Json::accept(reply.text));
  } else {
    FUZZ_CHECK(reply.status == 1 && reply.text == "{}");
  }
  (void)tavrin::maskSecrets(req);
  return 0;
}
