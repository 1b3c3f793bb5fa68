/*
 * Provides one process-wide logger, built on first use, which appends to launcher.log in the data
 * folder. Every put decides under one mutex whether a line goes to the console, the page sink and
 * recent list, and the file. The console and file levels come from the environment at construction
 * and can be changed later through the setters.
 */
#include "log/logger.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "log/console_stream.h"
#include "platform/app_folders.h"
#include "platform/file_io.h"

namespace tavrin {

Logger& Logger::instance() {
  static Logger logger;  // constructed once, even when threads race for it
  return logger;
}

Logger::Logger() : consoleLevel_(consoleLevelFromEnvironment()), fileLevel_(fileLevelFromEnvironment()) {
  std::error_code ec;
  const auto dir = platform::launcherDataFolder();
  // The error_code form keeps a failure to create the folder from throwing out of the constructor;
  // file_ then stays null and no file line is written.
  std::filesystem::create_directories(dir, ec);
  if (ec) return;  // mute: every line is dropped
  file_ = platform::openAppendText(dir / "launcher.log");
}

Logger::~Logger() {
  if (file_) std::fclose(file_);
}

// "off" gives nullopt with valid true. Any other unknown or differently cased name, such as
// "verbose" or "DEBUG", gives Info with valid false.
std::optional<LogLevel> Logger::parseLevel(std::string_view name, bool* valid) {
  if (valid) *valid = true;
  if (name == "debug") return LogLevel::Debug;
  if (name == "info") return LogLevel::Info;
  if (name == "warn") return LogLevel::Warn;
  if (name == "error") return LogLevel::Error;
  if (name == "off") return std::nullopt;
  if (valid) *valid = false;
  return LogLevel::Info;
}

namespace {
std::optional<LogLevel> levelFromEnvironment(const char* name) {
  const char* chosen = std::getenv(name);
  // An unset or empty variable means Info.
  if (!chosen || !*chosen) return LogLevel::Info;
  return Logger::parseLevel(chosen);
}
}  // namespace

std::optional<LogLevel> Logger::consoleLevelFromEnvironment() { return levelFromEnvironment("TAVRIN_LOG_LEVEL"); }
std::optional<LogLevel> Logger::fileLevelFromEnvironment() { return levelFromEnvironment("TAVRIN_LOG_FILE_LEVEL"); }

void Logger::setConsoleLevel(std::optional<LogLevel> level) {
  std::lock_guard lock(writeLock_);
  consoleLevel_ = level;
}

void Logger::setFileLevel(std::optional<LogLevel> level) {
  std::lock_guard lock(writeLock_);
  fileLevel_ = level;
}

void Logger::setPageSink(PageSink sink) {
  std::lock_guard lock(writeLock_);
  pageSink_ = std::move(sink);
}

std::vector<std::string> Logger::recentLines() const {
  std::lock_guard lock(writeLock_);
  return {recent_.begin(), recent_.end()};
}

// A nullopt threshold lets nothing through; against Info, Warn (2) passes and Debug (0) does not.
bool Logger::reaches(LogLevel level, std::optional<LogLevel> threshold) {
  return threshold && static_cast<int>(level) >= static_cast<int>(*threshold);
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
  // The stamp is the 19 characters "YYYY-MM-DD HH:MM:SS" in local time, well within the 32-byte
  // buffer, giving for example "[<stamp>] [WARN] message".
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line;
  line.reserve(message.size() + 40);
  line.append("[").append(stamp).append("] [").append(levelText).append("] ").append(message);
  return line;
}

void Logger::event(LogLevel level, std::string_view name, std::string_view message) {
  std::string line;
  line.reserve(name.size() + message.size() + 3);
  // The file and page receive "[name] message" after the stamp, while the console receives the
  // bare message through Echo::Plain.
  line.append("[").append(name).append("] ").append(message);
  put(level, line, Echo::Plain, message);
}

void Logger::put(LogLevel level, std::string_view message, Echo echo, std::string_view plain) {
  std::lock_guard lock(writeLock_);
  const bool toConsole = reaches(level, consoleLevel_);
  // The page follows the console level, so with the console off the page gets nothing either, and
  // debug lines never reach it.
  const bool toPage = toConsole && level != LogLevel::Debug;
  const bool toFile = file_ && reaches(level, fileLevel_);
  // Returning here skips the clock read and formatting when no destination wants the line; page
  // lines need toConsole, so they are covered.
  if (!toConsole && !toFile) return;
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::string line = formatLine(level, message, static_cast<long long>(now));
  if (toConsole && echo == Echo::Line) writeConsoleLine(line);
  if (toConsole && echo == Echo::Plain) writeConsoleLine(plain);
  if (toPage) {
    if (pageSink_) pageSink_(line);
    // Only page lines are kept: the 501st drops the oldest, leaving the newest 500.
    recent_.push_back(line);
    if (recent_.size() > kRecentLines) recent_.pop_front();
  }
  if (toFile) {
    // The line break is added only for the file; the console writer ends its own lines.
    line.push_back('\n');
    // One write per line: lines of two processes appending the same file never interleave.
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  }
}

}  // namespace tavrin
