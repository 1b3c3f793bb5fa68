// Faults during an install: a launcher killed half way, downloads that fail, stall or are
// cancelled, and two installs racing for one directory.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/config_manager.h"
#include "log/trace.h"
#include "net/http_client.h"
#include "platform/file_lock.h"
#include "update/install/executable_search.h"
#include "update/update_fixtures.h"
#include "update/update_manager.h"

namespace tavrin {
namespace {

using namespace update_testing;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

TEST(DownloadFileName, LastPathElementWithoutQueryOrFragment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://h/files/app-1.2.zip", "app-1.2.zip"},    {"http://h/files/app.zip?token=a/b.exe#frag", "app.zip"},
      {"http://h/files/app.zip#x", "app.zip"},          {"http://h/files/", "tavrin_trader-1.2.zip"},
      {"http://h/files/?x=1", "tavrin_trader-1.2.zip"}, {"http://h/files/..", "tavrin_trader-1.2.zip"},
      {"http://h/files/Build.ZIP", "Build.ZIP"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(downloadFileName(url, "tavrin_trader", "1.2"), name) << url;
  // Slashes in the version become underscores and its dots stay, so "../../x" yields
  // "app-.._.._x.zip", a single plain name.
  EXPECT_EQ(downloadFileName("http://h/", "app", "../../x"), "app-.._.._x.zip");
}

// States a killed launcher can leave behind, and what the next start must make of them.
struct KilledState {
  const char* label;
  // Written into the journal file as its "state"; only "committed" lets the new build stand.
  const char* journalState;
  bool movedAside;       // the previous build sits in the backup folder
  bool newBuildIsWhole;  // the installation directory holds the complete, recorded new build
  // True only where the next start must keep the new build rather than restore the previous one.
  bool expectNew;
};

class RecoveryTest : public ::testing::TestWithParam<KilledState> {};

TEST_P(RecoveryTest, NextStartLeavesOneWholeInstallation) {
  LauncherSandbox sandbox;
  installPreviousBuild(sandbox);
  const auto& c = GetParam();
  const fs::path d = sandbox.appDir();
  // The backup is a sibling named by appending ".old" to the directory's path, not a folder inside
  // it.
  const fs::path backup = d.string() + ".old";
  // Moving aside is staged by renaming the installed build and leaving a "half-placed" file, so a
  // restore must clear partly placed files too.
  if (c.movedAside) {
    fs::rename(d, backup);
    fs::create_directories(d / "bin");
    writeFile(d / "bin" / "half-placed", "partial");
    if (c.newBuildIsWhole) {
      writeFile(d / exe("tavrin_trader"), "#!/bin/sh\necho new-build\n");
      fs::permissions(d / exe("tavrin_trader"), fs::perms(0755));
      writeFile(d / "installed.json",
                nlohmann::json{{"version", "2.0.0"}, {"launch_path", (d / exe("tavrin_trader")).string()}}.dump());
    }
  }
  // The journal is written in every case, even before_move_aside, where the directory was never
  // moved.
  writeFile(d.string() + ".install-journal", nlohmann::json{{"state", c.journalState}, {"had_previous", true}}.dump());

  // Any start of the launcher settles the directory before it serves a call.
  const auto run = sandbox.call("check_app_installed", "http://127.0.0.1:9");
  ASSERT_EQ(run.exit_code, 0) << run.err;

  // A kept new build must run as itself and leave neither the backup nor the journal behind.
  if (c.expectNew) {
    EXPECT_EQ(testing::runProcess({(d / exe("tavrin_trader")).string()}).out, "new-build\n");
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_FALSE(fs::exists(d.string() + ".install-journal"));
  } else {
    expectPreviousBuildIntact(sandbox);
  }
}

// placed_not_committed holds a whole, recorded new build yet still expects the previous one back,
// because the journal never reached "committed".
INSTANTIATE_TEST_SUITE_P(Cases, RecoveryTest,
                         ::testing::Values(KilledState{"before_move_aside", "replacing", false, false, false},
                                           KilledState{"during_placement", "replacing", true, false, false},
                                           KilledState{"placed_not_committed", "replacing", true, true, false},
                                           KilledState{"committed", "committed", true, true, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// A real kill at the moment the working folders show the named stage.
TEST(KilledUpdate, KillDuringExtractionOrPlacementKeepsOneWholeBuild) {
  if (!serviceAvailable()) GTEST_SKIP() << "tavrin-update-service not built";
  TempDir svcDir;
  UpdateService service(svcDir / "root");
  std::vector<ZipEntry> many = {program(exe("tavrin_trader"))};
  // 3000 files of 2000 bytes each stretch extraction and placement long enough for the polling to
  // see their marker.
  for (int i = 0; i < 3000; ++i) many.push_back(file("f" + std::to_string(i) + ".dat", std::string(2000, 'q')));
  service.publish("2.0.0", "build.zip", zipBytes(many));

  // ".tmp_unpack" shows during extraction and ".install-journal" during placement, beside the
  // installation directory.
  for (const char* stage : {".tmp_unpack", ".install-journal"}) {
    SCOPED_TRACE(stage);
    LauncherSandbox sandbox;
    installPreviousBuild(sandbox);
    const auto outsideBefore = sandbox.outsideInstallRoot();
    const fs::path marker = sandbox.appDir().string() + stage;
    {
      testing::ChildProcess cli(sandbox.cliCommand("start_update"), sandbox.environment(service.baseUrl()));
      // Tight polling: the stage lasts only a few milliseconds.
      for (int i = 0; i < 200000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::microseconds(50));
      // The kill comes whether or not the marker appeared; the polling gives up after about 10 s
      // (200000 × 50 µs).
      cli.kill();
      cli.wait(std::chrono::seconds(5));
    }
    ASSERT_EQ(sandbox.call("check_app_installed", service.baseUrl()).exit_code, 0);
    EXPECT_EQ(sandbox.outsideInstallRoot(), outsideBefore);
    ConfigManager config(sandbox.launcherDir(), sandbox.dataDir() / "TavrinApp");
    const auto record = config.loadInstalledMeta(config.loadConfig().config);
    ASSERT_TRUE(record.success);
    // Either the old build is whole, or the new one is: f2999.dat is its last file, and "lib" from
    // the previous build must not survive a merge.
    if (record.meta.version == "1.0.0") {
      expectPreviousBuildIntact(sandbox);
    } else {
      // The kill came too late to interrupt; then the new build must be whole.
      EXPECT_EQ(record.meta.version, "2.0.0");
      EXPECT_TRUE(fs::exists(sandbox.appDir() / "f2999.dat"));
      EXPECT_FALSE(fs::exists(sandbox.appDir() / "lib"));
    }
  }
}

// A server that answers with headers and a little of the body, then goes silent.
class StallingServer {
 public:
  StallingServer() {
    fd_ = testing::listenOnLoopback(&port_);
    thread_ = std::thread([this] {
      // Waiting in 50 ms steps lets the destructor end the thread even when no client ever
      // connects.
      while (!stop_ && !testing::waitReadable(fd_, 50)) {
      }
      if (stop_) return;
      const testing::SocketHandle client = testing::acceptConnection(fd_);
      if (client < 0) return;
      char buf[4096];
      (void)testing::receiveSome(client, buf, sizeof buf);
      // The reply promises 1000000 bytes but sends 1000, then keeps the connection open until
      // stop_, so the client sees a stall, not an error.
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'x');
      (void)testing::sendSome(client, head.data(), head.size());
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      testing::closeSocket(client);
    });
  }
  // stop_ must be set before join, or the thread's waiting loops never end; the listening socket
  // is closed only after the thread is done with it.
  ~StallingServer() {
    stop_ = true;
    thread_.join();
    testing::closeSocket(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/files/build.zip"; }

 private:
  testing::SocketHandle fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The pipeline run in this process against a sandbox's configuration.
class InProcessTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, and config_ needs sandbox_ and manager_ needs http_
  // and config_, so that order must stay; the 2 s stall limit makes a silent server fail quickly.
  InProcessTest()
      : http_(HttpClientOptions{.stall_limit = std::chrono::seconds(2)}),
        config_(sandbox_.launcherDir(), sandbox_.dataDir() / "TavrinApp"),
        manager_(&http_, config_) {
    installPreviousBuild(sandbox_);
    setTraceStream(trace_file_);
  }
  // The trace stream is detached before its file is closed, so that nothing writes to a closed
  // file.
  ~InProcessTest() override {
    setTraceStream(nullptr);
    std::fclose(trace_file_);
  }
  // The console trace of this test's installs.
  std::string traceText() {
    // Flushing and rewinding make the whole trace so far readable from its start.
    std::fflush(trace_file_);
    std::rewind(trace_file_);
    std::string text;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, trace_file_)) text.append(buf, n);
    return text;
  }
  // No progress callback and no digest are given; the result is only whether the install
  // succeeded.
  bool install(const std::string& url, const CancelToken* cancel = nullptr) {
    UpdateInfo info;
    info.update_available = true;
    info.version = "2.0.0";
    info.url = url;
    return static_cast<bool>(manager_.downloadAndInstall(info, "stable", nullptr, cancel));
  }

  std::FILE* trace_file_ = std::tmpfile();
  LauncherSandbox sandbox_;
  HttpClient http_;
  ConfigManager config_;
  UpdateManager manager_;
};

TEST_F(InProcessTest, MissingBuildAndStalledDownloadFailCleanly) {
  if (!serviceAvailable()) GTEST_SKIP() << "tavrin-update-service not built";
  TempDir svcDir;
  UpdateService service(svcDir / "root");
  // A version the service never published must fail and leave the previous build alone.
  EXPECT_FALSE(install(service.baseUrl() + "/files/tavrin_trader/linux/stable/9.9.9/missing.zip"));
  expectPreviousBuildIntact(sandbox_);

  StallingServer stalling;
  EXPECT_FALSE(install(stalling.url()));
  expectPreviousBuildIntact(sandbox_);
  EXPECT_NE(traceText().find("Failed to download update"), std::string::npos);
}

TEST_F(InProcessTest, CancelStopsTheDownloadAndKeepsThePreviousBuild) {
  StallingServer stalling;
  CancelToken cancel;
  // Cancelling at 300 ms falls well inside the client's 2 s stall limit.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel.cancel();
  });
  EXPECT_FALSE(install(stalling.url(), &cancel));
  closer.join();
  expectPreviousBuildIntact(sandbox_);
}

TEST_F(InProcessTest, SecondInstallIntoTheSameDirectoryIsRefusedAtOnce) {
  // Another launcher process holds the installation's lock.
  platform::FileLock other;
  // The lock file sits beside the installation directory, named by appending ".lock".
  ASSERT_TRUE(other.tryLock(sandbox_.appDir().string() + ".lock"));
  // Port 9 is never reached because the held lock refuses the install before any download.
  EXPECT_FALSE(install("http://127.0.0.1:9/never-contacted.zip"));
  EXPECT_NE(traceText().find("Another update is already running"), std::string::npos);
  expectPreviousBuildIntact(sandbox_);
}

TEST_F(InProcessTest, ApplicationIdThatIsNotOnePlainNameTouchesNothing) {
  if (!serviceAvailable()) GTEST_SKIP() << "tavrin-update-service not built";
  TempDir svcDir;
  UpdateService service(svcDir / "root");
  service.publish("2.0.0", "build.zip", zipBytes({program(exe("tavrin_trader"))}));
  const std::string goodBuild = service.baseUrl() + "/files/tavrin_trader/linux/stable/2.0.0/build.zip";
  // The folder an id like "../victim" would point at, beside the install root.
  writeFile(sandbox_.launcherDir() / "victim" / "keep.txt", "precious");
  // Each id is either a path of more than one element or empty, and every one must be refused.
  for (const std::string id : {"../victim", "..", ".", "a/b", ""}) {
    sandbox_.writeConfig({{"app_id", id}});
    EXPECT_FALSE(install(goodBuild)) << id;
  }
  EXPECT_EQ(readFile(sandbox_.launcherDir() / "victim" / "keep.txt"), "precious");
  // Refusals must not remove the install root either.
  EXPECT_TRUE(fs::exists(sandbox_.installRoot()));
  // The real id is restored so the last check looks at the application the previous build was
  // installed under.
  sandbox_.writeConfig({{"app_id", "tavrin_trader"}});
  expectPreviousBuildIntact(sandbox_);
}

}  // namespace
}  // namespace tavrin
