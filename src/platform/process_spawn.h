#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::platform {

// The launcher's own environment as "NAME=value" entries, in the order the system keeps them.
std::vector<std::string> currentEnvironment();

struct SpawnRequest {
  std::string program;                                   // a path, or a bare name looked up on PATH
  std::vector<std::string> arguments;                    // the full argument vector, argv[0] included
  std::optional<std::vector<std::string>> environment;  // "NAME=value" entries; nullopt inherits
  std::string working_directory;                         // empty keeps the launcher's
};

struct [[nodiscard]] SpawnResult {
  bool started = false;
  uint32_t pid = 0;
  std::string error;  // why the program could not be started
};

// Starts a program that lives on by itself: its own session, standard streams on /dev/null, no
// descriptors of the launcher. A program that cannot be executed is reported as not started.
// The launcher never waits for it, yet it is reaped when it ends, so it never lingers as a
// zombie while the launcher runs.
SpawnResult spawnDetached(const SpawnRequest& request);

}  // namespace tavrin::platform
