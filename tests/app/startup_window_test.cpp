#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stuck_launcher.h"
#include "support/test_support.h"

// The real launcher with its real page in a window under Xvfb, from its first frame until the
// page has settled into polling: what the desktop, the user and the terminal see of start-up.
namespace tavrin {
namespace {
namespace fs = std::filesystem;
using namespace tavrin::testing;
using namespace std::chrono_literals;

struct StartupRun {
  std::vector<double> earlyBrightness;  // mean grey level (0-1) of the screen, first frames
  std::string windowClass;              // xprop's WM_CLASS line
  std::string output;                   // standard output and error, browser processes included
  std::string log;
  std::string idleOutput;  // what both gained over two status polls once the page had settled
  std::string idleLog;
};

double meanBrightness(const std::string& display) {
  auto r = runProcess({"convert", "x:root", "-crop", "900x900+0+0", "-colorspace", "gray", "-format", "%[fx:mean]",
                       "info:"},
                      {{"DISPLAY", display}}, 30s);
  return r.exit_code == 0 ? std::stod(r.out) : -1.0;
}

class LauncherStartup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    run_ = std::make_unique<StartupRun>();
    XServer x;
    ASSERT_TRUE(x.ok());
    TempDir data;
    const fs::path output = data / "output.txt";
    {
      // Port 1 on loopback refuses at once: the page's service calls fail without leaving the machine.
      ChildProcess launcher({std::string(TAVRIN_BIN_DIR) + "/tavrin-launcher"},
                            {{"DISPLAY", x.display()},
                             {"WAYLAND_DISPLAY", ""},
                             {"XDG_DATA_HOME", data.path().string()},
                             {"TAVRIN_LOG_LEVEL", "debug"},  // for the page's first call
                             {"TR_API_BASE_URL", "http://127.0.0.1:1"}},
                            output.string());
      std::string window;
      const auto firstLook = std::chrono::steady_clock::now();
      // Ends at the page's first call; the bound only stops a launcher that never gets there
      // (a first start under the sanitizers on a busy machine has taken more than 20 s).
      while (std::chrono::steady_clock::now() - firstLook < 60s) {
        run_->earlyBrightness.push_back(meanBrightness(x.display()));
        if (window.empty()) {
          auto found = runProcess({"xdotool", "search", "--name", "^Tavrin Launcher$"}, {{"DISPLAY", x.display()}}, 10s);
          window = found.out.substr(0, found.out.find('\n'));
        }
        if (readFile(output).find("Calling method: ui_ready") != std::string::npos) break;
        if (launcher.wait(0ms)) break;
      }
      ASSERT_FALSE(window.empty()) << readFile(output) << readFile(data / "TavrinApp/launcher.log")
                                   << describeStuckLauncher(launcher);
      run_->windowClass = runProcess({"xprop", "-id", window, "WM_CLASS"}, {{"DISPLAY", x.display()}}, 10s).out;
      // Past the first status poll (3 s after the page's start).
      std::this_thread::sleep_for(4s);
      const std::string settledOutput = readFile(output);
      const std::string settledLog = readFile(data / "TavrinApp/launcher.log");
      std::this_thread::sleep_for(7s);
      run_->idleOutput = readFile(output).substr(settledOutput.size());
      run_->idleLog = readFile(data / "TavrinApp/launcher.log").substr(settledLog.size());
      launcher.stop();
    }
    run_->output = readFile(output);
    run_->log = readFile(data / "TavrinApp/launcher.log");
  }
  static void TearDownTestSuite() { run_.reset(); }

  static std::unique_ptr<StartupRun> run_;
};
std::unique_ptr<StartupRun> LauncherStartup::run_;

TEST_F(LauncherStartup, WindowClassIsTheDesktopEntrysStartupWMClass) {
  const std::string entry = readFile(fs::path(TAVRIN_SOURCE_DIR) / "packaging/tavrin-launcher.desktop");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(entry, m, std::regex(R"(\nStartupWMClass=([^\n]+))")));
  EXPECT_EQ(run_->windowClass, "WM_CLASS(STRING) = \"" + m[1].str() + "\", \"" + m[1].str() + "\"\n");
}

// Before the page has drawn, the window shows the page's dark colour, never the toolkit's light
// default or a white browser view. The page itself is dark too, so every frame is.
TEST_F(LauncherStartup, EveryFrameUntilThePageIsReadyIsDark) {
  ASSERT_GE(run_->earlyBrightness.size(), 2u);
  for (size_t i = 0; i < run_->earlyBrightness.size(); ++i) {
    EXPECT_GE(run_->earlyBrightness[i], 0.0) << "frame " << i;
    EXPECT_LT(run_->earlyBrightness[i], 0.3) << "frame " << i;
  }
}

// The browser prints each console message of the page with its source: the page's own text
// and a short source, whatever the size of the page.
TEST_F(LauncherStartup, ConsoleLinesCarryThePageTextWithAShortSource) {
  std::istringstream lines(run_->output);
  std::string line;
  size_t pageLines = 0;
  while (std::getline(lines, line)) {
    EXPECT_LT(line.size(), 2048u) << line.substr(0, 200);
    const auto console = line.find(" CONSOLE ");
    if (console != std::string::npos) {
      EXPECT_LT(console, 64u) << "source of: " << line.substr(0, 200);
    }
    if (line.find("CONSOLE LOG [debug] Application starting...") != std::string::npos) ++pageLines;
  }
  EXPECT_EQ(pageLines, 1u) << run_->output;
  EXPECT_NE(run_->output.find("CONSOLE LOG [bridge] api.ui_ready"), std::string::npos);
  EXPECT_EQ(run_->output.find("data:text/html"), std::string::npos);
}

// A launcher left open for a day writes nothing while nobody uses it: the page's status poll
// goes on, silently, on both channels.
TEST_F(LauncherStartup, AnIdleLauncherWritesNothing) {
  EXPECT_EQ(run_->idleOutput, "");
  EXPECT_EQ(run_->idleLog, "");
}

// Start-up milestones in the log, timed from the process start, up to the page's first call.
TEST_F(LauncherStartup, LogTracesStartupUpToThePagesFirstCall) {
  std::regex milestone(R"(\[INFO\] \[startup\] \+([0-9.]+) ms ([^\n]+))");
  std::vector<std::pair<double, std::string>> marks;
  for (std::sregex_iterator it(run_->log.begin(), run_->log.end(), milestone), end; it != end; ++it)
    marks.emplace_back(std::stod((*it)[1]), (*it)[2]);
  ASSERT_GE(marks.size(), 5u) << run_->log;
  EXPECT_EQ(marks.front().second, "main entered");
  EXPECT_EQ(marks.back().second, "first call from the page");
  bool committed = false;
  for (size_t i = 0; i < marks.size(); ++i) {
    if (i > 0) {
      EXPECT_GE(marks[i].first, marks[i - 1].first) << marks[i].second;
    }
    committed = committed || marks[i].second == "page load committed";
  }
  EXPECT_TRUE(committed) << run_->log;
}

}  // namespace
}  // namespace tavrin
