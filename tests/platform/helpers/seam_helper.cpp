// A stand-in application for the seam's tests and the Windows update test, driven by its
// environment (a launched application gets no arguments):
//   TAVRIN_REPORT=FILE      write how it was started (working folder, variables) as JSON
//   TAVRIN_LOCK=FILE        take the install lock on FILE (TAVRIN_LOCKED=FILE is written once held)
//   TAVRIN_LINGER_MS=N      stay alive N milliseconds before exiting
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/file_lock.h"
#include "platform/system_paths.h"
#include "platform/utf8_path.h"

namespace {

nlohmann::json variable(const char* name) {
  auto value = tavrin::platform::environmentVariable(name);
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

void writeTo(const std::string& utf8Path, const std::string& text) {
  std::ofstream out(tavrin::platform::pathFromUtf8(utf8Path), std::ios::binary);
  out << text;
}

}  // namespace

int main() {
  using tavrin::platform::environmentVariable;
  if (auto report = environmentVariable("TAVRIN_REPORT")) {
    std::error_code ec;
    const nlohmann::json out = {{"cwd", tavrin::platform::utf8Of(std::filesystem::current_path(ec))},
                                {"LAUNCHED_BY_LAUNCHER", variable("LAUNCHED_BY_LAUNCHER")},
                                {"BOT_API_BASE_URL", variable("BOT_API_BASE_URL")},
                                {"TAVRIN_INHERITED", variable("TAVRIN_INHERITED")}};
    writeTo(*report, out.dump());
  }
  tavrin::platform::FileLock lock;
  if (auto lockFile = environmentVariable("TAVRIN_LOCK")) {
    if (!lock.tryLock(*lockFile)) return 3;
    if (auto locked = environmentVariable("TAVRIN_LOCKED")) writeTo(*locked, "held");
  }
  if (auto linger = environmentVariable("TAVRIN_LINGER_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(*linger)));
  return 0;
}
