#pragma once

// Servers that the network and update tests talk to on 127.0.0.1: the real update service as a
// child process, Debian's nginx as a static web server, and a scripted raw-socket server for
// replies no well-behaved server sends.

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace tavrin::testing {

// tavrin-update-service on a free port, stopped (SIGTERM) when the object goes away.
class UpdateServiceProcess {
 public:
  // `launcher` runs the service (e.g. prlimit with its arguments), when given.
  explicit UpdateServiceProcess(const std::filesystem::path& root, std::vector<std::string> extraArgs = {},
                                std::map<std::string, std::string> env = {}, std::vector<std::string> launcher = {}) {
    std::vector<std::string> argv = launcher;
    for (const std::string& arg : {std::string(TAVRIN_BIN_DIR) + "/tavrin-update-service", std::string("--root"), root.string()})
      argv.push_back(arg);
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    output_ = dir_ / "service.out";
    process_ = std::make_unique<ChildProcess>(argv, env, output_.string());
    const bool up = eventually([&] { return readFile(output_).find('\n') != std::string::npos; });
    const std::string first = readFile(output_).substr(0, readFile(output_).find('\n'));
    const std::string prefix = "Listening on ";
    if (!up || first.rfind(prefix, 0) != 0) throw std::runtime_error("update service did not start: " + readFile(output_));
    base_url_ = first.substr(prefix.size());
  }

  const std::string& baseUrl() const { return base_url_; }
  std::string output() const { return readFile(output_); }
  pid_t pid() const { return process_->pid(); }

  // Requests the service has answered (its access log lines), optionally only those whose line
  // holds `containing`.
  int requestCount(const std::string& containing = "") const {
    std::istringstream lines(output());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
      if (line.rfind("GET ", 0) == 0 && line.find(containing) != std::string::npos) ++count;
    }
    return count;
  }

 private:
  TempDir dir_;
  std::filesystem::path output_;
  std::unique_ptr<ChildProcess> process_;
  std::string base_url_;
};

// Debian's nginx serving `folder` as a static web server on 127.0.0.1, run as the current user
// with every path it writes (pid, logs, temporary files) inside a folder of its own, in the
// foreground, stopped (SIGTERM) when the object goes away.
class NginxServer {
 public:
  // The nginx program, or empty when it is not installed.
  static std::string program() {
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/local/sbin/nginx"})
      if (std::filesystem::exists(candidate)) return candidate;
    const RunResult which = runProcess({"sh", "-c", "command -v nginx"});
    return which.exit_code == 0 ? which.out.substr(0, which.out.find('\n')) : std::string();
  }

  // `serverConfig` goes into the server block (e.g. "limit_rate 1m;" or "max_ranges 0;"),
  // `httpConfig` into the http block before it (e.g. an upstream the server proxies to).
  explicit NginxServer(const std::filesystem::path& folder, const std::string& serverConfig = "",
                       const std::string& httpConfig = "") {
    const std::string nginx = program();
    if (nginx.empty()) throw std::runtime_error("nginx is not installed (scripts/install-deps.sh)");
    // Started by root, nginx would hand its workers to "nobody", who cannot read a test's files.
    const bool root = runProcess({"id", "-u"}).out.rfind("0", 0) == 0;
    const std::string base = dir_.path().string();
    for (int attempt = 0; attempt < 3; ++attempt) {  // the free port may be taken meanwhile
      port_ = freeTcpPort();
      writeFile(dir_ / "nginx.conf",
                std::string(root ? "user root;\n" : "") +
                    "daemon off;\nworker_processes 1;\npid " + base + "/nginx.pid;\nerror_log " + base +
                    "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log " + base +
                    "/access.log;\n  client_body_temp_path " + base + "/body;\n  proxy_temp_path " + base +
                    "/proxy;\n  fastcgi_temp_path " + base + "/fastcgi;\n  uwsgi_temp_path " + base +
                    "/uwsgi;\n  scgi_temp_path " + base + "/scgi;\n  types { application/json json; application/zip zip; }\n"
                    "  default_type application/octet-stream;\n  " + httpConfig + "\n  server {\n    listen 127.0.0.1:" +
                    std::to_string(port_) + ";\n    root \"" + std::filesystem::absolute(folder).string() +
                    "\";\n    " + serverConfig + "\n  }\n}\n");
      process_ = std::make_unique<ChildProcess>(
          std::vector<std::string>{nginx, "-p", base, "-c", base + "/nginx.conf", "-e", base + "/error.log"},
          std::map<std::string, std::string>{}, (dir_ / "nginx.out").string());
      if (waitForPort(port_, std::chrono::seconds(10)) && !process_->wait(std::chrono::milliseconds(100))) return;
      process_.reset();
    }
    throw std::runtime_error("nginx did not start: " + readFile(dir_ / "nginx.out") + readFile(dir_ / "error.log"));
  }

  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Lines of nginx's access log so far.
  std::string accessLog() const { return readFile(dir_ / "access.log"); }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// nginx's secure_link_md5 "$secure_link_expires$uri <secret>" for `expires` and the decoded
// `path`, as its md5 argument (base64url without padding), made with the openssl tool.
inline std::string secureLinkMd5(const std::string& expires, const std::string& path, const std::string& secret) {
  const RunResult r = runProcess({"sh", "-c", "openssl md5 -binary | base64 | tr '+/' '-_' | tr -d '=\\n'"}, {},
                                 std::chrono::seconds(30), expires + path + " " + secret);
  if (r.exit_code != 0) throw std::runtime_error("openssl md5 failed: " + r.err);
  return r.out;
}

// A raw HTTP/1.1 server whose replies are written by the test, byte for byte. Each connection
// runs the script on a thread of its own with the received request (head and body).
class ScriptedServer {
 public:
  class Connection {
   public:
    Connection(SocketHandle fd, ScriptedServer& server) : fd_(fd), server_(server) {}
    bool send(std::string_view bytes) {
      while (!bytes.empty()) {
        const long long n = sendSome(fd_, bytes.data(), bytes.size());
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }
    // Sleeps, but wakes when the server is being stopped.
    void pause(std::chrono::milliseconds time) { server_.sleepUnlessStopping(time); }
    // The next request on this connection, for a script that keeps it alive; empty once the
    // client closes it or stays silent for 5 s.
    std::string nextRequest() { return server_.receiveRequest(fd_, false); }

   private:
    SocketHandle fd_;
    ScriptedServer& server_;
  };
  using Script = std::function<void(Connection&, const std::string& request)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listen_fd_ = listenOnLoopback(&port_);
    if (listen_fd_ < 0) throw std::runtime_error("scripted server cannot listen");
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~ScriptedServer() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
      wake_.notify_all();
    }
    acceptor_.join();
    for (auto& t : handlers_) t.join();
    closeSocket(listen_fd_);
  }

  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }
  int connections() const { return connections_.load(); }
  std::vector<std::string> requests() const {
    std::lock_guard guard(lock_);
    return requests_;
  }

  // The request target ("/path?query") of the i-th request received.
  std::string target(std::size_t i = 0) const {
    const auto all = requests();
    if (i >= all.size()) return {};
    const std::string& r = all[i];
    const auto first = r.find(' ');
    const auto second = r.find(' ', first + 1);
    return r.substr(first + 1, second - first - 1);
  }

 private:
  void sleepUnlessStopping(std::chrono::milliseconds time) {
    std::unique_lock guard(lock_);
    wake_.wait_for(guard, time, [this] { return stopping_; });
  }

  bool stopping() const {
    std::lock_guard guard(lock_);
    return stopping_;
  }

  void acceptLoop() {
    while (!stopping()) {
      if (!waitReadable(listen_fd_, 50)) continue;
      const SocketHandle fd = acceptConnection(listen_fd_);
      if (fd < 0) continue;
      ++connections_;
      handlers_.emplace_back([this, fd] {
        const std::string request = receiveRequest(fd, true);
        Connection connection(fd, *this);
        if (!request.empty()) script_(connection, request);
        shutdownSocket(fd);
        closeSocket(fd);
      });
    }
  }

  // Reads a request and keeps it for requests(): an empty one (the client said nothing) only
  // when it opened the connection.
  std::string receiveRequest(SocketHandle fd, bool opening) {
    std::string request = readRequest(fd);
    std::lock_guard guard(lock_);
    if (opening || !request.empty()) requests_.push_back(request);
    return request;
  }

  static std::string readRequest(SocketHandle fd) {
    std::string data;
    char buffer[4096];
    std::size_t wanted = std::string::npos;
    while (true) {
      const auto headEnd = data.find("\r\n\r\n");
      if (headEnd != std::string::npos && wanted == std::string::npos) {
        wanted = headEnd + 4;
        const auto cl = data.find("Content-Length: ");
        if (cl != std::string::npos && cl < headEnd) wanted += std::stoul(data.substr(cl + 16));
      }
      if (wanted != std::string::npos && data.size() >= wanted) return data;
      if (!waitReadable(fd, 5000)) return data;
      const long long n = receiveSome(fd, buffer, sizeof buffer);
      if (n <= 0) return data;
      data.append(buffer, static_cast<std::size_t>(n));
    }
  }

  Script script_;
  SocketHandle listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> handlers_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::atomic<int> connections_{0};
  std::vector<std::string> requests_;
};

// An environment variable of one test (TR_CA_BUNDLE naming a TLS server's test CA), restored
// afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setEnv(name, *value); else unsetEnv(name);
  }
  ~ScopedEnv() {
    if (old_) setEnv(name_, *old_); else unsetEnv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A complete HTTP/1.1 reply that closes the connection afterwards.
inline std::string httpReply(int status, const std::string& body, const std::string& extraHeaders = "",
                             const std::string& reason = "X") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
}

}  // namespace tavrin::testing
