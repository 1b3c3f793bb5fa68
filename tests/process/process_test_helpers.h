#pragma once
// Shared by the process tests: copies of the stand-in application under chosen names, its
// start report, environment and trace capture.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "log/logger.h"
#include "log/trace.h"
#include "support/test_support.h"

namespace tavrin::testing {

inline std::filesystem::path testAppBinary() { return std::filesystem::path(TAVRIN_BIN_DIR) / "tavrin-test-app"; }

// A name no other test run on the machine uses, so detection cannot see a stranger's process.
inline std::string uniqueName(const std::string& stem) { return stem + "-" + std::to_string(getpid()) + ".bin"; }

inline std::filesystem::path copyTestApp(const std::filesystem::path& dir, const std::string& name) {
  std::filesystem::create_directories(dir);
  auto target = dir / name;
  std::filesystem::copy_file(testAppBinary(), target, std::filesystem::copy_options::overwrite_existing);
  return target;
}

inline std::optional<nlohmann::json> waitForReport(const std::filesystem::path& report) {
  if (!eventually([&] { return std::filesystem::exists(report); })) return std::nullopt;
  return nlohmann::json::parse(readFile(report));
}

inline char processState(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '\0' : stat[close + 2];
}

inline bool processGone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Sets (or removes) one variable of this process's environment for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
      setEnv(name_, *value);
    else
      unsetEnv(name_);
  }
  ~ScopedEnv() {
    if (old_)
      setEnv(name_, *old_);
    else
      unsetEnv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Collects the console lines written while it lives, the debug ones included.
class TraceCapture {
 public:
  TraceCapture() : file_(std::tmpfile()) {
    setTraceStream(file_);
    Logger::instance().setConsoleLevel(LogLevel::Debug);
  }
  ~TraceCapture() {
    Logger::instance().setConsoleLevel(Logger::consoleLevelFromEnvironment());
    setTraceStream(nullptr);
    std::fclose(file_);
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;
  std::string text() {
    std::fflush(file_);
    std::string out;
    std::rewind(file_);
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file_)) out.append(buffer, n);
    return out;
  }

 private:
  std::FILE* file_;
};

// Kills a process the code under test started (it is not ours to reap: that is the point).
class KillOnExit {
 public:
  explicit KillOnExit(pid_t pid = 0) : pid_(pid) {}
  ~KillOnExit() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  void reset(pid_t pid) { pid_ = pid; }
  KillOnExit(const KillOnExit&) = delete;
  KillOnExit& operator=(const KillOnExit&) = delete;

 private:
  pid_t pid_;
};

}  // namespace tavrin::testing
