// tavrin-launcher-cli: runs launcher operations without a window, through the same bridge path
// the page uses: one per process (call), or a session of them read from standard input. For
// admins, scripts and integration tests.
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
#include "app/cli_session.h"
#include "log/trace.h"

namespace {

// Collects what the operation sends to the page; there is no window.
class RecordingHost final : public tavrin::UiHost {
 public:
  // Scripts passed to eval are dropped; only those queued through dispatchEval are recorded and
  // later printed.
  void eval(const std::string&) override {}
  // Locked, as scripts() is, because scripts may be queued from another thread, such as the update
  // worker that main waits for before reading them.
  void dispatchEval(std::string script) override {
    std::lock_guard lock(lock_);
    scripts_.push_back(std::move(script));
  }
  // The sequence number is ignored because this host only ever sees the single call that main
  // makes with "1".
  void returnReply(const std::string&, int status, const std::string& result) override {
    status_ = status;
    reply_ = result;
  }
  void terminate() override {}
  void* nativeWindow() override { return nullptr; }

  int status() const { return status_; }
  const std::string& reply() const { return reply_; }
  // Returns a copy taken under the lock, so the caller's list cannot change while it is printed.
  std::vector<std::string> scripts() {
    std::lock_guard lock(lock_);
    return scripts_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> scripts_;
  // These defaults match what dispatchBridgeRequest answers on failure, so if no reply is ever
  // returned, the output is "{}" and the exit code is 1.
  int status_ = 1;
  std::string reply_ = "{}";
};

const char* kUsage =
    "Usage: tavrin-launcher-cli call METHOD [PARAMS_JSON]\n"
    "       tavrin-launcher-cli session\n"
    "\n"
    "Runs launcher operations headlessly, exactly as the launcher's page would call them,\n"
    "using launcher_config.json beside this executable. The diagnostic trace goes to\n"
    "standard error. Window operations answer success false: there is no window.\n"
    "\n"
    "call: one operation. Standard output: the reply (JSON) on the first line, then every\n"
    "script the operation sends to the page (update progress and completion), one per line,\n"
    "each beginning with \"script: \". When the operation starts an update, the command waits\n"
    "for it to finish. Exit code: 0 when the call was answered, 1 when it was rejected.\n"
    "\n"
    "session: one request per line of standard input, as the page sends them:\n"
    "  {\"method\": \"set_channel\", \"params\": {\"channel\": \"beta\", \"admin_key\": \"...\"}}\n"
    "Each line is answered by one line of standard output, a JSON object:\n"
    "  {\"method\": M, \"reply\": R}    the operation's reply R\n"
    "  {\"error\": E, \"line\": N}      input line N was not answered (not JSON, no method,\n"
    "                                rejected); the session goes on\n"
    "and every script sent to the page is a line of its own, {\"script\": S}, in the order\n"
    "sent: after the reply of the request that sent it, or, from a running update, as it\n"
    "happens, while the next lines are read (so cancel_update stops a start_update). Blank\n"
    "lines are skipped. At the end of the input the session waits for a running update to\n"
    "finish. Exit code: 0 when every line was answered, 1 otherwise.\n"
    "\n"
    "Exit code 2: a usage error.\n"
    "\n"
    "Examples:\n"
    "  tavrin-launcher-cli call check_app_installed\n"
    "  tavrin-launcher-cli call set_channel '{\"channel\":\"beta\",\"admin_key\":\"...\"}'\n"
    "  tavrin-launcher-cli call start_update\n"
    "  printf '%s\\n' '{\"method\":\"set_channel\",\"params\":{\"channel\":\"beta\",\"admin_key\":\"...\"}}' \\\n"
    "                 '{\"method\":\"start_update\"}' | tavrin-launcher-cli session\n";

}  // namespace

int main(int argc, char** argv) {
  // Help is checked before the argument count, so "--help" followed by anything still prints the
  // usage to standard output and exits 0.
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Session mode needs exactly one argument; "session extra" fails the check below because argv[1]
  // is not "call".
  const bool session = argc == 2 && std::strcmp(argv[1], "session") == 0;
  // "call" needs a method and optionally PARAMS_JSON, which means 3 or 4 arguments in total.
  if (!session && (argc < 3 || argc > 4 || std::strcmp(argv[1], "call") != 0)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // The trace goes to standard error so that standard output holds only replies and scripts.
  tavrin::setTraceStream(stderr);

  if (session) {
    tavrin::LauncherAPI api;
    if (!api.initialize()) {
      std::fputs("Failed to initialize launcher API\n", stderr);
      return 1;
    }
    // No RecordingHost is used here: CliSession installs its own host and removes it when the
    // input ends.
    const bool allAnswered = tavrin::CliSession(api, stdout).run(std::cin);
    api.shutdown();
    return allAnswered ? 0 : 1;
  }

  // The request text is built as the page's bridge builds it; PARAMS_JSON is inserted as given,
  // so text that is not JSON is rejected like a malformed page request.
  const std::string params = argc == 4 ? argv[3] : "{}";
  // The method is JSON-encoded, so quotes inside it stay inside the string; params is spliced in
  // raw. For example, "call set_channel '{"channel":"beta"}'" builds
  // {"method":"set_channel","params":{"channel":"beta"}}.
  const std::string request =
      "{\"method\":" + nlohmann::json(std::string(argv[2])).dump() + ",\"params\":" + params + "}";
  // The request is wrapped in a one-element array, as the binding passes its arguments;
  // dispatchBridgeRequest unwraps element 0.
  const std::string req = nlohmann::json::array({request}).dump();

  tavrin::LauncherAPI api;
  if (!api.initialize()) {
    std::fputs("Failed to initialize launcher API\n", stderr);
    return 1;
  }
  RecordingHost host;
  // The host is set before the call, so scripts sent during the call, or by an update it starts,
  // are recorded.
  api.setWebview(&host);
  // The non-null sequence number makes handleBridgeCall pass the reply to host.returnReply.
  tavrin::handleBridgeCall(api, host, "1", req.c_str());
  // Waiting here lets a started update finish, so its progress and completion scripts are in
  // scripts() before anything is printed.
  api.waitForWorker();

  std::string out = host.reply() + "\n";
  for (const auto& script : host.scripts()) out += "script: " + script + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  api.shutdown();
  return host.status() == 0 ? 0 : 1;
}
