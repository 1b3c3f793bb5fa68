// Writes log lines from several threads: log_writer THREADS LINES MESSAGE
// log_writer --levels: one line of each level, named events, console lines and a line beside
// the console, with the page's sink set half-way (its lines go to standard error as
// "page: LINE").
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"

namespace {

int writeEachLevel() {
  using tavrin::LogLevel;
  auto& log = tavrin::Logger::instance();
  log.debug("debug line");
  log.info("info line");
  log.besideConsole(LogLevel::Info, "printed by its caller");
  log.console(LogLevel::Debug, "chatty line");
  for (const std::string& line : log.recentLines()) std::fprintf(stderr, "recent: %s\n", line.c_str());
  log.setPageSink([](const std::string& line) { std::fprintf(stderr, "page: %s\n", line.c_str()); });
  log.warn("warn line");
  log.console(LogLevel::Info, "interface line");
  log.event(LogLevel::Error, "update.failed", "error line");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--levels") return writeEachLevel();
  if (argc < 4) return 2;
  const int threads = std::stoi(argv[1]);
  const int lines = std::stoi(argv[2]);
  const std::string message = argv[3];
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < lines; ++i) tavrin::Logger::instance().warn(message + " t" + std::to_string(t) + " #" + std::to_string(i));
    });
  }
  for (auto& w : workers) w.join();
  return 0;
}
