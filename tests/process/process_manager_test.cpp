/*
 * Tests how ProcessManager finds running programs by their executable's file name and how it
 * starts one. Each test runs copies of the test application under a name made unique by this test
 * run's pid. Detection tests wait for a copy to reach state 'S' in /proc before asking, so it is
 * asleep and fully started. Launch tests read the JSON report the started copy writes to
 * TEST_APP_REPORT: its environment, arguments, directory, session and open descriptors.
 */
#include "process/process_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "process/process_test_helpers.h"

extern char** environ;

namespace tavrin::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

TEST(ProcessDetection, MatchesTheWholeFileNameInAnyLetterCaseFromAnyDirectory) {
  TempDir dir;
  const std::string name = uniqueName("Detect-App");
  ChildProcess app({copyTestApp(dir / "installed", name).string()});
  ASSERT_TRUE(eventually([&] { return processState(app.pid()) == 'S'; }));
  ProcessManager manager;

  std::string upper = name, lower = name;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  struct Case {
    std::string query;
    bool found;
  } cases[] = {
      {name, true},
      {upper, true},
      {lower, true},
      {name.substr(0, name.size() - 4), false},  // a prefix is not the name
      {name + ".exe", false},
      {"x" + name, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(manager.findProcessId(c.query), c.found ? static_cast<uint32_t>(app.pid()) : 0u);
    // Any directory: only the file name of the path counts.
    EXPECT_EQ(manager.isRunning(fs::path("/somewhere/else") / c.query), c.found);
  }

  // The path given is returned as exe_path unchanged, and its file name in the caller's letter
  // case as exe_name, even though the running file sits elsewhere.
  ProcessInfo info = manager.getProcessInfo("/other/place/" + upper);
  EXPECT_TRUE(info.running);
  EXPECT_EQ(info.exe_path, "/other/place/" + upper);
  EXPECT_EQ(info.exe_name, upper);
  EXPECT_EQ(info.pid, static_cast<uint32_t>(app.pid()));

  // After stop() the process is reaped, so the same query must report it gone with pid 0 but still
  // fill in exe_name.
  app.stop();
  info = manager.getProcessInfo(dir / "installed" / name);
  EXPECT_FALSE(info.running);
  EXPECT_EQ(info.pid, 0u);
  EXPECT_EQ(info.exe_name, name);
}

TEST(ProcessDetection, TwoInstancesAnswerTheLowestPid) {
  TempDir dir;
  const std::string name = uniqueName("Twin-App");
  ChildProcess first({copyTestApp(dir / "a", name).string()});
  ChildProcess second({copyTestApp(dir / "b", name).string()});
  ASSERT_TRUE(eventually([&] { return processState(first.pid()) == 'S' && processState(second.pid()) == 'S'; }));
  // Two processes share the name, so which one is answered must be fixed: the smaller pid.
  EXPECT_EQ(ProcessManager().findProcessId(name), static_cast<uint32_t>(std::min(first.pid(), second.pid())));
}

TEST(ProcessDetection, ZombiesAndDeletedExecutables) {
  TempDir dir;
  ProcessManager manager;

  // A child that has ended but was not waited for is still listed in /proc, as a zombie.
  const std::string zombieName = uniqueName("Zombie-App");
  // TEST_APP_EXIT makes the copy end at once; ChildProcess does not wait for it until stop(), so
  // it stays a zombie.
  ChildProcess zombie({copyTestApp(dir.path(), zombieName).string()}, {{"TEST_APP_EXIT", "1"}});
  ASSERT_TRUE(eventually([&] { return processState(zombie.pid()) == 'Z'; }));
  EXPECT_FALSE(manager.isRunning(zombieName));
  EXPECT_EQ(manager.findProcessId(zombieName), 0u);

  // A running program whose file was replaced or removed still counts under its name.
  const std::string deletedName = uniqueName("Deleted-App");
  ChildProcess deleted({copyTestApp(dir.path(), deletedName).string()});
  ASSERT_TRUE(eventually([&] { return processState(deleted.pid()) == 'S'; }));
  // The file is removed while the process keeps running from it.
  fs::remove(dir / deletedName);
  EXPECT_EQ(manager.findProcessId(deletedName), static_cast<uint32_t>(deleted.pid()));
}

// The environment this process would hand on: its own entries in order, minus replaced names.
std::vector<std::string> inheritedExcept(const std::map<std::string, std::string>& extra) {
  // Entries without '=' are dropped here, so only NAME=value entries are expected in the child.
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos && !extra.count(entry.substr(0, eq))) out.push_back(entry);
  }
  return out;
}

TEST(ProcessLaunch, ChildGetsTheBuiltEnvironmentAndStartsOnItsOwn) {
  TempDir dir;
  const fs::path app = copyTestApp(dir / "install dir", uniqueName("Env-App"));
  const fs::path report = dir / "report.json";
  ScopedEnv reportEnv("TEST_APP_REPORT", report.string());
  // Same name in two letter cases: only the exact-case entry is replaced, so the lowercase one
  // must reach the child unchanged.
  ScopedEnv replaced("TAVRIN_T_REPLACED", "inherited");
  ScopedEnv otherCase("tavrin_t_replaced", "other case stays");
  // A value holding '=' checks that the name ends at the first '='.
  ScopedEnv kept("TAVRIN_T_KEPT", "kept=with=equals");
  // A descriptor opened without close-on-exec must not reach the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);

  struct Case {
    const char* label;
    std::map<std::string, std::string> extra;
  } cases[] = {
      {"no additions", {}},
      {"replace and add", {{"TAVRIN_T_REPLACED", "new value"}, {"LAUNCHED_BY_LAUNCHER", "1"}, {"A_FIRST", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(report);
    // Expected order: inherited entries first, then the additions in the map's key order, e.g.
    // A_FIRST, LAUNCHED_BY_LAUNCHER, TAVRIN_T_REPLACED.
    std::vector<std::string> expected = inheritedExcept(c.extra);
    // Block size counts each entry plus its terminating NUL, and starts at 1 for the final NUL:
    // one entry "A=1" gives 1 + 4 = 5 bytes.
    uint64_t expectedSize = 1;
    std::string expectedTrace;
    for (const auto& [k, v] : c.extra) {
      expected.push_back(k + "=" + v);
      expectedTrace += "[ProcessManager] Added env var: " + k + "=" + v + "\n";
    }
    for (const auto& e : expected) expectedSize += e.size() + 1;
    expectedTrace += "[ProcessManager] Total environment block size: " + std::to_string(expectedSize) + " bytes\n";

    TraceCapture trace;
    LaunchResult result = ProcessManager().launch(app, c.extra);
    ASSERT_TRUE(result.success);
    EXPECT_EQ(result.message, "Application launched successfully");
    EXPECT_EQ(trace.text(), expectedTrace);

    auto started = waitForReport(report);
    ASSERT_TRUE(started);
    // The launched child is not ours to reap, so the guard only kills it when the iteration ends.
    KillOnExit guard((*started)["pid"].get<pid_t>());
    EXPECT_EQ((*started)["env"].get<std::vector<std::string>>(), expected);
    EXPECT_EQ((*started)["argv"], json::array({app.string()}));
    // The child runs in the executable's own directory, whose name here contains a space.
    EXPECT_EQ((*started)["cwd"], app.parent_path().string());
    EXPECT_EQ((*started)["session_leader"], true);
    EXPECT_EQ((*started)["stdio"], json::array({"/dev/null", "/dev/null", "/dev/null"}));
    // Only 0, 1 and 2 are open in the child, so the descriptor opened at the top without
    // close-on-exec was not passed on.
    EXPECT_EQ((*started)["fds"], json::array({0, 1, 2}));
  }
  ::close(leaky);
}

TEST(ProcessLaunch, UnstartablePathsAreReported) {
  TempDir dir;
  fs::create_directories(dir / "a directory");
  // Written without execute permission, so starting it fails.
  writeFile(dir / "not-executable", "\x7f" "ELF plain data");
  writeFile(dir / "no-interpreter", "just text, no #! line\n");
  // Executable but neither a binary format nor a #! script, so exec itself refuses it.
  fs::permissions(dir / "no-interpreter", fs::perms::owner_all);

  struct Case {
    fs::path path;
    std::string message;
  } cases[] = {
      {dir / "a directory", "Failed to launch application"},
      {dir / "not-executable", "Failed to launch application"},
      {dir / "no-interpreter", "Failed to launch application"},
      {dir / "missing.bin", "Executable not found: " + (dir / "missing.bin").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    TraceCapture trace;
    LaunchResult result = ProcessManager().launch(c.path, {{"LAUNCHED_BY_LAUNCHER", "1"}});
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, c.message);
  }
}

TEST(ProcessLaunch, EndedChildIsReapedWhileTheLauncherRuns) {
  TempDir dir;
  const std::string name = uniqueName("Reaped-App");
  const fs::path report = dir / "report.json";
  ScopedEnv reportEnv("TEST_APP_REPORT", report.string());
  TraceCapture trace;
  ProcessManager manager;
  ASSERT_TRUE(manager.launch(copyTestApp(dir.path(), name), {}).success);
  auto started = waitForReport(report);
  ASSERT_TRUE(started);
  const pid_t pid = (*started)["pid"].get<pid_t>();
  KillOnExit guard(pid);
  EXPECT_EQ(manager.findProcessId(name), static_cast<uint32_t>(pid));

  ::kill(pid, SIGTERM);
  // Nobody in this test waits for it: only the launcher's own reaping removes the entry.
  EXPECT_TRUE(eventually([&] { return processGone(pid); }));
  EXPECT_FALSE(manager.isRunning(name));
}

}  // namespace
}  // namespace tavrin::testing
