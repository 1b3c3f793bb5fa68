/*
 * POSIX versions of the test helpers. Children are started with posix_spawnp into a process group
 * of their own, so kill(-pid) reaches the child and anything it starts; runProcess collects output
 * through pipes, and ChildProcess keeps the exit status once reaped so stop(), wait() and the
 * destructor can follow one another in any order. Alongside are temporary folders, loopback
 * sockets, a forked child under a file-size limit, page-cache queries with mincore and an Xvfb
 * display for GUI tests.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tavrin::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tavrin-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the buffer itself, which is why the string's own data is
  // passed.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Every error is taken into ec and ignored: cleanup must not throw from a destructor.
  std::error_code ec;
  // Make everything removable again (tests take write permission away on purpose).
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinks to folders are skipped so that permissions of folders outside the temporary tree
    // are never changed.
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

namespace {

// The child's environment: this process's entries except those whose names are in extra, then
// extra appended in key order.
std::vector<std::string> buildEnv(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos && extra.count(entry.substr(0, eq))) continue;
    env.push_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// The pointers point into v, so v must stay alive and unchanged until the spawn call; the trailing
// null ends the argv or envp array.
std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A descriptor of -1 leaves that standard stream inherited. dup2 file actions clear close-on-exec
// on the target, so close-on-exec pipe ends still arrive as 0, 1 and 2.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int inFd, int outFd,
            int errFd) {
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = buildEnv(env);
  auto a = cStrings(args);
  auto e = cStrings(envs);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (inFd >= 0) posix_spawn_file_actions_adddup2(&actions, inFd, 0);
  if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  if (errFd >= 0) posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Process group 0 makes the child lead a new group whose id equals its pid, the group later
  // signalled with -pid.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, a[0], &actions, &attr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns an error number rather than setting errno, so rc goes to strerror.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

RunResult runProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     std::chrono::seconds timeout, const std::string& stdinText) {
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; only the dup2 copies reach it.
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  pid_t pid = spawn(argv, env, inPipe[0], outPipe[1], errPipe[1]);
  // The parent closes the child's ends so that reading sees end of file once the child and its
  // descendants have closed theirs.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (!stdinText.empty()) (void)!write(inPipe[1], stdinText.data(), stdinText.size());
  // Closing stdin's write end gives the child end of file on its input.
  close(inPipe[1]);

  RunResult result;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  bool killed = false;
  // Reads until both stdout and stderr have reached end of file, whichever fills first.
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // At the deadline the whole process group is killed and reading stops.
    if (left.count() <= 0) {
      kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    // Waiting at most one second at a time keeps the deadline checked; a failed poll, such as one
    // interrupted by a signal, is simply retried.
    if (poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // End of file or a read error closes that stream and takes it out of the poll set (fd -1 is
      // ignored by poll).
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  // Blocking wait: after a timeout the group was already sent SIGKILL.
  waitpid(pid, &status, 0);
  // -2 marks a timeout; a child ended by a signal gets 128 plus its number, SIGKILL giving 137.
  if (killed)
    result.exit_code = -2;
  else if (WIFEXITED(status))
    result.exit_code = WEXITSTATUS(status);
  else
    result.exit_code = 128 + WTERMSIG(status);
  return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const std::string& outputFile) {
  int nullIn = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // stdout and stderr share one descriptor, so both go to the same truncated file or to /dev/null.
  int out = outputFile.empty() ? open("/dev/null", O_WRONLY | O_CLOEXEC)
                               : open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = spawn(argv, env, nullIn, out, out);
  // The child holds its own copies, so the parent's descriptors are closed right away.
  close(nullIn);
  close(out);
}

ChildProcess::~ChildProcess() { stop(); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  // Once reaped the pid may belong to another process, so the saved status is answered instead of
  // asking waitpid again.
  if (reaped_) return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // WNOHANG polls every 10 ms until the child ends or the timeout passes.
    pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void setEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void unsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

void ChildProcess::kill() {
  // Signals only the child itself, not its group, and does not reap it; stop() or the destructor
  // collects it later.
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

void ChildProcess::stop() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  if (!wait(std::chrono::milliseconds(3000))) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    wait(std::chrono::milliseconds(3000));
  }
}

std::optional<bool> runWithFileSizeLimit(const std::function<bool()>& body, long limitBytes) {
  // Buffered stdio output is written before fork so the child cannot write the same bytes a second
  // time.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Exceeding the limit must fail the write, not kill the process.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{static_cast<rlim_t>(limitBytes), static_cast<rlim_t>(limitBytes)};
    setrlimit(RLIMIT_FSIZE, &limit);
    // _exit skips exit handlers and the flushing of stdio buffers inherited from the parent; the
    // answer travels back only through the exit status.
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) throw std::runtime_error("limited child did not exit normally");
  return WEXITSTATUS(status) == 0;
}

// The kernel refuses to create files in /proc/self whatever the permissions, so even root cannot
// add one.
std::optional<fs::path> folderThatTakesNoNewFiles() { return fs::path("/proc/self"); }

SocketHandle listenOnLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The zeroed address leaves the port 0, so the kernel picks a free one, read back with
  // getsockname.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure -1 is returned and the port is left unwritten.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

bool waitReadable(SocketHandle socket, int timeoutMs) {
  pollfd p{static_cast<int>(socket), POLLIN, 0};
  // Also true for a listener with a connection waiting; false on timeout or error.
  return ::poll(&p, 1, timeoutMs) > 0;
}

SocketHandle acceptConnection(SocketHandle listener) {
  return ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
}

long long sendSome(SocketHandle socket, const char* data, std::size_t length) {
  // MSG_NOSIGNAL turns writing to a closed peer into a -1 result instead of a SIGPIPE that would
  // end the test process.
  return ::send(static_cast<int>(socket), data, length, MSG_NOSIGNAL);
}

long long receiveSome(SocketHandle socket, char* buffer, std::size_t length) {
  return ::recv(static_cast<int>(socket), buffer, length, 0);
}

void shutdownSocket(SocketHandle socket) { ::shutdown(static_cast<int>(socket), SHUT_RDWR); }

void closeSocket(SocketHandle socket) { ::close(static_cast<int>(socket)); }

std::string programSuffix() { return ""; }

bool systemTrustIsTestable() { return true; }

unsigned long long fileIdentity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
  // Only the inode is returned, so identities are comparable only for files on the same volume.
  return st.st_ino;
}

std::optional<int64_t> cachedBytes(const fs::path& path, int64_t offset, int64_t length) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The mapping starts at the file's beginning so page indices match file offsets; offset + length
  // of 0 makes mmap fail and gives nullopt.
  void* mapped = ::mmap(nullptr, static_cast<size_t>(offset + length), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  std::vector<unsigned char> resident(static_cast<size_t>((offset + length + page - 1) / page));
  std::optional<int64_t> cached;
  // The low bit of each mincore byte tells whether that page is in memory.
  if (::mincore(mapped, static_cast<size_t>(offset + length), resident.data()) == 0) {
    cached = 0;
    // Whole pages from the one holding offset are counted: with 4096-byte pages, offset 5000 and
    // length 3000 give two pages, of which only index 1 counts, so at most 4096.
    for (auto i = static_cast<size_t>(offset / page); i < resident.size(); ++i) {
      if (resident[i] & 1) *cached += page;
    }
  }
  ::munmap(mapped, static_cast<size_t>(offset + length));
  return cached;
}

int freeTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  // The port is chosen by the kernel and the socket closed at once, so another program may take it
  // before the caller binds it.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

bool waitForPort(int port, std::chrono::milliseconds timeout) {
  return eventually(
      [port] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        return ok;
      },
      timeout);
}

XServer::XServer(bool withWindowManager) {
  // Starting at 90 plus pid modulo 50 spreads parallel test runs over different display numbers.
  for (int n = 90 + (getpid() % 50); n < 400 && !ok_; ++n) {
    // A socket or lock file means that display number is already taken.
    if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
      continue;
    display_ = ":" + std::to_string(n);
    // -noreset: by default the server starts over whenever its last client leaves, and a client
    // connecting meanwhile (a launcher started right after another ended, or beside a screenshot
    // tool) is refused: GTK then fails to start.
    xvfb_ = std::make_unique<ChildProcess>(std::vector<std::string>{"Xvfb", display_, "-screen", "0", "1600x1200x24",
                                                                     "-nolisten", "tcp", "-noreset"});
    // The display counts as ready once Xvfb's socket appears.
    ok_ = eventually([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(n)); }, std::chrono::seconds(10));
    // If Xvfb ends within 200 ms, the socket belonged to another server, so the next number is
    // tried.
    if (ok_ && xvfb_->wait(std::chrono::milliseconds(200))) ok_ = false;  // lost a race for the number
    if (!ok_) xvfb_.reset();
  }
  if (ok_ && withWindowManager) {
    wm_ = std::make_unique<ChildProcess>(std::vector<std::string>{"openbox", "--sm-disable"},
                                         std::map<std::string, std::string>{{"DISPLAY", display_}});
    // No readiness check is made for openbox; a fixed half second gives it time to take over the
    // display.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

XServer::~XServer() {
  // The window manager is stopped before the X server it is connected to.
  wm_.reset();
  xvfb_.reset();
}

bool canRunAsAnotherUser() { return ::geteuid() == 0 && std::filesystem::exists("/usr/sbin/runuser"); }

uint32_t currentProcessId() { return static_cast<uint32_t>(getpid()); }

// On Linux the handle stays null and every window query answers false.
PlainWindow::PlainWindow() = default;
PlainWindow::~PlainWindow() = default;
bool PlainWindow::hasTitleBar() const { return false; }
bool PlainWindow::resizableByFrame() const { return false; }
bool PlainWindow::minimised() const { return false; }
bool PlainWindow::foreground() const { return false; }

}  // namespace tavrin::testing
