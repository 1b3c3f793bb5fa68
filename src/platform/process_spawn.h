#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/outcome.h"

namespace tavrin::platform {

// The launcher's own environment as "NAME=value" entries, in the order the system keeps them.
std::vector<std::string> currentEnvironment();

struct SpawnRequest {
  std::string program;                                   // a path, or a bare name looked up on PATH
  std::vector<std::string> arguments;                    // the full argument vector, argv[0] included
  std::optional<std::vector<std::string>> environment;  // "NAME=value" entries; nullopt inherits
  std::string working_directory;                         // empty keeps the launcher's
};

enum class SpawnError { NotStarted };
// The started program's process id, or why it could not be started.
using SpawnResult = Outcome<uint32_t, SpawnError>;

// Starts a program that lives on by itself: its own session, standard streams on /dev/null, no
// descriptors of the launcher. A program that cannot be executed is reported as not started.
// The launcher never waits for it, yet it is reaped when it ends, so it never lingers as a
// zombie while the launcher runs.
SpawnResult spawnDetached(const SpawnRequest& request);

// A program started like spawnDetached's (its own session, no streams or descriptors of ours)
// that this process watches: whether it ended, with which code, and ends it when it must. A
// watched process that is let go (or whose object goes away) lives on alone.
class WatchedProcess {
 public:
  WatchedProcess() = default;
  ~WatchedProcess();
  WatchedProcess(WatchedProcess&& other) noexcept;
  WatchedProcess& operator=(WatchedProcess&& other) noexcept;
  WatchedProcess(const WatchedProcess&) = delete;
  WatchedProcess& operator=(const WatchedProcess&) = delete;

  uint32_t id() const { return id_; }
  // Its exit code once it has ended, waiting at most `wait`; nullopt while it runs.
  std::optional<int> exitCode(std::chrono::milliseconds wait);
  // Ends it at once and waits until it is gone.
  void kill();
  // Stops watching: the process lives on by itself.
  void release();

 private:
  friend Outcome<WatchedProcess, SpawnError> spawnWatched(const SpawnRequest& request);
  uint32_t id_ = 0;
  void* handle_ = nullptr;  // Windows: the process handle
  std::optional<int> exit_code_;
};

Outcome<WatchedProcess, SpawnError> spawnWatched(const SpawnRequest& request);

}  // namespace tavrin::platform
