// Benchmark (not a test): the cost of the running-status query that the page polls every three
// seconds, on a machine with about 300 processes.
//   tavrin-process-bench [TARGET_PROCESSES] [CALLS]
// Starts sleeping processes until /proc lists TARGET_PROCESSES, then times getProcessInfo for an
// application that is not running (one full scan) and for one that runs with the highest pid
// (two full scans), and prints the median and worst of CALLS calls each.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "process/process_manager.h"

extern char** environ;

namespace {

std::size_t processCount() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc"))
    if (std::isdigit(static_cast<unsigned char>(entry.path().filename().string()[0]))) ++n;
  return n;
}

pid_t startSleeper(const char* program) {
  const char* argv[] = {program, "100000", nullptr};
  pid_t pid = -1;
  posix_spawnp(&pid, program, nullptr, nullptr, const_cast<char**>(argv), environ);
  return pid;
}

void report(const char* label, std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  std::printf("%-40s median %8.1f us   p99 %8.1f us   worst %8.1f us   (%zu calls)\n", label, micros[micros.size() / 2],
              micros[micros.size() * 99 / 100], micros.back(), micros.size());
}

std::vector<double> time(const tavrin::ProcessManager& manager, const std::filesystem::path& path, int calls) {
  std::vector<double> micros;
  for (int i = 0; i < calls; ++i) {
    auto start = std::chrono::steady_clock::now();
    tavrin::ProcessInfo info = manager.getProcessInfo(path);
    auto end = std::chrono::steady_clock::now();
    if (i == 0) std::printf("  %s: running=%d pid=%u\n", path.filename().c_str(), info.running, info.pid);
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  return micros;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t target = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 300;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 2000;
  std::vector<pid_t> sleepers;
  while (processCount() < target) {
    pid_t pid = startSleeper("sleep");
    if (pid <= 0) break;
    sleepers.push_back(pid);
  }
  // The "running application": a copy of sleep under its own name started last, so that it has
  // the highest pid and both scans walk the whole list.
  const auto appPath = std::filesystem::temp_directory_path() / ("Bench-App-" + std::to_string(getpid()));
  std::filesystem::copy_file("/bin/sleep", appPath, std::filesystem::copy_options::overwrite_existing);
  sleepers.push_back(startSleeper(appPath.c_str()));
  std::printf("processes in /proc: %zu (started %zu)\n", processCount(), sleepers.size());

  tavrin::ProcessManager manager;
  report("getProcessInfo, application not running", time(manager, "/opt/app/Not-Running-App.exe", calls));
  report("getProcessInfo, application running", time(manager, "/elsewhere/" + appPath.filename().string(), calls));

  for (pid_t pid : sleepers) kill(pid, SIGKILL);
  for (pid_t pid : sleepers) waitpid(pid, nullptr, 0);
  std::filesystem::remove(appPath);
  return 0;
}
