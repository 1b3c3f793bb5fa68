// Whole updates driven through the headless companion against the reference update service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/config_manager.h"
#include "update/update_fixtures.h"

namespace tavrin {
namespace {

using namespace update_testing;
using testing::readFile;
using testing::TempDir;

using Steps = std::vector<std::pair<int, std::string>>;

// Progress reports without the download band, whose count depends on timing.
Steps stages(const PageScripts& scripts) {
  Steps out;
  for (const auto& step : scripts.progress) {
    if (step.second == "Downloading update files...") {
      EXPECT_GE(step.first, 12);
      EXPECT_LE(step.first, 65);
      continue;
    }
    out.push_back(step);
  }
  return out;
}

const Steps kZipStages = {{10, "Checking for updates..."}, {65, "Verifying integrity..."}, {70, "Extracting files..."},
                          {90, "Applying update..."},      {95, "Finalizing..."},         {100, "Update complete!"}};

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!serviceAvailable()) GTEST_SKIP() << "tavrin-update-service not built";
    service_ = std::make_unique<UpdateService>(svc_dir_ / "root");
  }

  // Runs start_update and checks what every run must hold: answered, started, and nothing
  // written outside the install root.
  PageScripts update(LauncherSandbox& sandbox) {
    const auto outsideBefore = sandbox.outsideInstallRoot();
    const auto run = sandbox.call("start_update", service_->baseUrl());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')), R"({"started":true})");
    EXPECT_EQ(sandbox.outsideInstallRoot(), outsideBefore) << "written outside the install root";
    last_trace_ = run.err;
    return parseScripts(run.out);
  }

  // A finished install: recorded, launchable, with its hand-off file, and no working folders.
  void expectInstalled(const LauncherSandbox& sandbox, const fs::path& executable, const std::string& version) {
    ConfigManager config(sandbox.launcherDir(), sandbox.dataDir() / "TavrinApp");
    const auto loaded = config.loadConfig();
    ASSERT_TRUE(loaded.success);
    const auto record = config.loadInstalledMeta(loaded.config);
    ASSERT_TRUE(record.success) << record.error;
    EXPECT_EQ(record.meta.version, version);
    EXPECT_EQ(record.meta.launch_path, executable.string());
    EXPECT_EQ(record.meta.channel, "stable");
    EXPECT_EQ(testing::runProcess({executable.string()}).exit_code, 0);
    const auto handOff = nlohmann::json::parse(readFile(executable.parent_path() / "app_update.json"));
    EXPECT_EQ(handOff["app_id"], "tavrin_trader");
    EXPECT_EQ(handOff["base_url"], service_->baseUrl());
    EXPECT_EQ(handOff["force_launcher"], true);
    EXPECT_EQ(handOff["launcher_dir"], sandbox.launcherDir().string());
    const std::string d = sandbox.appDir().string();
    for (const char* leftover : {".tmp", ".tmp_unpack", ".old", ".install-journal"})
      EXPECT_FALSE(fs::exists(d + leftover)) << leftover;
  }

  TempDir svc_dir_;
  std::unique_ptr<UpdateService> service_;
  std::string last_trace_;
};

struct BuildCase {
  const char* label;
  std::vector<ZipEntry> entries;
  nlohmann::json config;
  std::string expected;  // executable, relative to the installation directory
};

class ZipBuildTest : public InstallTest, public ::testing::WithParamInterface<BuildCase> {};

TEST_P(ZipBuildTest, InstallsOverThePreviousBuildAndFindsTheExecutable) {
  LauncherSandbox sandbox(GetParam().config);
  installPreviousBuild(sandbox);
  service_->publish("2.0.0", "build.zip", zipBytes(GetParam().entries));

  const PageScripts scripts = update(sandbox);

  EXPECT_EQ(stages(scripts), kZipStages);
  EXPECT_EQ(scripts.completions, 1);
  expectInstalled(sandbox, sandbox.appDir() / GetParam().expected, "2.0.0");
  EXPECT_FALSE(fs::exists(sandbox.appDir() / "lib" / "data.txt")) << "the previous build is replaced, not merged";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZipBuildTest,
    ::testing::Values(
        BuildCase{"nested_folder", {directory("app/"), program(exe("app/tavrin_trader")), file("app/res/a.txt")}, {},
                  exe("app/tavrin_trader")},
        BuildCase{"files_and_folders_on_top",
                  {program(exe("tavrin_trader")), directory("res/"), file("res/a.txt"), file("readme.txt")}, {},
                  exe("tavrin_trader")},
        // The app id in the name wins, then the shorter name; ".exe" counts without execute bits.
        BuildCase{"ranking",
                  {file("crashpad.exe", "x"), file("tavrin_trader_updater.exe", "#!/bin/sh\n", 0755),
                   file("bin/tavrin_trader.exe", "#!/bin/sh\n", 0755), program("libhelper.so.1")},
                  {},
                  "bin/tavrin_trader.exe"},
        BuildCase{"preferred_exe_in_other_case",
                  {program(exe("tavrin_trader")), program("tools/Run-Me.Sh")},
                  {{"preferred_exe", "run-me.SH"}},
                  "tools/Run-Me.Sh"},
        BuildCase{"launch_relative_before_preferred",
                  {program(exe("tavrin_trader")), program("bin/start"), program("bin/other")},
                  {{"launch_relative", "bin/start"}, {"preferred_exe", "other"}},
                  "bin/start"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(InstallTest, SingleFileBuildBecomesTheExecutable) {
  LauncherSandbox sandbox(nlohmann::json{{"verify_sha256", false}});
  installPreviousBuild(sandbox);
  service_->publish("2.0.0", exe("tavrin_trader"), "#!/bin/sh\necho single\n");

  const PageScripts scripts = update(sandbox);

  EXPECT_EQ(stages(scripts), (Steps{{10, "Checking for updates..."},
                                   {90, "Installing..."},
                                   {95, "Finalizing..."},
                                   {100, "Update complete!"}}));
  EXPECT_EQ(scripts.completions, 1);
  expectInstalled(sandbox, sandbox.appDir() / exe("tavrin_trader"), "2.0.0");
}

TEST_F(InstallTest, UpToDateSendsCompletionOnlyWhenInstalled) {
  LauncherSandbox installed;
  installPreviousBuild(installed, "2.0.0");
  LauncherSandbox fresh;
  service_->publish("2.0.0", "build.zip", zipBytes({program(exe("tavrin_trader"))}));
  // Installed and current: completion without any progress.
  PageScripts scripts = update(installed);
  EXPECT_TRUE(scripts.progress.empty());
  EXPECT_EQ(scripts.completions, 1);
  expectPreviousBuildIntact(installed, "2.0.0");
  // Nothing installed and nothing on offer for this application: the page hears nothing.
  fresh.writeConfig({{"app_id", "unpublished_app"}});
  scripts = update(fresh);
  EXPECT_TRUE(scripts.progress.empty());
  EXPECT_EQ(scripts.completions, 0);
}

struct FailureCase {
  const char* label;
  std::string fileName;
  std::string bytes;
  std::string statedSha256;  // empty: the real digest
  std::string logged;  // expected in the launcher log
};

class FailedUpdateTest : public InstallTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedUpdateTest, LeavesThePreviousInstallationWorking) {
  LauncherSandbox sandbox;
  installPreviousBuild(sandbox);
  const auto& c = GetParam();
  service_->publish("2.0.0", c.fileName, c.bytes, "stable", c.statedSha256);

  const PageScripts scripts = update(sandbox);

  // The page is told, and goes on to launch the build that is still installed.
  ASSERT_FALSE(scripts.progress.empty());
  EXPECT_EQ(scripts.progress.back(), std::make_pair(100, std::string("Update failed - launching anyway...")));
  EXPECT_EQ(scripts.completions, 1);
  const std::string log = sandbox.log();
  EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  EXPECT_NE(log.find("[ERROR] Update failed"), std::string::npos) << log;
  expectPreviousBuildIntact(sandbox);
}

const std::string kGoodZip = zipBytes({program(exe("tavrin_trader")), file("data.bin", std::string(100000, 'z'))});

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedUpdateTest,
    ::testing::Values(
        FailureCase{"checksum_mismatch", "build.zip", kGoodZip, std::string(64, 'A'),
                    "[ERROR] Checksum mismatch: expected " + std::string(64, 'A') + ", got " + sha256Hex(kGoodZip)},
        FailureCase{"corrupt_zip", "build.zip", "PK\x03\x04 definitely not a zip", "", "[ERROR] ZIP extraction failed: "},
        FailureCase{"truncated_zip", "build.zip", kGoodZip.substr(0, kGoodZip.size() - 200), "",
                    "[ERROR] Failed to extract archive"},
        FailureCase{"empty_zip", "build.zip", zipBytes({}), "", "[ERROR] Extract directory is empty after extraction"},
        FailureCase{"dot_dot_entry", "build.zip", zipBytes({program(exe("tavrin_trader")), file("../../../evil")}), "",
                    "Refusing archive entry outside the destination: ../../../evil"},
        FailureCase{"absolute_entry", "build.zip", zipBytes({program(exe("tavrin_trader")), file("/tmp/tavrin-evil")}),
                    "", "Refusing archive entry outside the destination: /tmp/tavrin-evil"},
        FailureCase{"escaping_link", "build.zip", zipBytes({program(exe("tavrin_trader")), symlink("up", "../../..")}), "",
                    "Refusing link leading outside the destination: up"},
        FailureCase{"no_executable", "build.zip", zipBytes({file("readme.txt"), file("Setup.EXE", "x", 0644)}), "",
                    "[ERROR] No executable found after installation"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tavrin
