// tavrin-launcher-cli: runs one launcher operation without a window, through the same bridge
// path the page uses. For admins, scripts and integration tests.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/launcher_api.h"
#include "api/ui_host.h"
#include "app/bridge.h"
#include "log/trace.h"

namespace {

// Collects what the operation sends to the page; there is no window.
class RecordingHost final : public tavrin::UiHost {
 public:
  void eval(const std::string&) override {}
  void dispatchEval(std::string script) override {
    std::lock_guard lock(lock_);
    scripts_.push_back(std::move(script));
  }
  void returnReply(const std::string&, int status, const std::string& result) override {
    status_ = status;
    reply_ = result;
  }
  void terminate() override {}
  void* nativeWindow() override { return nullptr; }

  int status() const { return status_; }
  const std::string& reply() const { return reply_; }
  std::vector<std::string> scripts() {
    std::lock_guard lock(lock_);
    return scripts_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> scripts_;
  int status_ = 1;
  std::string reply_ = "{}";
};

const char* kUsage =
    "Usage: tavrin-launcher-cli call METHOD [PARAMS_JSON]\n"
    "\n"
    "Runs one launcher operation headlessly, exactly as the launcher's page would call it,\n"
    "using launcher_config.json beside this executable.\n"
    "\n"
    "Standard output: the reply (JSON) on the first line, then every script the operation\n"
    "sends to the page (update progress and completion), one per line, each beginning\n"
    "with \"script: \". The diagnostic trace goes to standard error. When the operation starts\n"
    "an update, the command waits for it to finish.\n"
    "\n"
    "Exit code: 0 when the call was answered, 1 when it was rejected, 2 on a usage error.\n"
    "Window operations answer success false: there is no window.\n"
    "\n"
    "Examples:\n"
    "  tavrin-launcher-cli call check_app_installed\n"
    "  tavrin-launcher-cli call set_channel '{\"channel\":\"beta\",\"admin_key\":\"...\"}'\n"
    "  tavrin-launcher-cli call start_update\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc < 3 || argc > 4 || std::strcmp(argv[1], "call") != 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  tavrin::setTraceStream(stderr);

  // The request text is built as the page's bridge builds it; PARAMS_JSON is inserted as given,
  // so text that is not JSON is rejected like a malformed page request.
  const std::string params = argc == 4 ? argv[3] : "{}";
  const std::string request =
      "{\"method\":" + nlohmann::json(std::string(argv[2])).dump() + ",\"params\":" + params + "}";
  const std::string req = nlohmann::json::array({request}).dump();

  tavrin::LauncherAPI api;
  if (!api.initialize()) {
    std::fputs("Failed to initialize launcher API\n", stderr);
    return 1;
  }
  RecordingHost host;
  api.setWebview(&host);
  tavrin::handleBridgeCall(api, host, "1", req.c_str());
  api.waitForWorker();

  std::string out = host.reply() + "\n";
  for (const auto& script : host.scripts()) out += "script: " + script + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  api.shutdown();
  return host.status() == 0 ? 0 : 1;
}
