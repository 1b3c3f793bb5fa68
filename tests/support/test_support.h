#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::testing {

// A fresh folder under /tmp removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& content);

// Output and exit code of a finished child process.
struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs argv (no shell) with extra environment entries; waits at most `timeout`.
RunResult runProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                     std::chrono::seconds timeout = std::chrono::seconds(120), const std::string& stdinText = "");

// A child process that keeps running until stop() or destruction (SIGTERM, then SIGKILL).
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
               const std::string& outputFile = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  pid_t pid() const { return pid_; }
  // Waits for the process to exit by itself; nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void stop();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// A test certificate authority made with the openssl command: DIR/ca.pem (+ ca.key), and for
// each (name, subjectAltName) a certificate DIR/<name>.pem with key DIR/<name>.key signed by it,
// e.g. {"server", "IP:127.0.0.1"}. Throws when openssl fails.
void makeTestCertificates(const std::filesystem::path& dir,
                          const std::vector<std::pair<std::string, std::string>>& certificates);

// A port on 127.0.0.1 that was free a moment ago.
int freeTcpPort();

// Waits until something accepts connections on 127.0.0.1:port.
bool waitForPort(int port, std::chrono::milliseconds timeout);

// Polls `condition` until it holds or `timeout` passes.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    struct timespec ts{0, 20 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return condition();
}

// An Xvfb server on a free display number, stopped on destruction. `withWindowManager` starts
// openbox on it as well.
class XServer {
 public:
  explicit XServer(bool withWindowManager = false);
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  bool ok() const { return ok_; }
  const std::string& display() const { return display_; }

 private:
  std::string display_;
  bool ok_ = false;
  std::unique_ptr<ChildProcess> xvfb_;
  std::unique_ptr<ChildProcess> wm_;
};

}  // namespace tavrin::testing
