// The application operations end to end: the headless companion (one call per process) and a
// driver running several calls in one process, each copied into a folder of its own beside a
// launcher_config.json, starting copies of the stand-in application.
#include <sys/prctl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "process/process_test_helpers.h"
#include "update/self_update/launcher_identity.h"

extern char** environ;

namespace tavrin::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kBaseUrl = "http://127.0.0.1:9/service-base";

struct Reply {
  json value;
  std::string trace;
  int exit_code;
};

class Sandbox {
 public:
  explicit Sandbox(const json& config = {{"app_id", "ops_app"}, {"build", "qa-build"}, {"channel", "stable"}}) {
    for (const char* tool : {"tavrin-launcher-cli", "tavrin-app-ops-driver"})
      fs::copy_file(fs::path(TAVRIN_BIN_DIR) / tool, dir_ / tool);
    writeFile(dir_ / "launcher_config.json", config.dump(2));
    env_ = {{"XDG_DATA_HOME", (dir_ / "data").string()},
            {"TR_API_BASE_URL", kBaseUrl},
            {"TEST_APP_REPORT", report().string()},
            // The launcher replaces an inherited value instead of passing two.
            {"BOT_API_BASE_URL", "inherited-stale-value"}};
  }

  fs::path dir() const { return dir_.path(); }
  std::string logText() const { return readFile(dir_ / "data" / "TavrinApp" / "launcher.log"); }
  fs::path report() const { return dir_ / "report.json"; }
  std::map<std::string, std::string>& env() { return env_; }

  // Installs a copy of the stand-in application and its record; returns the executable's path.
  fs::path install(const std::string& appId, const std::string& name, bool createFile = true) {
    fs::path appDir = dir_ / "apps" / appId;
    fs::path exe = createFile ? copyTestApp(appDir / "bin", name) : appDir / "bin" / name;
    writeFile(appDir / "installed.json",
              json{{"launch_path", exe.string()}, {"version", "2.0.1"}, {"channel", "beta"}, {"app_id", appId}}.dump());
    return exe;
  }

  Reply call(const std::string& method, const std::string& params = "{}") {
    RunResult r = runProcess({(dir_ / "tavrin-launcher-cli").string(), "call", method, params}, env_);
    return {firstLine(r.out), r.err, r.exit_code};
  }

  // Several calls in one process; STEP is "method", "method=PARAMS" or "@break-config".
  // The driver's whole output: a reply per line, and "script: ..." for what the page was sent.
  RunResult drive(const std::vector<std::string>& steps) {
    std::vector<std::string> argv{(dir_ / "tavrin-app-ops-driver").string()};
    argv.insert(argv.end(), steps.begin(), steps.end());
    return runProcess(argv, env_);
  }

  std::pair<std::vector<json>, std::string> sequence(const std::vector<std::string>& steps) {
    RunResult r = drive(steps);
    std::vector<json> replies;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("script: ", 0) != 0) replies.push_back(json::parse(line));
    return {replies, r.err};
  }

 private:
  static json firstLine(const std::string& out) {
    auto line = out.substr(0, out.find('\n'));
    return line.empty() ? json() : json::parse(line);
  }

  TempDir dir_;
  std::map<std::string, std::string> env_;
};

// How many live processes run an executable of this file name.
int countProcesses(const std::string& name) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    auto exe = fs::read_symlink(entry.path() / "exe", ec);
    if (!ec && exe.filename() == name) ++n;
  }
  return n;
}

// The environment the companion itself runs with (this process's, with the sandbox's added), and
// from it what its child must receive: the inherited entries in order with the replaced ones
// left out, then the two additions in name order.
std::vector<std::string> expectedChildEnvironment(const std::map<std::string, std::string>& sandboxEnv,
                                                  const std::map<std::string, std::string>& additions) {
  std::vector<std::string> companion;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos && !sandboxEnv.count(entry.substr(0, eq))) companion.push_back(entry);
  }
  for (const auto& [k, v] : sandboxEnv) companion.push_back(k + "=" + v);
  std::vector<std::string> child;
  for (const auto& entry : companion)
    if (!additions.count(entry.substr(0, entry.find('=')))) child.push_back(entry);
  for (const auto& [k, v] : additions) child.push_back(k + "=" + v);
  return child;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(AppOps, WithoutAnInstalledRecord) {
  Sandbox box;
  EXPECT_EQ(box.call("check_app_installed").value,
            (json{{"installed", false}, {"path", ""}, {"name", ""}, {"channel", "stable"}, {"version", ""}}));
  EXPECT_EQ(box.call("check_app_running", "{\"ignored\":1}").value, (json{{"running", false}, {"path", nullptr}}));
  EXPECT_EQ(box.call("get_system_info").value,
            (json{{"os", "linux"}, {"version", "0.0.0"}, {"build", "qa-build"}, {"app_id", "ops_app"},
                  {"launcher_version", builtLauncherVersion()}}));

  Reply launch = box.call("launch_app");
  EXPECT_EQ(launch.value, (json{{"success", false}, {"error", "No installed application found"}}));
  EXPECT_TRUE(contains(launch.trace, "[launchApp] ERROR: nothing is recorded as installed\n")) << launch.trace;
  // A failed launch reaches the user's log, not only the console.
  EXPECT_TRUE(contains(box.logText(), "[ERROR] [launch.failed] The application could not be started: No installed application found"))
      << box.logText();

  writeFile(box.dir() / "launcher_config.json", "{ broken");
  EXPECT_EQ(box.call("get_system_info").value["build"], "unknown");
  launch = box.call("launch_app");
  EXPECT_EQ(launch.value["error"], "No installed application found");
  EXPECT_TRUE(contains(launch.trace, "[launchApp] ERROR: Failed to load config: Failed to parse config: "))
      << launch.trace;
}

TEST(AppOps, RecordNamingAMissingExecutable) {
  Sandbox box;
  const fs::path exe = box.install("ops_app", uniqueName("Gone-App"), false);
  EXPECT_EQ(box.call("check_app_installed").value,
            (json{{"installed", false},
                   {"path", exe.string()},
                   {"name", exe.filename().string()},
                   {"channel", "beta"},
                   {"version", "2.0.1"}}));
  Reply launch = box.call("launch_app");
  EXPECT_EQ(launch.value,
            (json{{"success", false}, {"error", "Application executable not found at path: " + exe.string()}}));
  EXPECT_TRUE(contains(launch.trace, "[launchApp] ERROR: launch_path does not exist: " + quoted(exe)));
  EXPECT_TRUE(contains(box.logText(), "[launch.failed] The application could not be started: Application executable not found"))
      << box.logText();
}

TEST(AppOps, LaunchStartsOnceOutlivesTheCompanionAndIsFocusedAfterwards) {
  // Orphans of the companion come to this process, so the test can see that it is their
  // reaper once they end, and never leaves one behind.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct SubreaperOff {
    ~SubreaperOff() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } subreaperOff;
  Sandbox box;
  const std::string name = uniqueName("Ops-App");
  const fs::path exe = box.install("ops_app", name);

  Reply first = box.call("launch_app");
  EXPECT_EQ(first.value, (json{{"success", true}, {"message", "Application launched successfully"}, {"version", "2.0.1"}}))
      << first.trace;
  EXPECT_TRUE(contains(first.trace, "[launchApp] Added LAUNCHED_BY_LAUNCHER=1\n"
                                    "[launchApp] Added BOT_API_BASE_URL=" + std::string(kBaseUrl) + "\n"
                                    "[launchApp] Launching: " + quoted(exe) + "\n"
                                    "[launchApp] Total env vars: 2\n"))
      << first.trace;
  EXPECT_TRUE(contains(first.trace, "[launchApp] Launch result: success=1, message=Application launched successfully"));

  auto started = waitForReport(box.report());
  ASSERT_TRUE(started);
  const pid_t pid = (*started)["pid"].get<pid_t>();
  KillOnExit guard(pid);
  EXPECT_EQ((*started)["env"].get<std::vector<std::string>>(),
            expectedChildEnvironment(box.env(), {{"BOT_API_BASE_URL", kBaseUrl}, {"LAUNCHED_BY_LAUNCHER", "1"}}));
  // The companion has exited; the application runs on in a session of its own.
  EXPECT_EQ(processState(pid), 'S');
  EXPECT_EQ((*started)["session_leader"], true);

  EXPECT_EQ(box.call("check_app_running").value, (json{{"running", true}, {"path", exe.string()}, {"name", name}}));
  EXPECT_EQ(box.call("check_app_installed").value,
            (json{{"installed", true}, {"path", exe.string()}, {"name", name}, {"channel", "beta"}, {"version", "2.0.1"}}));

  fs::remove(box.report());
  Reply second = box.call("launch_app");
  EXPECT_EQ(second.value,
            (json{{"success", true}, {"message", "Application was already running, brought to foreground"}}));
  EXPECT_TRUE(contains(second.trace, "[launchApp] App is already running, bringing to foreground"));
  EXPECT_FALSE(contains(second.trace, "[launchApp] Launching:"));
  EXPECT_EQ(countProcesses(name), 1);

  ::kill(pid, SIGTERM);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);  // it was ours to reap: nobody else held on to it
  EXPECT_TRUE(processGone(pid));
  EXPECT_EQ(box.call("check_app_running").value["running"], false);
  EXPECT_FALSE(fs::exists(box.report()));  // the second call started nothing
}

// The application's files are not replaced while it runs from them: the update is refused
// before anything is downloaded, and goes through once the application is closed.
TEST(AppOps, NoUpdateWhileTheApplicationRuns) {
  const fs::path serviceProgram = fs::path(TAVRIN_BIN_DIR) / "tavrin-update-service";
  if (!fs::exists(serviceProgram)) GTEST_SKIP() << "tavrin-update-service not built";
  Sandbox box;
  const std::string name = uniqueName("Ops-App");
  const fs::path exe = box.install("ops_app", name);
  TempDir service;
  const fs::path published = service / "ops_app" / "linux" / "stable" / "3.0.0";
  fs::create_directories(published);
  fs::copy_file(exe, published / name);
  ChildProcess server({serviceProgram.string(), "--root", service.path().string()}, {}, (service / "out").string());
  std::string baseUrl;
  ASSERT_TRUE(eventually([&] {
    const std::string out = fs::exists(service / "out") ? readFile(service / "out") : "";
    if (out.find('\n') == std::string::npos) return false;
    baseUrl = out.substr(std::string("Listening on ").size(), out.find('\n') - std::string("Listening on ").size());
    return true;
  }));
  box.env()["TR_API_BASE_URL"] = baseUrl;
  auto startUpdate = [&] {
    return runProcess({(box.dir() / "tavrin-launcher-cli").string(), "call", "start_update"},
                      box.env());
  };

  ASSERT_EQ(box.call("launch_app").value["success"], true);
  auto started = waitForReport(box.report());
  ASSERT_TRUE(started);
  const pid_t pid = (*started)["pid"].get<pid_t>();
  KillOnExit guard(pid);
  const RunResult refused = startUpdate();
  EXPECT_TRUE(contains(refused.out, "\"reason\":\"app_running\"")) << refused.out << refused.err;
  EXPECT_TRUE(contains(refused.out, "Close " + fs::path(name).stem().string() + " to update.")) << refused.out;
  EXPECT_FALSE(fs::exists(box.dir() / "apps" / "ops_app.tmp")) << "nothing was downloaded";
  EXPECT_TRUE(contains(readFile(box.dir() / "apps" / "ops_app" / "installed.json"), "2.0.1"));

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const RunResult installed = startUpdate();
  EXPECT_TRUE(contains(installed.out, "onUpdateComplete")) << installed.out << installed.err;
  EXPECT_TRUE(contains(readFile(box.dir() / "apps" / "ops_app" / "installed.json"), "3.0.0"));
}

TEST(AppOps, WithoutALoadableConfigurationOnlyTheLaunchMarkIsAdded) {
  Sandbox box;
  // Without its configuration file the launcher works with the defaults, whose application has
  // an installed meta here.
  const fs::path exe = box.install("tavrin_trader", uniqueName("NoConfig-App"));
  fs::remove(box.dir() / "launcher_config.json");
  const Reply launch = box.call("launch_app");
  EXPECT_EQ(launch.value, (json{{"success", true}, {"message", "Application launched successfully"}, {"version", "2.0.1"}}))
      << launch.trace;
  EXPECT_TRUE(contains(launch.trace, "[launchApp] Launch path: " + quoted(exe)));
  EXPECT_TRUE(contains(launch.trace, "[launchApp] Total env vars: 1\n"));
  EXPECT_FALSE(contains(launch.trace, "[launchApp] Added BOT_API_BASE_URL="));

  auto started = waitForReport(box.report());
  ASSERT_TRUE(started);
  KillOnExit guard((*started)["pid"].get<pid_t>());
  EXPECT_EQ((*started)["env"].get<std::vector<std::string>>(),
            expectedChildEnvironment(box.env(), {{"LAUNCHED_BY_LAUNCHER", "1"}}));
}

TEST(AppOps, SetActiveApplication) {
  struct Case {
    std::string params;
    json reply;
  } cases[] = {
      {"\"tavrin_trader\"", {{"success", true}, {"app_id", "tavrin_trader"}, {"old_app_id", "ops_app"}}},
      {"{\"app_id\":\"tavrin_trader\"}", {{"success", true}, {"app_id", "tavrin_trader"}, {"old_app_id", "ops_app"}}},
      {"{\"app_id\":\"ops_app\"}", {{"success", true}, {"app_id", "ops_app"}, {"old_app_id", "ops_app"}}},
      {"42", {{"success", false}, {"error", "app_id is required"}}},
      {"null", {{"success", false}, {"error", "app_id is required"}}},
      {"\"\"", {{"success", false}, {"error", "app_id is required"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    Sandbox box;
    Reply r = box.call("set_active_application", c.params);
    EXPECT_EQ(r.value, c.reply) << r.trace;
    const json stored = json::parse(readFile(box.dir() / "launcher_config.json"));
    EXPECT_EQ(stored["app_id"], c.reply.value("app_id", "ops_app"));
    if (c.reply["success"]) {
      EXPECT_TRUE(contains(r.trace, "[setActiveApplication] Config save result: SUCCESS"));
    }
  }

  Sandbox broken;
  writeFile(broken.dir() / "launcher_config.json", "[]");
  EXPECT_EQ(broken.call("set_active_application", "\"x\"").value,
            (json{{"success", false}, {"error", "Failed to load config"}}));
}

TEST(AppOps, SwitchingApplicationsForgetsTheCachedPath) {
  Sandbox box;
  const fs::path first = box.install("ops_app", uniqueName("First-App"));
  const fs::path second = box.install("second_app", uniqueName("Second-App"));
  auto [replies, trace] = box.sequence({"check_app_installed", "set_active_application=\"second_app\"",
                                        "check_app_installed", "set_active_application=\"unknown_app\"",
                                        "check_app_running"});
  ASSERT_EQ(replies.size(), 5u) << trace;
  EXPECT_EQ(replies[0]["path"], first.string());
  EXPECT_EQ(replies[2]["path"], second.string());
  EXPECT_EQ(replies[4], (json{{"running", false}, {"path", nullptr}}));
}

TEST(AppOps, OpenUrlHandsOnlyWebAndMailAddressesToTheHandler) {
  Sandbox box;
  const fs::path record = box.dir() / "opened.txt";
  writeFile(box.dir() / "handler" / "xdg-open", "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> \"" + record.string() + "\"\n");
  fs::permissions(box.dir() / "handler" / "xdg-open", fs::perms::owner_all);
  box.env()["PATH"] = (box.dir() / "handler").string() + ":" + std::getenv("PATH");

  const std::vector<std::string> refused = {"{}", "{\"url\":\"\"}", "{\"url\":\"file:///etc/passwd\"}",
                                            "{\"url\":\"javascript:alert(1)\"}", "{\"url\":\"example.com\"}",
                                            "{\"url\":\"-e https://x\"}", "{\"url\":\"https:\"}"};
  for (const auto& params : refused) {
    SCOPED_TRACE(params);
    EXPECT_EQ(box.call("open_url", params).value, (json{{"success", false}}));
  }
  EXPECT_EQ(box.call("open_url", "{\"url\":42}").exit_code, 1);  // the wrong type rejects the call

  const std::vector<std::string> opened = {"https://example.com/a?b=c&d=$(id);x", "HTTP://127.0.0.1:8/x y",
                                           "mailto:team@example.com"};
  for (const auto& url : opened) {
    SCOPED_TRACE(url);
    EXPECT_EQ(box.call("open_url", json{{"url", url}}.dump()).value, (json{{"success", true}}));
  }
  std::string expected;
  for (const auto& url : opened) expected += "1|" + url + "\n";
  EXPECT_TRUE(eventually([&] { return readFile(record).size() >= expected.size(); }));
  EXPECT_EQ(readFile(record), expected);
}

// Once the page is ready, the launcher watches the application itself and tells the page when it
// starts or stops, once per change, so that an idle page need not ask.
TEST(AppOps, ThePageIsToldWhenTheApplicationStartsAndStops) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct SubreaperOff {
    ~SubreaperOff() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } subreaperOff;
  Sandbox box;
  box.install("ops_app", uniqueName("Watched-App"));
  // The driver: ready, then launching the application, then idle long enough for the watch to
  // look twice after the application was stopped from outside.
  RunResult run;
  std::jthread driver([&] { run = box.drive({"ui_ready", "@sleep=500", "launch_app", "@sleep=5000"}); });
  auto started = waitForReport(box.report());
  ASSERT_TRUE(started);
  const pid_t pid = (*started)["pid"].get<pid_t>();
  KillOnExit guard(pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  driver.join();
  std::vector<std::string> told;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);)
    if (const auto at = line.find("onAppStatus("); at != std::string::npos)
      told.push_back(line.substr(at, line.find(')', at) + 1 - at));
  const std::vector<std::string> expected = {R"(onAppStatus({"running":false}))", R"(onAppStatus({"running":true}))",
                                             R"(onAppStatus({"running":false}))"};
  ASSERT_GE(told.size(), expected.size()) << run.out;
  // The launch asks for a look at once, which tells the state even when the watch saw it first.
  std::vector<std::string> changes;
  for (const auto& line : told)
    if (changes.empty() || changes.back() != line) changes.push_back(line);
  EXPECT_EQ(changes, expected) << run.out;
  EXPECT_LE(told.size(), expected.size() + 1) << run.out;
}

// The page's remembered choices survive a restart of the launcher (each call is a new process).
TEST(AppOps, PageStateIsKeptAcrossRestarts) {
  Sandbox box;
  EXPECT_EQ(box.call("load_page_state").value, (json{{"success", true}, {"state", json::object()}}));
  EXPECT_EQ(box.call("save_page_state", R"({"selectedChannel":"beta"})").value, (json{{"success", true}}));
  EXPECT_EQ(box.call("save_page_state", R"({"sidebarCollapsed":"true"})").value, (json{{"success", true}}));

  // Refused as a whole, nothing of it stored: not text, a name that is not plain, a huge value.
  for (const std::string& params : std::vector<std::string>{R"({"selectedChannel":"stable","x":1})", R"({"../x":"1"})",
                                   json{{"big", std::string(5000, 'x')}}.dump(), std::string("[1]")}) {
    SCOPED_TRACE(params);
    EXPECT_EQ(box.call("save_page_state", params).value, (json{{"success", false}}));
  }
  EXPECT_EQ(box.call("load_page_state").value,
            (json{{"success", true}, {"state", {{"selectedChannel", "beta"}, {"sidebarCollapsed", "true"}}}}));

  writeFile(box.dir() / "data" / "TavrinApp" / "page_state.json", "{ damaged");
  EXPECT_EQ(box.call("load_page_state").value, (json{{"success", true}, {"state", json::object()}}));
}

}  // namespace
}  // namespace tavrin::testing
