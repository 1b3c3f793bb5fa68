#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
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
// `text` written in the platform's text mode (CR LF on Windows) with its line breaks back as
// '\n'; a stray CR stays, so a malformed line still shows.
std::string fromTextMode(const std::string& text);
// Sets or removes a variable of this process's environment (inherited by children).
void setEnv(const std::string& name, const std::string& value);
void unsetEnv(const std::string& name);
void writeFile(const std::filesystem::path& path, const std::string& content);
// `count` bytes that do not compress, the same for the same seed.
std::string randomBytes(std::size_t count, unsigned seed = 7);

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
  // Ends the process at once, giving it no chance to clean up (SIGKILL, TerminateProcess).
  void kill();
  // Waits for the process to exit by itself; nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void stop();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  // Windows: the process handle of a Windows child; a Linux child started from under Wine is
  // watched through its own /proc entry instead (Wine gives no handle for it). Unused on Linux.
  [[maybe_unused]] void* handle_ = nullptr;
  [[maybe_unused]] bool unix_child_ = false;
  // Windows: the child's environment moved the local application-data folder (put back when
  // the child is gone).
  [[maybe_unused]] bool moved_data_home_ = false;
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

// Runs `body` in a child process whose file writes fail beyond `limitBytes` (a full disk, as
// seen by the writer) and answers what `body` returned; nullopt where the platform offers no
// such limit (Windows).
std::optional<bool> runWithFileSizeLimit(const std::function<bool()>& body, long limitBytes);

// A folder in which nothing can be created even by its owner, if the platform has one.
std::optional<std::filesystem::path> folderThatTakesNoNewFiles();

// Raw TCP on 127.0.0.1 for the scripted test servers, the same calls on every platform.
using SocketHandle = long long;  // -1: none
SocketHandle listenOnLoopback(int* port);
bool waitReadable(SocketHandle socket, int timeoutMs);
SocketHandle acceptConnection(SocketHandle listener);
long long sendSome(SocketHandle socket, const char* data, std::size_t length);  // <= 0: failed
long long receiveSome(SocketHandle socket, char* buffer, std::size_t length);  // <= 0: closed or failed
void shutdownSocket(SocketHandle socket);
void closeSocket(SocketHandle socket);

// The file's identity on its volume (inode, file index): equal after a rename, new after a copy.
unsigned long long fileIdentity(const std::filesystem::path& path);

// How many of the `length` bytes from `offset` of the file the system holds in memory (whole
// pages counted); nullopt where this cannot be asked.
std::optional<int64_t> cachedBytes(const std::filesystem::path& path, int64_t offset, int64_t length);

// Whether a refusal by the system's own trust store (and a host-name mismatch on an IP
// address) can be checked here: not under Wine, whose Schannel accepts any certificate when no
// CA file is given, nor with curl's Schannel backend, which does not match IP addresses.
bool systemTrustIsTestable();

// Whether programs can be run as the unprivileged user "nobody" (/usr/sbin/runuser as root).
bool canRunAsAnotherUser();

// This process's id as the system's process list shows it.
uint32_t currentProcessId();

// What a program's file name ends with on this platform ("" on Linux, ".exe" on Windows).
std::string programSuffix();

// Polls `condition` until it holds or `timeout` passes.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// A plain, shown top-level window of this process, for the native window operations on the
// system's own window handle. Where the launcher's window is no plain system window (Linux: a
// GTK window, checked under Xvfb by the app suite) handle() is null.
class PlainWindow {
 public:
  PlainWindow();
  ~PlainWindow();
  PlainWindow(const PlainWindow&) = delete;
  PlainWindow& operator=(const PlainWindow&) = delete;
  void* handle() const { return handle_; }
  // What the system reports of the window now (after handling the messages waiting for it).
  bool hasTitleBar() const;
  bool resizableByFrame() const;
  bool minimised() const;
  bool foreground() const;

 private:
  void* handle_ = nullptr;
};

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
