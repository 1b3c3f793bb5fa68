/*
 * Starts programs through posix_spawn in a session of their own, with standard streams on
 * /dev/null, descriptors from 3 up closed and catchable signals at their defaults. A detached
 * child's pid goes straight to a reaper thread. A WatchedProcess keeps the pid and reaps it itself
 * in exitCode or kill, or hands it to such a thread when it is released or destroyed while its
 * code is still unknown.
 */
#include "platform/process_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace tavrin::platform {
namespace {

// The pointers point into `strings`, which must outlive the result and not grow meanwhile; the
// trailing null ends the vector as exec expects.
std::vector<char*> nullTerminated(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The started program is our child until it ends; waiting for it on a thread of its own keeps
// it from staying behind as a zombie (which a process scan could still see) while we run.
void reapWhenDone(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      // Retried only on EINTR; any other failure, such as the pid having been reaped already, ends
      // the wait.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child is reaped by init once the launcher exits.
  }
}

}  // namespace

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
  return entries;
}

namespace {

SpawnResult startProcess(const SpawnRequest& request) {
  std::vector<std::string> arguments = request.arguments;
  // An empty argument vector still needs argv[0], so the program string fills it.
  if (arguments.empty()) arguments.push_back(request.program);
  std::vector<char*> argv = nullTerminated(arguments);
  // With nullopt, a copy of the launcher's own environment is passed explicitly.
  std::vector<std::string> environment = request.environment ? *request.environment : currentEnvironment();
  std::vector<char*> envp = nullTerminated(environment);

  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
  // Runs after the open of descriptor 1, so standard error joins standard output on /dev/null.
  posix_spawn_file_actions_adddup2(actions.get(), 1, 2);
  // Descriptors the launcher opened without close-on-exec (sockets, log files) stay ours.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  if (!request.working_directory.empty())
    posix_spawn_file_actions_addchdir_np(actions.get(), request.working_directory.c_str());

  SpawnAttributes attributes;
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(attributes.get(), &none);
  posix_spawnattr_setsigdefault(attributes.get(), &all);
  // The mask is emptied and every signal that can be caught is reset, so the child inherits none
  // of the launcher's blocked or ignored signals.
  posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const bool searchPath = request.program.find('/') == std::string::npos;
  int rc = searchPath ? ::posix_spawnp(&pid, request.program.c_str(), actions.get(), attributes.get(), argv.data(),
                                       envp.data())
                      : ::posix_spawn(&pid, request.program.c_str(), actions.get(), attributes.get(), argv.data(),
                                      envp.data());
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) return Failure{SpawnError::NotStarted, std::string(std::strerror(rc))};
  return static_cast<uint32_t>(pid);
}

}  // namespace

SpawnResult spawnDetached(const SpawnRequest& request) {
  SpawnResult started = startProcess(request);
  if (started) reapWhenDone(static_cast<pid_t>(*started));
  return started;
}

Outcome<WatchedProcess, SpawnError> spawnWatched(const SpawnRequest& request) {
  SpawnResult started = startProcess(request);
  if (!started) return started.failure();
  WatchedProcess process;
  // No reaper thread is started here: the object's exitCode, kill or release is what waits for the
  // child.
  process.id_ = *started;
  return process;
}

WatchedProcess::~WatchedProcess() { release(); }

WatchedProcess::WatchedProcess(WatchedProcess&& other) noexcept
    : id_(std::exchange(other.id_, 0)), exit_code_(other.exit_code_) {}

WatchedProcess& WatchedProcess::operator=(WatchedProcess&& other) noexcept {
  if (this != &other) {
    release();
    id_ = std::exchange(other.id_, 0);
    exit_code_ = other.exit_code_;
  }
  return *this;
}

std::optional<int> WatchedProcess::exitCode(std::chrono::milliseconds wait) {
  // A known code is answered from the cache, since the pid cannot be waited for twice.
  if (exit_code_ || id_ == 0) return exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(static_cast<pid_t>(id_), &status, WNOHANG);
    if (ended == static_cast<pid_t>(id_)) {
      // A normal exit gives its status, so exit(3) gives 3; a death by signal gives 128 plus its
      // number, so SIGTERM gives 143.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    // waitpid returns 0 while the child runs; an error other than EINTR ends the polling.
    if (ended < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Polls every 5 ms until the deadline; a wait of zero makes a single check.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void WatchedProcess::kill() {
  if (id_ == 0 || exit_code_) return;
  ::kill(static_cast<pid_t>(id_), SIGKILL);
  int status = 0;
  while (::waitpid(static_cast<pid_t>(id_), &status, 0) < 0 && errno == EINTR) {
  }
  exit_code_ = 128 + SIGKILL;
}

void WatchedProcess::release() {
  // Only a child not yet reaped goes to a thread; the cached exit code stays, so exitCode still
  // answers it.
  if (id_ != 0 && !exit_code_) reapWhenDone(static_cast<pid_t>(id_));
  id_ = 0;
}

}  // namespace tavrin::platform
