/*
 * Runs the launcher executables as child processes against an X server from the test support, then
 * checks their standard output and the launcher.log they write into a temporary data folder. The
 * probe build's page reports everything it did as one JSON request line on standard output, which
 * probeReport pulls out. RealWindow runs once with and once without a window manager. The signal
 * test waits until the real launcher's log shows the webview loop, sends each stop signal, and
 * expects exit status 0 with the shutdown line last. The no-display test expects exit code 1 and a
 * logged webview failure.
 */
#include <signal.h>

#include <cstring>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "stuck_launcher.h"
#include "support/test_support.h"

// The real launcher executable (with a probe page in place of the interface) in a real window
// under Xvfb: the page drives the window operations through the bridge and then closes it.
namespace tavrin {
namespace {
using Json = nlohmann::json;
using namespace tavrin::testing;
namespace fs = std::filesystem;

// Trailing line feeds are skipped before the search, so "a\nb\n" gives end 2 and start 1, hence
// "b". With no earlier line feed the text is taken from position 0. An empty log gives an empty
// string.
std::string lastLogLine(const std::string& log) {
  auto end = log.find_last_not_of('\n');
  auto start = log.rfind('\n', end);
  return log.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// Looks at each line holding the marker and parses the rest of that line; the false argument turns
// bad JSON into a discarded value instead of an exception. Returns the params of the first
// probe_report request, or null when there is none, which the caller's is_object assertion then
// rejects.
Json probeReport(const std::string& out) {
  const std::string marker = "Request string: ";
  for (size_t pos = out.find(marker); pos != std::string::npos; pos = out.find(marker, pos + 1)) {
    auto end = out.find('\n', pos);
    Json request = Json::parse(out.substr(pos + marker.size(), end - pos - marker.size()), nullptr, false);
    if (!request.is_discarded() && request.value("method", "") == "probe_report") return request["params"];
  }
  return nullptr;
}

class RealWindow : public ::testing::TestWithParam<bool> {};

TEST_P(RealWindow, PageMovesAndClosesTheWindow) {
  XServer x(/*withWindowManager=*/GetParam());
  ASSERT_TRUE(x.ok());
  TempDir data;
  // The empty WAYLAND_DISPLAY leaves only the X display. XDG_DATA_HOME moves the launcher's log
  // into the temporary folder, and the run is cut off after 90 seconds.
  auto run = runProcess({std::string(TAVRIN_BIN_DIR) + "/tavrin-launcher-probe"},
                        {{"DISPLAY", x.display()}, {"XDG_DATA_HOME", data.path().string()}, {"TAVRIN_LOG_LEVEL", "debug"}, {"WAYLAND_DISPLAY", ""}},
                        std::chrono::seconds(90));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  Json report = probeReport(run.out);
  ASSERT_TRUE(report.is_object()) << run.out;
  // The page's Debug Log gets this run's native lines, those written before the page was ready too.
  EXPECT_EQ(report["ready"]["success"], true);
  ASSERT_TRUE(report["debug"].is_array()) << report.dump();
  // buffer_flushed counts native lines held before the page was ready. The Debug Log array must
  // contain at least that many lines.
  EXPECT_GT(report["ready"]["buffer_flushed"].get<int>(), 0) << report.dump();
  EXPECT_GE(report["debug"].size(), report["ready"]["buffer_flushed"].get<std::size_t>()) << report.dump();
  const std::string debug = report["debug"].dump();
  EXPECT_NE(debug.find("[INFO] Tavrin Launcher starting..."), std::string::npos) << debug;
  const Json& before = report["rect1"];
  ASSERT_EQ(before["success"], true) << report.dump();
  EXPECT_EQ(before["width"], 900);
  EXPECT_EQ(before["height"], 900);
  // Edge coordinates must agree with the reported width, not just the width field.
  EXPECT_EQ(before["right"].get<int>() - before["left"].get<int>(), 900);
  EXPECT_EQ(report["move"], (Json{{"success", true}}));
  const Json& after = report["rect2"];
  // After the move to (300, 200), the far edges are 300 + 900 = 1200 and 200 + 900 = 1100, and the
  // size is unchanged.
  EXPECT_EQ(after, (Json{{"success", true}, {"left", 300}, {"top", 200}, {"right", 1200}, {"bottom", 1100},
                         {"width", 900}, {"height", 900}}));
  EXPECT_EQ(report["unknown"], (Json{{"error", "Unknown method: get_config"}}));
  EXPECT_EQ(report["bad"], Json::object()) << "a rejected call rejects with an empty object";

  const std::string log = readFile(data / "TavrinApp/launcher.log");
  EXPECT_NE(log.find("[INFO] Starting webview loop"), std::string::npos);
  // The shutdown line must be the very last line, so nothing is logged after it.
  EXPECT_NE(lastLogLine(log).find("[INFO] Launcher shutting down"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutWindowManager, RealWindow, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "openbox" : "bare"; });

// A stop asked by the system (terminal Ctrl-C, logout, a service manager) is an orderly close.
TEST(StopSignals, EndTheLoopLikeTheCloseButton) {
  XServer x;
  ASSERT_TRUE(x.ok());
  // Each signal gets its own data folder and a fresh launcher, so one signal's log cannot satisfy
  // another's check.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    TempDir data;
    const auto log = data / "TavrinApp/launcher.log";
    ChildProcess launcher({std::string(TAVRIN_BIN_DIR) + "/tavrin-launcher"},
                          {{"DISPLAY", x.display()}, {"XDG_DATA_HOME", data.path().string()}, {"TAVRIN_LOG_LEVEL", "debug"}, {"WAYLAND_DISPLAY", ""},
                           {"TR_API_BASE_URL", "http://127.0.0.1:9"}},
                          (data / "out.txt").string());
    // The wait also ends once the launcher has already exited, which a zero-millisecond wait
    // reports. The next assertion tells the two cases apart and prints the output, the log and the
    // stuck-launcher description.
    ASSERT_TRUE(eventually(
        [&] {
          return (fs::exists(log) && readFile(log).find("Starting webview loop") != std::string::npos) ||
                 launcher.wait(std::chrono::milliseconds(0));
        },
        std::chrono::seconds(60)));
    ASSERT_NE(readFile(log).find("Starting webview loop"), std::string::npos)
        << readFile(data / "out.txt") << readFile(log) << describeStuckLauncher(launcher);
    ASSERT_EQ(::kill(launcher.pid(), signal), 0);
    const auto status = launcher.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "still running after the signal";
    // Exit status 0 means the launcher ended on its own after the signal, not that the signal
    // terminated it.
    EXPECT_EQ(*status, 0) << "exit status (128 + signal when killed by it)";
    EXPECT_NE(lastLogLine(readFile(log)).find("[INFO] Launcher shutting down"), std::string::npos) << readFile(log);
  }
}

// With both display variables empty, no window can be created.
TEST(NoDisplay, ExitsWithOneWithoutWaitingForInput) {
  TempDir data;
  // Standard input stays open and empty: the launcher must not wait on it.
  auto run = runProcess({std::string(TAVRIN_BIN_DIR) + "/tavrin-launcher"},
                        {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"TAVRIN_LOG_LEVEL", "debug"}, {"XDG_DATA_HOME", data.path().string()}},
                        std::chrono::seconds(30));
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  EXPECT_NE(readFile(data / "TavrinApp/launcher.log").find("[ERROR] Failed to create webview"), std::string::npos);
}

}  // namespace
}  // namespace tavrin
