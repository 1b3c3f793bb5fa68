#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "log/logger.h"
#include "support/test_support.h"

namespace tavrin {
namespace {
using namespace tavrin::testing;

TEST(LoggerFormat, LineLayout) {
  setEnv("TZ", "UTC");
  tzset();
  const long long at = 1772546709;  // 2026-03-03 14:05:09 UTC
  EXPECT_EQ(Logger::formatLine(LogLevel::Info, "Launcher shutting down", at),
            "[2026-03-03 14:05:09] [INFO] Launcher shutting down");
  EXPECT_EQ(Logger::formatLine(LogLevel::Warn, "", at), "[2026-03-03 14:05:09] [WARN] ");
  EXPECT_EQ(Logger::formatLine(LogLevel::Error, "a\nb", at), "[2026-03-03 14:05:09] [ERROR] a\nb");
  EXPECT_EQ(Logger::formatLine(LogLevel::Debug, "d", at), "[2026-03-03 14:05:09] [DEBUG] d");
}

RunResult writeLog(const TempDir& home, int threads, int lines, const std::string& message) {
  return runProcess({std::string(TAVRIN_BIN_DIR) + "/tavrin-log-writer", std::to_string(threads),
                     std::to_string(lines), message},
                    {{"XDG_DATA_HOME", home.path().string()}});
}

TEST(LoggerFile, AppendsAcrossRunsWithWholeLinesFromConcurrentThreads) {
  TempDir home;
  ASSERT_EQ(writeLog(home, 1, 1, "first run").exit_code, 0);
  ASSERT_EQ(writeLog(home, 4, 500, "second run").exit_code, 0);

  std::istringstream log(fromTextMode(readFile(home / "TavrinApp/launcher.log")));
  const std::regex shape(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[WARN\] (first|second) run t(\d) #(\d+))");
  std::string line;
  std::vector<std::string> all;
  std::set<std::string> seen;
  while (std::getline(log, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << "torn or malformed line: " << line;
    all.push_back(line);
    seen.insert(m[1].str() + m[2].str() + "#" + m[3].str());
  }
  ASSERT_EQ(all.size(), 2001u);
  EXPECT_NE(all.front().find("first run t0 #0"), std::string::npos) << "the first run's line stays first";
  EXPECT_EQ(seen.size(), 2001u) << "every line arrives exactly once";
}

TEST(LoggerFile, UnwritableDataDirectoryIsSilent) {
  TempDir home;
  writeFile(home / "TavrinApp", "a file where the folder should be");
  auto run = writeLog(home, 2, 10, "dropped");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(readFile(home / "TavrinApp"), "a file where the folder should be");
}

}  // namespace
}  // namespace tavrin
