#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

// One channel, a level for each end: the file keeps lines from its level up (info unless
// chosen), the console and the page's Debug Log from the console's level up, the page never below
// info (handing it a line is itself a debug line), each line once. Events and the interface's
// console lines show on the console as they stand; the file and the page get them stamped.
TEST(LoggerChannel, EachEndGetsTheLinesOfItsLevelOnce) {
  struct Case {
    const char* console_level;  // TAVRIN_LOG_LEVEL; nullptr: not set
    const char* file_level;     // TAVRIN_LOG_FILE_LEVEL; nullptr: not set
    std::vector<std::string> console;
    std::vector<std::string> page;  // "recent" lines were kept before the page, "page" ones sent to it
    std::vector<std::string> file;
  };
  const std::string event = "[ERROR] [update.failed] error line";
  const std::vector<std::string> infoAndUp = {"[INFO] info line", "[INFO] printed by its caller", "[WARN] warn line",
                                              "[INFO] interface line", event};
  const std::vector<std::string> pageFromInfo = {"recent [INFO] info line", "recent [INFO] printed by its caller",
                                                 "page [WARN] warn line", "page [INFO] interface line", "page " + event};
  const std::vector<Case> cases = {
      {nullptr, nullptr, {"[INFO] info line", "[WARN] warn line", "interface line", "error line"}, pageFromInfo, infoAndUp},
      {"debug",
       nullptr,
       {"[DEBUG] debug line", "[INFO] info line", "chatty line", "[WARN] warn line", "interface line", "error line"},
       pageFromInfo,
       infoAndUp},
      {"error", "error", {"error line"}, {"page " + event}, {event}},
      {"off",
       "debug",
       {},
       {},
       {"[DEBUG] debug line", "[INFO] info line", "[INFO] printed by its caller", "[DEBUG] chatty line",
        "[WARN] warn line", "[INFO] interface line", event}},
      {"info", "off", {"[INFO] info line", "[WARN] warn line", "interface line", "error line"}, pageFromInfo, {}},
  };
  for (const Case& c : cases) {
    TempDir home;
    std::map<std::string, std::string> env{{"XDG_DATA_HOME", home.path().string()}};
    if (c.console_level) env["TAVRIN_LOG_LEVEL"] = c.console_level;
    if (c.file_level) env["TAVRIN_LOG_FILE_LEVEL"] = c.file_level;
    const RunResult run = runProcess({std::string(TAVRIN_BIN_DIR) + "/tavrin-log-writer", "--levels"}, env);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::string level = std::string(c.console_level ? c.console_level : "(default)") + "/" +
                              (c.file_level ? c.file_level : "(default)");

    // Without the time stamp, which the test cannot know.
    auto unstamped = [](const std::string& line) {
      return line.rfind("[", 0) == 0 ? line.substr(line.find("] [") + 2) : line;
    };
    std::vector<std::string> console;
    std::istringstream out(run.out);
    // Program output under Wine ends its lines with CR LF.
    const auto withoutCr = [](std::string line) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    };
    for (std::string line; std::getline(out, line);) console.push_back(unstamped(withoutCr(line)));
    EXPECT_EQ(console, c.console) << level;

    std::vector<std::string> page;
    std::istringstream err(run.err);
    for (std::string line; std::getline(err, line);) {
      line = withoutCr(line);
      const auto colon = line.find(": ");
      page.push_back(line.substr(0, colon) + " " + unstamped(line.substr(colon + 2)));
    }
    EXPECT_EQ(page, c.page) << level;

    std::vector<std::string> file;
    std::istringstream logged(fromTextMode(readFile(home / "TavrinApp/launcher.log")));
    for (std::string line; std::getline(logged, line);) file.push_back(unstamped(line));
    EXPECT_EQ(file, c.file) << level;
  }
}

}  // namespace
}  // namespace tavrin
