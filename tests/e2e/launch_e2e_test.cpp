#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

// The whole launch as a user runs it: the real launcher in a real window (Xvfb + openbox), the
// real update service over HTTPS with a CA of the test's own, and the real demo application.
// It is driven only with the mouse and keyboard (xdotool); screenshots of every step are kept
// in the build folder's e2e-screenshots/.
namespace tavrin {
namespace {
namespace fs = std::filesystem;
using namespace tavrin::testing;
using namespace std::chrono_literals;

const std::string kBin = TAVRIN_BIN_DIR;

// Window-relative positions of the controls on the 900 by 900 page.
struct Point {
  int x, y;
};
constexpr Point kStable{497, 492};
constexpr Point kBeta{693, 492};
constexpr Point kAdminKey{590, 619};
constexpr Point kLaunchStable{590, 583};
constexpr Point kLaunchBeta{590, 720};
constexpr Point kLaunchTavrin{449, 562};
constexpr Point kTitleBar{300, 15};
constexpr Point kCloseButton{877, 15};
constexpr Point kCancelUpdate{590, 505};  // the loader's Cancel while it downloads
constexpr Point kRestartNow{824, 856};     // the launcher update notice's button
constexpr Point kCheckLauncher{664, 769};  // "Check for launcher updates", below the footer links

void publish(const fs::path& root, const std::string& channel, const std::string& version) {
  auto r = runProcess({"bash", std::string(TAVRIN_SOURCE_DIR) + "/scripts/publish-demo.sh", root.string(),
                       "tavrin_courier", channel, version},
                      {{"TAVRIN_BUILD_DIR", fs::path(kBin).parent_path().string()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Pids of running processes whose executable's file name is `name`.
std::vector<pid_t> processesNamed(const std::string& name) {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    auto exe = fs::read_symlink(entry.path() / "exe", ec);
    if (ec || exe.filename() != name) continue;
    std::string stat = readFile(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z') continue;
    pids.push_back(std::stoi(pid));
  }
  return pids;
}

std::string environmentOf(pid_t pid) {
  std::string env = readFile("/proc/" + std::to_string(pid) + "/environ");
  std::replace(env.begin(), env.end(), '\0', '\n');
  return "\n" + env;
}

class Desktop {
 public:
  explicit Desktop(const XServer& x, fs::path shots) : x_(x), shots_(std::move(shots)) { fs::create_directories(shots_); }

  RunResult xdotool(std::vector<std::string> args) const {
    args.insert(args.begin(), "xdotool");
    return runProcess(args, {{"DISPLAY", x_.display()}}, 20s);
  }
  std::string windowNamed(const std::string& pattern, std::chrono::milliseconds timeout = 30s) const {
    std::string id;
    eventually(
        [&] {
          auto r = xdotool({"search", "--onlyvisible", "--name", pattern});
          id = r.out.substr(0, r.out.find('\n'));
          return !id.empty();
        },
        timeout);
    return id;
  }
  // How many visible windows have a name matching `pattern` right now; nullopt when the search
  // itself failed (a window destroyed while xdotool looked at it ends the search with an X error).
  std::optional<std::size_t> visibleCount(const std::string& pattern) const {
    const RunResult r = xdotool({"search", "--onlyvisible", "--name", pattern});
    if (!r.err.empty()) return std::nullopt;
    return static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
  }
  void click(const std::string& window, Point p) const {
    xdotool({"mousemove", "--window", window, std::to_string(p.x), std::to_string(p.y)});
    std::this_thread::sleep_for(150ms);
    xdotool({"click", "1"});
  }
  void type(const std::string& text) const { xdotool({"type", "--delay", "30", text}); }
  void activate(const std::string& window) const { xdotool({"windowactivate", "--sync", window}); }
  void key(const std::string& name) const { xdotool({"key", name}); }
  // Outer position and size from xdotool's geometry report.
  std::array<int, 4> geometry(const std::string& window) const {
    auto out = xdotool({"getwindowgeometry", window}).out;
    std::smatch m;
    std::array<int, 4> g{-1, -1, -1, -1};
    if (std::regex_search(out, m, std::regex(R"(Position: (-?\d+),(-?\d+)[\s\S]*Geometry: (\d+)x(\d+))")))
      g = {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
    return g;
  }
  void screenshot(const std::string& name) const {
    runProcess({"import", "-window", "root", (shots_ / (name + ".png")).string()}, {{"DISPLAY", x_.display()}}, 30s);
  }

 private:
  const XServer& x_;
  fs::path shots_;
};

// The reference service over HTTPS (the test CA's "server" certificate in `dir`), its output
// in `output`; `baseUrl` is read from its first line. Null when it does not come up.
std::unique_ptr<ChildProcess> startService(const fs::path& dir, const std::vector<std::string>& extra,
                                           const fs::path& output, std::string& baseUrl) {
  std::vector<std::string> argv = {kBin + "/tavrin-update-service", "--root", (dir / "service").string(), "--cert",
                                   (dir / "server.pem").string(), "--key", (dir / "server.key").string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto service = std::make_unique<ChildProcess>(
      argv, std::map<std::string, std::string>{{"TR_SERVICE_ADMIN_PASSWORD", "correct horse"}}, output.string());
  if (!eventually([&] { return readFile(output).find('\n') != std::string::npos; })) return nullptr;
  std::string first = readFile(output);
  first = first.substr(0, first.find('\n'));
  if (first.rfind("Listening on https://127.0.0.1:", 0) != 0) return nullptr;
  baseUrl = first.substr(std::string("Listening on ").size());
  return service;
}

// The launcher in `home` started as a user starts it; its console goes to `trace`, with the
// per-call debug lines that say which of the page's calls came.
std::unique_ptr<ChildProcess> runLauncher(const XServer& x, const fs::path& dir, const fs::path& home,
                                          const std::string& baseUrl, const fs::path& trace) {
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{(home / "tavrin-launcher").string()},
      std::map<std::string, std::string>{{"DISPLAY", x.display()},
                                         {"WAYLAND_DISPLAY", ""},
                                         {"XDG_DATA_HOME", (dir / "data").string()},
                                         {"TAVRIN_LOG_LEVEL", "debug"},
                                         {"TR_API_BASE_URL", baseUrl},
                                         {"TR_CA_BUNDLE", (dir / "ca.pem").string()}},
      trace.string());
}

// The launcher as a user has it: the program with its library and a portable configuration, in
// `home`, started.
std::unique_ptr<ChildProcess> startLauncher(const XServer& x, const fs::path& dir, const fs::path& home,
                                            const std::string& baseUrl, const fs::path& trace) {
  fs::create_directories(home);
  fs::copy_file(kBin + "/tavrin-launcher", home / "tavrin-launcher");
  fs::copy_file(kBin + "/libwebview.so.0.12", home / "libwebview.so.0.12");
  writeFile(home / "launcher_config.json",
            R"({"app_id": "tavrin_courier", "platform": "linux", "install_mode": "portable", "portable_subdir": "apps"})");
  return runLauncher(x, dir, home, baseUrl, trace);
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Whether the log of the launcher whose data lives under `dir` holds the named event `event`.
bool logHasEvent(const fs::path& dir, const std::string& event) {
  return readFile(dir / "data" / "TavrinApp" / "launcher.log").find("] [" + event + "] ") != std::string::npos;
}
bool waitForLogEvent(const fs::path& dir, const std::string& event, std::chrono::milliseconds t = 30s) {
  return eventually([&] { return logHasEvent(dir, event); }, t);
}

TEST(EndToEnd, UserUpdatesAndLaunchesTheDemoApplication) {
  XServer x(/*withWindowManager=*/true);
  ASSERT_TRUE(x.ok());
  Desktop desktop(x, fs::path(kBin).parent_path() / "e2e-screenshots");
  TempDir dir;
  makeTestCertificates(dir.path(), {{"server", "IP:127.0.0.1"}});
  publish(dir / "service", "stable", "1.0.0");
  publish(dir / "service", "beta", "1.1.0");

  std::string baseUrl;
  const auto service = startService(dir.path(), {}, dir / "service.out", baseUrl);
  ASSERT_TRUE(service) << readFile(dir / "service.out");

  const fs::path home = dir / "launcher";
  const fs::path trace = dir / "launcher.out";
  auto launcher = startLauncher(x, dir.path(), home, baseUrl, trace);
  auto traceHas = [&](const std::string& text) { return readFile(trace).find(text) != std::string::npos; };
  auto waitTrace = [&](const std::string& text, std::chrono::milliseconds t = 30s) {
    return eventually([&] { return traceHas(text); }, t);
  };

  // 1. The window: 900 by 900, no frame from the window manager, the versions from the service.
  const std::string window = desktop.windowNamed("^Tavrin Launcher$");
  ASSERT_FALSE(window.empty()) << readFile(trace);
  ASSERT_TRUE(waitTrace("Calling method: set_active_application")) << readFile(trace);
  // The versions are asked with the installed one, once the start's application is active.
  ASSERT_TRUE(waitTrace("Calling method: get_system_info")) << readFile(trace);
  std::this_thread::sleep_for(1500ms);
  desktop.screenshot("01-main");
  auto g = desktop.geometry(window);
  EXPECT_EQ(g[2], 900);
  EXPECT_EQ(g[3], 900);
  auto frame = runProcess({"xprop", "-id", window, "_NET_FRAME_EXTENTS"}, {{"DISPLAY", x.display()}});
  EXPECT_NE(frame.out.find("= 0, 0, 0, 0"), std::string::npos) << frame.out;

  // 2. Beta with a wrong admin key: an error, and nothing starts.
  desktop.click(window, kBeta);
  std::this_thread::sleep_for(500ms);
  desktop.click(window, kAdminKey);
  desktop.type("wrong key");
  desktop.click(window, kLaunchBeta);
  ASSERT_TRUE(waitTrace("Calling method: verify_admin_password"));
  std::this_thread::sleep_for(800ms);
  desktop.screenshot("02-beta-wrong-key");
  EXPECT_FALSE(traceHas("Calling method: start_update"));
  EXPECT_FALSE(traceHas("wrong key")) << "the admin key must not appear in the trace";
  EXPECT_TRUE(processesNamed("tavrin_courier").empty());

  // 3. Stable: the update runs to 100 % and the demo application starts with the two variables.
  desktop.click(window, kStable);
  std::this_thread::sleep_for(500ms);
  desktop.click(window, kLaunchStable);
  ASSERT_TRUE(waitForLogEvent(dir.path(), "update.completed", 60s)) << readFile(trace);
  const std::string demoWindow = desktop.windowNamed("^Tavrin Demo App 1.0.0$");
  ASSERT_FALSE(demoWindow.empty());
  auto demo = processesNamed("tavrin_courier");
  ASSERT_EQ(demo.size(), 1u);
  const std::string env = environmentOf(demo[0]);
  EXPECT_NE(env.find("\nLAUNCHED_BY_LAUNCHER=1\n"), std::string::npos);
  EXPECT_NE(env.find("\nBOT_API_BASE_URL=" + baseUrl + "\n"), std::string::npos);
  std::this_thread::sleep_for(1000ms);
  desktop.screenshot("03-success");

  // 4. The success overlay's one button ("Done", where the overlay's button sits) goes back to
  //    the main card; its launch button, now "Switch to Courier Bot", brings the running
  //    application forward and starts nothing.
  desktop.click(window, kLaunchTavrin);
  std::this_thread::sleep_for(1000ms);
  EXPECT_FALSE(logHasEvent(dir.path(), "launch.focused")) << "the overlay's button launched again";
  desktop.screenshot("04-back-on-the-card");
  desktop.click(window, kLaunchStable);
  ASSERT_TRUE(waitForLogEvent(dir.path(), "launch.focused", 30s)) << readFile(trace);
  std::this_thread::sleep_for(1000ms);
  desktop.screenshot("04-already-running");
  EXPECT_EQ(processesNamed("tavrin_courier"), demo);
  // The overlay closes; the launcher must have the focus for Escape (the application brought
  // forward has it), and its overlay's button only goes back now.
  auto backToCard = [&] {
    desktop.activate(window);
    std::this_thread::sleep_for(300ms);
    desktop.key("Escape");
    std::this_thread::sleep_for(500ms);
  };
  backToCard();

  // 5. A publisher's update: the user closes the application, a newer build is published, and
  //    the next launch installs and starts it.
  kill(demo[0], SIGTERM);
  ASSERT_TRUE(eventually([&] { return processesNamed("tavrin_courier").empty(); }));
  publish(dir / "service", "stable", "1.0.1");
  std::this_thread::sleep_for(3500ms);  // the page's status monitor notices the application ended
  desktop.click(window, kLaunchStable);
  ASSERT_FALSE(desktop.windowNamed("^Tavrin Demo App 1.0.1$", 60s).empty()) << readFile(trace);
  desktop.screenshot("05-updated");
  const fs::path installed = home / "apps" / "tavrin_courier";
  EXPECT_NE(readFile(installed / "installed.json").find("\"version\": \"1.0.1\""), std::string::npos);

  // 6. A broken build (wrong checksum) is refused; the installed version stays and still runs.
  for (pid_t pid : processesNamed("tavrin_courier")) kill(pid, SIGTERM);
  ASSERT_TRUE(eventually([&] { return processesNamed("tavrin_courier").empty(); }));
  publish(dir / "service", "stable", "1.0.2");
  writeFile(dir / "service/tavrin_courier/linux/stable/1.0.2/release.json", R"({"sha256": ")" + std::string(64, '0') + "\"}");
  std::this_thread::sleep_for(3500ms);
  backToCard();
  desktop.click(window, kLaunchStable);
  ASSERT_TRUE(waitForLogEvent(dir.path(), "update.failed", 60s)) << readFile(trace);
  ASSERT_FALSE(desktop.windowNamed("^Tavrin Demo App 1.0.1$", 60s).empty()) << "the previous version is started";
  desktop.screenshot("06-broken-build-refused");
  EXPECT_NE(readFile(installed / "installed.json").find("\"version\": \"1.0.1\""), std::string::npos);
  for (pid_t pid : processesNamed("tavrin_courier")) kill(pid, SIGTERM);

  // 7. Dragging the title bar moves the window.
  desktop.key("Escape");
  std::this_thread::sleep_for(500ms);
  auto before = desktop.geometry(window);
  desktop.xdotool({"mousemove", "--window", window, std::to_string(kTitleBar.x), std::to_string(kTitleBar.y)});
  desktop.xdotool({"mousedown", "1"});
  for (int step = 1; step <= 10; ++step) {
    desktop.xdotool({"mousemove_relative", "--", "15", "8"});
    std::this_thread::sleep_for(40ms);
  }
  desktop.xdotool({"mouseup", "1"});
  std::this_thread::sleep_for(500ms);
  auto after = desktop.geometry(window);
  EXPECT_GT(after[0] - before[0], 100) << "window did not follow the drag";
  EXPECT_GT(after[1] - before[1], 50);
  desktop.screenshot("07-dragged");

  // 8. The close button ends the launcher cleanly.
  desktop.click(window, kCloseButton);
  auto code = launcher->wait(30s);
  ASSERT_TRUE(code.has_value()) << "launcher did not exit";
  EXPECT_EQ(*code, 0);
  std::string log = readFile(dir / "data/TavrinApp/launcher.log");
  while (!log.empty() && log.back() == '\n') log.pop_back();
  EXPECT_NE(log.substr(log.rfind('\n') + 1).find("[INFO] Launcher shutting down"), std::string::npos) << log;
}

// Cancel in the loader: the user starts an update that downloads slowly, presses Cancel, and is
// back on the main card with what was installed before; the next Launch installs the update.
TEST(EndToEnd, UserCancelsARunningUpdate) {
  XServer x(/*withWindowManager=*/true);
  ASSERT_TRUE(x.ok());
  Desktop desktop(x, fs::path(kBin).parent_path() / "e2e-screenshots");
  TempDir dir;
  makeTestCertificates(dir.path(), {{"server", "IP:127.0.0.1"}});
  publish(dir / "service", "stable", "1.0.0");
  publish(dir / "service", "stable", "1.0.1");

  // What the user has: version 1.0.0 with its installation record.
  const fs::path home = dir / "launcher";
  const fs::path installed = home / "apps" / "tavrin_courier";
  fs::create_directories(installed);
  fs::copy_file(kBin + "/tavrin-demo-app", installed / "tavrin_courier");
  writeFile(installed / "VERSION", "1.0.0\n");
  const std::string record = nlohmann::json{{"app_id", "tavrin_courier"},
                                            {"version", "1.0.0"},
                                            {"channel", "stable"},
                                            {"launch_path", (installed / "tavrin_courier").string()}}
                                 .dump(2);
  writeFile(installed / "installed.json", record);
  const std::string program = readFile(installed / "tavrin_courier");

  // The build is sent slowly enough that the download lasts about 40 seconds: time to press
  // Cancel even on a loaded machine.
  const auto zip = fs::path(dir / "service") / "tavrin_courier/linux/stable/1.0.1/tavrin_courier-1.0.1.zip";
  const auto rate = std::max<std::uintmax_t>(fs::file_size(zip) / 40, 1024);
  const int port = freeTcpPort();
  std::string baseUrl;
  auto service = startService(dir.path(), {"--port", std::to_string(port), "--throttle-bytes-per-second",
                                           std::to_string(rate)},
                              dir / "service.out", baseUrl);
  ASSERT_TRUE(service) << readFile(dir / "service.out");

  const fs::path trace = dir / "launcher.out";
  auto launcher = startLauncher(x, dir.path(), home, baseUrl, trace);
  auto traceHas = [&](const std::string& text) { return readFile(trace).find(text) != std::string::npos; };
  auto waitTrace = [&](const std::string& text, std::chrono::milliseconds t = 30s) {
    return eventually([&] { return traceHas(text); }, t);
  };
  const std::string window = desktop.windowNamed("^Tavrin Launcher$");
  ASSERT_FALSE(window.empty()) << readFile(trace);
  ASSERT_TRUE(waitTrace("Calling method: get_system_info")) << readFile(trace);
  std::this_thread::sleep_for(1500ms);

  // 1. Launch: the update starts downloading, and the loader offers Cancel.
  desktop.click(window, kLaunchTavrin);
  ASSERT_TRUE(waitTrace("Calling method: start_update")) << readFile(trace);
  ASSERT_TRUE(waitForLogEvent(dir.path(), "install.download", 60s)) << readFile(trace);
  std::this_thread::sleep_for(1000ms);
  desktop.screenshot("11-downloading");

  // 2. Cancel. The page may paint the button a moment after the first progress under load: a
  //    click that did not reach it is repeated while the download still runs.
  // (The versions' own question is not traced: the page repeats it while idle.)
  const std::size_t refreshesBefore = occurrences(readFile(trace), "Calling method: get_system_info");
  for (int attempt = 0; attempt < 5 && !traceHas("Calling method: cancel_update"); ++attempt) {
    desktop.click(window, kCancelUpdate);
    waitTrace("Calling method: cancel_update", 3s);
  }
  ASSERT_TRUE(traceHas("Calling method: cancel_update")) << readFile(trace);
  ASSERT_TRUE(waitForLogEvent(dir.path(), "update.cancelled"))
      << readFile(trace);
  // The page hears "cancelled", leaves the loader for the main card and refreshes its versions.
  ASSERT_TRUE(eventually(
      [&] { return occurrences(readFile(trace), "Calling method: get_system_info") > refreshesBefore; }, 30s))
      << readFile(trace);
  std::this_thread::sleep_for(1500ms);
  desktop.screenshot("12-cancelled");
  EXPECT_FALSE(logHasEvent(dir.path(), "update.completed"));
  EXPECT_EQ(readFile(installed / "installed.json"), record);
  EXPECT_EQ(readFile(installed / "tavrin_courier"), program);
  EXPECT_EQ(readFile(installed / "VERSION"), "1.0.0\n");
  EXPECT_FALSE(traceHas("Calling method: launch_app")) << readFile(trace);
  EXPECT_TRUE(processesNamed("tavrin_courier").empty()) << "a cancelled update starts nothing";

  // 3. The next Launch installs the update (the service no longer holds the transfer back).
  service.reset();
  service = startService(dir.path(), {"--port", std::to_string(port)}, dir / "service2.out", baseUrl);
  ASSERT_TRUE(service) << readFile(dir / "service2.out");
  desktop.click(window, kLaunchTavrin);
  ASSERT_TRUE(waitForLogEvent(dir.path(), "update.completed", 60s)) << readFile(trace);
  ASSERT_FALSE(desktop.windowNamed("^Tavrin Demo App 1.0.1$", 60s).empty()) << readFile(trace);
  desktop.screenshot("13-updated-after-cancel");
  EXPECT_NE(readFile(installed / "installed.json").find("\"version\": \"1.0.1\""), std::string::npos);
  for (pid_t pid : processesNamed("tavrin_courier")) kill(pid, SIGTERM);
  ASSERT_TRUE(eventually([&] { return processesNamed("tavrin_courier").empty(); }));

  desktop.click(window, kCloseButton);
  auto code = launcher->wait(30s);
  ASSERT_TRUE(code.has_value()) << "launcher did not exit";
  EXPECT_EQ(*code, 0);
}

// Pids of running processes whose program lies in `folder` (a launcher's, swapped or not).
std::vector<pid_t> processesIn(const fs::path& folder) {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const std::string exe = fs::read_symlink(entry.path() / "exe", ec).string();
    if (!ec && exe.rfind(folder.string() + "/", 0) == 0) pids.push_back(std::stoi(pid));
  }
  return pids;
}

// A launcher release of the launcher itself whose window program ends at once.
void publishBrokenLauncher(const fs::path& serviceRoot, const fs::path& stage, const std::string& version) {
  fs::create_directories(stage);
  writeFile(stage / "tavrin-launcher", "#!/bin/sh\nexit 3\n");
  fs::permissions(stage / "tavrin-launcher", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  fs::copy_file(kBin + "/tavrin-launcher-cli", stage / "tavrin-launcher-cli");
  writeFile(stage / "tavrin-launcher.version", version + "\n");
  auto r = runProcess({kBin + "/tavrin-publish", "--root", serviceRoot.string(), "--app", "tavrin_launcher", "--platform",
                       "linux", "--channel", "stable", "--version", version, stage.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// The launcher keeps itself current: 1.0.1 is published while 1.0.0 runs, the notice appears,
// Restart now brings up 1.0.1's window; a 1.0.2 whose window never comes up is undone, 1.0.1
// comes back on its own and says why, and 1.0.2 is not taken again.
TEST(EndToEnd, UserRestartsIntoALauncherUpdateAndABadOneIsUndone) {
  XServer x(/*withWindowManager=*/true);
  ASSERT_TRUE(x.ok());
  Desktop desktop(x, fs::path(kBin).parent_path() / "e2e-screenshots");
  TempDir dir;
  makeTestCertificates(dir.path(), {{"server", "IP:127.0.0.1"}});
  publish(dir / "service", "stable", "1.0.0");
  auto published = runProcess({"bash", std::string(TAVRIN_SOURCE_DIR) + "/scripts/publish-launcher.sh",
                               (dir / "service").string(), "1.0.1"},
                              {{"TAVRIN_BUILD_DIR", fs::path(kBin).parent_path().string()}});
  ASSERT_EQ(published.exit_code, 0) << published.err;
  std::string baseUrl;
  const auto service = startService(dir.path(), {}, dir / "service.out", baseUrl);
  ASSERT_TRUE(service) << readFile(dir / "service.out");

  const fs::path home = dir / "launcher";
  fs::create_directories(home);
  writeFile(home / "tavrin-launcher.version", "1.0.0\n");
  const fs::path log = dir / "data/TavrinApp/launcher.log";
  auto logHas = [&](const std::string& text) { return readFile(log).find(text) != std::string::npos; };
  struct StopAll {  // the restarted launchers are not this test's children
    fs::path home;
    ~StopAll() {
      for (pid_t pid : processesIn(home)) kill(pid, SIGKILL);
    }
  } stopAll{home};

  // 1. 1.0.0 runs, finds 1.0.1, stages it in the background and shows the notice.
  auto launcher = startLauncher(x, dir.path(), home, baseUrl, dir / "launcher.out");
  std::string window = desktop.windowNamed("^Tavrin Launcher$");
  ASSERT_FALSE(window.empty()) << readFile(dir / "launcher.out");
  ASSERT_TRUE(eventually([&] { return logHas("Launcher update 1.0.1 is staged"); }, 60s)) << readFile(log);
  std::this_thread::sleep_for(1500ms);
  desktop.screenshot("21-launcher-update-ready");

  // 2. Restart now: 1.0.1 is swapped in and started beside this launcher, whose window stays
  //    until the new one is up: at no moment is there no launcher window.
  const auto clicked = std::chrono::steady_clock::now();
  desktop.click(window, kRestartNow);
  std::size_t fewest = 1;
  std::size_t most = 0;
  ASSERT_TRUE(eventually(
      [&] {
        if (const auto shown = desktop.visibleCount("^Tavrin Launcher$")) {
          if (*shown == 0) std::printf("no launcher window at %lld ms\n", static_cast<long long>(
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clicked).count()));
          fewest = std::min(fewest, *shown);
          most = std::max(most, *shown);
        }
        return logHas("Launcher updated from 1.0.0 to 1.0.1") && launcher->wait(0ms).has_value();
      },
      60s))
      << readFile(log);
  const auto ready = std::chrono::steady_clock::now();
  std::printf("Restart now to the old launcher's end: %lld ms; windows at once: %zu\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(ready - clicked).count()), most);
  EXPECT_EQ(fewest, 1u) << "a moment without a launcher window during the restart";
  auto code = launcher->wait(30s);
  ASSERT_TRUE(code.has_value()) << "the launcher did not end for its restart";
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(readFile(home / "tavrin-launcher.version"), "1.0.1\n");
  const std::string program101 = readFile(home / "tavrin-launcher");
  EXPECT_LT(program101.size(), fs::file_size(kBin + "/tavrin-launcher")) << "the release's program is stripped";
  window = desktop.windowNamed("^Tavrin Launcher$");
  ASSERT_FALSE(window.empty());
  std::this_thread::sleep_for(1500ms);
  desktop.screenshot("22-launcher-updated");
  ASSERT_EQ(processesIn(home).size(), 1u) << "the restarting launchers ended, the new one runs";

  // 3. 1.0.2, whose window program ends at once, is published; the user starts the launcher
  //    again, the notice appears, and Restart now swaps it in: it fails, 1.0.1's files come
  //    back and its window, which stayed, says why.
  publishBrokenLauncher(dir / "service", dir / "broken", "1.0.2");
  for (pid_t pid : processesIn(home)) kill(pid, SIGTERM);
  ASSERT_TRUE(eventually([&] { return processesIn(home).empty(); }, 30s));
  launcher = runLauncher(x, dir.path(), home, baseUrl, dir / "launcher2.out");
  window = desktop.windowNamed("^Tavrin Launcher$");
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(eventually([&] { return logHas("Launcher update 1.0.2 is staged"); }, 60s)) << readFile(log);
  std::this_thread::sleep_for(1500ms);
  desktop.click(window, kRestartNow);
  const std::string undone =
      "Launcher 1.0.2 failed its first start (it ended with code 3 before it was ready); launcher 1.0.1 is back";
  ASSERT_TRUE(eventually([&] { return logHas(undone); }, 60s)) << readFile(log);
  EXPECT_FALSE(launcher->wait(0ms).has_value()) << "the old launcher stays when the new one fails";
  window = desktop.windowNamed("^Tavrin Launcher$");
  ASSERT_FALSE(window.empty());
  EXPECT_EQ(readFile(home / "tavrin-launcher.version"), "1.0.1\n");
  EXPECT_TRUE(readFile(home / "tavrin-launcher") == program101);
  // Asked again ("Check for launcher updates"), 1.0.2 is not taken again.
  std::this_thread::sleep_for(1500ms);
  desktop.click(window, kCheckLauncher);
  ASSERT_TRUE(eventually([&] { return logHas("Launcher 1.0.2 failed its first start here before"); }, 60s))
      << readFile(log);
  std::this_thread::sleep_for(1500ms);
  desktop.screenshot("23-launcher-update-undone");
}

}  // namespace
}  // namespace tavrin
