// Writes log lines from several threads: log_writer THREADS LINES MESSAGE
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"

int main(int argc, char** argv) {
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
