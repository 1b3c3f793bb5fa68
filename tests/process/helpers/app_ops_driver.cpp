// Runs several launcher operations in one process, so that state kept between calls (the cached
// launch path) can be exercised. Reads launcher_config.json beside itself, like the launcher.
//   app-ops-driver STEP...   where STEP is "method" or "method=PARAMS_JSON",
//                            "@break-config" to make the configuration unreadable,
//                            "@sleep=MS" to pause, or "@wait" to wait for the update worker.
// Prints one reply per line on standard output, and every script sent to the page as a line
// "script: ..."; the trace goes to standard error.
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "api/launcher_api.h"
#include "config/paths.h"
#include "log/trace.h"

namespace {

// Prints what the native side sends to the page; the worker sends from its own thread.
class PrintingHost final : public tavrin::UiHost {
 public:
  void eval(const std::string& script) override { print(script); }
  void dispatchEval(std::string script) override { print(script); }
  void returnReply(const std::string&, int, const std::string&) override {}
  void terminate() override {}
  void* nativeWindow() override { return nullptr; }

 private:
  void print(const std::string& script) {
    std::lock_guard lock(lock_);
    std::cout << "script: " << script << std::endl;
  }
  std::mutex lock_;
};

}  // namespace

int main(int argc, char** argv) {
  tavrin::setTraceStream(stderr);
  PrintingHost host;
  tavrin::LauncherAPI api;
  if (!api.initialize()) return 1;
  api.setWebview(&host);
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    if (step == "@wait") {
      api.waitForWorker();
      continue;
    }
    if (step.rfind("@sleep=", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(step.substr(7))));
      continue;
    }
    if (step == "@break-config") {
      std::ofstream(tavrin::getExecutablePath().parent_path() / "launcher_config.json", std::ios::trunc) << "{ not json";
      continue;
    }
    const auto eq = step.find('=');
    try {
      const std::string reply = api.handleCall(step.substr(0, eq), eq == std::string::npos ? "" : step.substr(eq + 1));
      std::cout << reply << std::endl;
    } catch (const std::exception& e) {
      std::cout << "EXCEPTION " << e.what() << std::endl;
    }
  }
  api.shutdown();
  return 0;
}
