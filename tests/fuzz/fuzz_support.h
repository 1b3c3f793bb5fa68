#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace tavrin::fuzz {

// A private scratch folder for the whole run (removed at exit), with the per-user data folder
// pointed into it so the logger and the configuration never touch the real home. The trace
// goes to /dev/null: a line per call would dominate the run time.
const std::filesystem::path& scratch();

// Writes `bytes` to `path`, replacing what was there.
void writeBytes(const std::filesystem::path& path, const std::string& bytes);

}  // namespace tavrin::fuzz

// A broken promise is a finding: report it and stop so libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                                 \
  do {                                                                                        \
    if (!(condition)) {                                                                       \
      std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (0)
