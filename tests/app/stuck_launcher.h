#pragma once

#include <chrono>
#include <exception>
#include <string>

#include "support/test_support.h"

namespace tavrin::testing {

// For a launcher that never got as far as a test waited for: how it ended, or where its threads
// wait (when gdb is there to tell).
inline std::string describeStuckLauncher(ChildProcess& launcher) {
  if (const auto ended = launcher.wait(std::chrono::milliseconds(0)))
    return "\nthe launcher ended with status " + std::to_string(*ended);
  try {
    const auto stacks =
        runProcess({"gdb", "-p", std::to_string(launcher.pid()), "-batch", "-ex", "thread apply all bt"}, {},
                   std::chrono::seconds(60));
    return "\nthe launcher still runs; its threads:\n" + stacks.out + stacks.err;
  } catch (const std::exception& e) {  // no gdb here
    return std::string("\nthe launcher still runs (") + e.what() + ")";
  }
}

}  // namespace tavrin::testing
