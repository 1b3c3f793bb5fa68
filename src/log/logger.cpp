#include "log/logger.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "platform/app_folders.h"
#include "platform/file_io.h"

namespace tavrin {

Logger& Logger::instance() {
  static Logger logger;  // constructed once, even when threads race for it
  return logger;
}

Logger::Logger() {
  std::error_code ec;
  const auto dir = platform::launcherDataFolder();
  std::filesystem::create_directories(dir, ec);
  if (ec) return;  // mute: every line is dropped
  file_ = platform::openAppendText(dir / "launcher.log");
}

Logger::~Logger() {
  if (file_) std::fclose(file_);
}

std::string Logger::formatLine(LogLevel level, std::string_view message, long long epochSeconds) {
  const char* levelText = "";
  switch (level) {
    case LogLevel::Debug: levelText = "DEBUG"; break;
    case LogLevel::Info: levelText = "INFO"; break;
    case LogLevel::Warn: levelText = "WARN"; break;
    case LogLevel::Error: levelText = "ERROR"; break;
  }
  std::time_t t = static_cast<std::time_t>(epochSeconds);
  const std::tm local = platform::localTime(t);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line;
  line.reserve(message.size() + 40);
  line.append("[").append(stamp).append("] [").append(levelText).append("] ").append(message);
  return line;
}

void Logger::write(LogLevel level, std::string_view message) {
  if (static_cast<int>(level) < minimumLevel_) return;
  std::lock_guard lock(writeLock_);
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::string line = formatLine(level, message, static_cast<long long>(now));
  line.push_back('\n');
  if (file_) {
    // One write per line: lines of two processes appending the same file never interleave.
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  }
}

}  // namespace tavrin
