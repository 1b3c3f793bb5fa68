// Whole updates driven through the headless companion against the reference update service.
#include <archive.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/config_manager.h"
#include "net/http_client.h"
#include "platform/archive_paths.h"
#include "platform/system_paths.h"
#include "platform/utf8_path.h"
#include "update/update_manager.h"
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
                          {90, "Applying update..."},      {95, "Finalizing..."},          {100, "Update complete!"}};

// Stored, so that a changed byte damages the content and not the compressed stream.
const std::string kStoredZip =
    zipBytes({program("tavrin_trader"), file("data.txt", "payload of the build")}, "zip:compression=store");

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
    // The separators the platform writes: an expected path may be joined with "/" parts.
    EXPECT_EQ(fs::path(record.meta.launch_path).lexically_normal(), executable.lexically_normal());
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

// Whatever modes the archive states, nobody but the user can change what is installed, and the
// user's umask takes away what it takes from any file they make, programs included.
TEST_F(InstallTest, InstalledFilesFollowTheUsersUmaskAndAreNeverWritableByOthers) {
  if (!platform::programsByPermission()) GTEST_SKIP() << "no permission bits here";
  const struct {
    const char* umask;
    fs::perms program, data, folder;
  } cases[] = {{"022", fs::perms(0755), fs::perms(0644), fs::perms(0755)},
               {"027", fs::perms(0750), fs::perms(0640), fs::perms(0750)},
               {"077", fs::perms(0700), fs::perms(0600), fs::perms(0700)}};
  service_->publish("2.0.0", "build.zip",
                    zipBytes({{"app/", "", 0777, ZipEntry::Kind::Directory},
                              file("app/tavrin_trader", "#!/bin/sh\nexit 0\n", 0777), file("app/data.txt", "x", 0666)}));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("umask ") + c.umask);
    LauncherSandbox sandbox;
    std::vector<std::string> command{"/bin/sh", "-c", std::string("umask ") + c.umask + "; exec \"$0\" \"$@\""};
    for (const std::string& arg : sandbox.cliCommand("start_update")) command.push_back(arg);
    const auto run = testing::runProcess(command, sandbox.environment(service_->baseUrl()));
    ASSERT_EQ(parseScripts(run.out).completions, 1) << run.err;
    const auto mode = [&](const char* name) { return fs::status(sandbox.appDir() / name).permissions() & fs::perms::mask; };
    EXPECT_EQ(mode("app/tavrin_trader"), c.program);
    EXPECT_EQ(mode("app/data.txt"), c.data);
    EXPECT_EQ(mode("app"), c.folder);
  }
}

TEST_F(InstallTest, SingleFileBuildBecomesTheExecutable) {
  LauncherSandbox sandbox(nlohmann::json{{"verify_sha256", false}});
  installPreviousBuild(sandbox);
  service_->publish("2.0.0", exe("tavrin_trader"), "#!/bin/sh\necho single\n");

  const PageScripts scripts = update(sandbox);

  EXPECT_EQ(
      stages(scripts),
      (Steps{
          {10, "Checking for updates..."}, {90, "Installing..."}, {95, "Finalizing..."}, {100, "Update complete!"}}));
  EXPECT_EQ(scripts.completions, 1);
  expectInstalled(sandbox, sandbox.appDir() / exe("tavrin_trader"), "2.0.0");
}

// Builds as Python's zipfile writes them: names outside ASCII flagged as UTF-8 (7-Zip and
// bsdtar do the same), and an empty file compressed with LZMA. The names come out as they are
// written whatever the system's code page: Latin, Cyrillic, Chinese, and an emoji outside the
// Basic Multilingual Plane (a surrogate pair on Windows).
TEST_F(InstallTest, PythonBuildsWithUtf8NamesAndEmptyLzmaEntriesInstall) {
  const std::vector<ZipEntry> entries = {program(exe("tavrin_trader")),
                                         file("données/café.txt", "café"),
                                         file("data/Grüße 测试.txt", "grüße"),
                                         file("данные/файл.txt", "файл"),
                                         file("表情/😀 smile.txt", "😀"),
                                         file("empty.cfg", "")};
  for (const std::string compression : {"deflated", "lzma"}) {
    SCOPED_TRACE(compression);
    // The Windows package's libarchive is built without liblzma.
    if (compression == "lzma" && !archive_liblzma_version()) continue;
    LauncherSandbox sandbox;
    installPreviousBuild(sandbox);
    service_->publish("2.0.0", "build.zip", pythonZipBytes(entries, compression));

    const PageScripts scripts = update(sandbox);

    EXPECT_EQ(stages(scripts), kZipStages) << last_trace_;
    expectInstalled(sandbox, sandbox.appDir() / exe("tavrin_trader"), "2.0.0");
    EXPECT_EQ(readFile(sandbox.appDir() / platform::pathFromUtf8("données") / platform::pathFromUtf8("café.txt")), "café");
    EXPECT_EQ(readFile(sandbox.appDir() / platform::pathFromUtf8("表情/😀 smile.txt")), "😀");
    auto installed = installedFiles(sandbox);
    installed.erase("app_update.json");  // the launcher's own, beside the program
    EXPECT_EQ(installed, filesOf(entries));
  }
}

TEST_F(InstallTest, DamagedContentFailsAlsoWithoutChecksumVerification) {
  LauncherSandbox sandbox(nlohmann::json{{"verify_sha256", false}});
  installPreviousBuild(sandbox);
  service_->publish("2.0.0", "build.zip", withDamage(kStoredZip, "payload"));

  const PageScripts scripts = update(sandbox);

  ASSERT_EQ(scripts.failures.size(), 1u);
  EXPECT_EQ(scripts.failures[0]["reason"], "damaged_build");
  EXPECT_EQ(scripts.completions, 0);
  EXPECT_NE(sandbox.log().find("ZIP bad CRC"), std::string::npos) << sandbox.log();
  expectPreviousBuildIntact(sandbox);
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
  EXPECT_TRUE(scripts.failures.empty());
  // Nothing installed and nothing on offer for this application: the page is told, so that it
  // can offer a way out instead of waiting.
  fresh.writeConfig({{"app_id", "unpublished_app"}});
  scripts = update(fresh);
  EXPECT_TRUE(scripts.progress.empty());
  EXPECT_EQ(scripts.completions, 0);
  ASSERT_EQ(scripts.failures.size(), 1u);
  EXPECT_EQ(scripts.failures[0]["reason"], "nothing_installed");
  EXPECT_EQ(scripts.failures[0]["can_launch"], false);
  EXPECT_EQ(scripts.failures[0]["installed_version"], "");
}

struct FailureCase {
  const char* label;
  std::string fileName;
  std::string bytes;
  std::string statedSha256;  // empty: the real digest
  std::string logged;  // expected in the launcher log
  std::string reason;  // what the page is told
  // Logged instead where the platform refuses every link (empty: the same).
  std::string linklessLogged = "";
};

class FailedUpdateTest : public InstallTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedUpdateTest, LeavesThePreviousInstallationWorking) {
  LauncherSandbox sandbox;
  installPreviousBuild(sandbox);
  const auto& c = GetParam();
  service_->publish("2.0.0", c.fileName, c.bytes, "stable", c.statedSha256);

  const PageScripts scripts = update(sandbox);

  // The page is told why, and that the previous build is there to be started; never "complete".
  EXPECT_EQ(scripts.completions, 0);
  ASSERT_EQ(scripts.failures.size(), 1u);
  const nlohmann::json& failure = scripts.failures[0];
  EXPECT_EQ(failure["reason"], c.reason);
  EXPECT_FALSE(failure["message"].get<std::string>().empty());
  EXPECT_EQ(failure["installed_version"], "1.0.0");
  EXPECT_EQ(failure["can_launch"], true);
  for (const auto& step : scripts.progress) EXPECT_NE(step.second, "Update complete!");
  const std::string log = sandbox.log();
  const std::string& logged =
      platform::archiveLinksAllowed() || c.linklessLogged.empty() ? c.logged : c.linklessLogged;
  EXPECT_NE(log.find(logged), std::string::npos) << log;
  EXPECT_NE(log.find("[ERROR] [update.failed] Update failed"), std::string::npos) << log;
  expectPreviousBuildIntact(sandbox);
}

const std::string kGoodZip = zipBytes({program(exe("tavrin_trader")), file("data.bin", std::string(100000, 'z'))});

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedUpdateTest,
    ::testing::Values(
        FailureCase{"checksum_mismatch", "build.zip", kGoodZip, std::string(64, 'A'),
                    "[ERROR] Checksum mismatch: expected " + std::string(64, 'A') + ", got " + sha256Hex(kGoodZip),
                    "checksum_mismatch"},
        FailureCase{"corrupt_zip", "build.zip", "PK\x03\x04 definitely not a zip", "", "[ERROR] Extract result: failed: ", "damaged_build"},
        FailureCase{"truncated_zip", "build.zip", kGoodZip.substr(0, kGoodZip.size() - 200), "",
                    "[ERROR] Failed to extract archive", "damaged_build"},
        FailureCase{"empty_zip", "build.zip", zipBytes({}), "", "[ERROR] Extract directory is empty!", "damaged_build"},
        FailureCase{"dot_dot_entry", "build.zip", zipBytes({program(exe("tavrin_trader")), file("../../../evil")}), "",
                    "Refusing archive entry outside the destination: ../../../evil", "damaged_build"},
        FailureCase{"absolute_entry", "build.zip", zipBytes({program(exe("tavrin_trader")), file("/tmp/tavrin-evil")}),
                    "", "Refusing archive entry outside the destination: /tmp/tavrin-evil", "damaged_build"},
        FailureCase{"escaping_link", "build.zip", zipBytes({program(exe("tavrin_trader")), symlink("up", "../../..")}), "",
                    "Refusing link leading outside the destination: up", "damaged_build"},
        // The service states the digest of the damaged file, so only the CRC-32 can tell.
        FailureCase{"bad_crc", "build.zip", withDamage(kStoredZip, "payload"), "", "ZIP bad CRC", "damaged_build"},
        FailureCase{"link_chain_leading_outside", "build.zip",
                    zipBytes({program(exe("tavrin_trader")), directory("a/b/"), symlink("a/b/up", "../.."),
                              symlink("a/b/out", "up/../../../x")}),
                    "", "Refusing link leading outside the destination: a/b/out -> up/../../../x", "damaged_build",
                    "Refusing link in the archive: a/b/up"},
        FailureCase{"no_executable", "build.zip", zipBytes({file("readme.txt"), file("Setup.EXE", "x", 0644)}), "",
                    "[ERROR] No executable found after installation", "damaged_build"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {
using namespace update_testing;

// The page may switch application while an install runs (and its status poll reloads the
// configuration): the hand-off file still describes the build that was installed.
TEST(HandOffFile, DescribesTheInstallNotTheConfigurationOfTheMoment) {
  if (!serviceAvailable()) GTEST_SKIP() << "tavrin-update-service not built";
  testing::TempDir svcDir;
  UpdateService service(svcDir / "root", {"--throttle-bytes-per-second", "2000000"});
  LauncherSandbox sandbox;
  // Bytes that do not compress, so the download lasts long enough to be reported.
  std::string noise(2 << 20, '\0');
  uint32_t seed = 12345;
  for (char& c : noise) c = static_cast<char>((seed = seed * 1664525u + 1013904223u) >> 24);
  const std::string build = zipBytes({program(exe("tavrin_trader")), file("assets/big.bin", noise)});
  service.publish("2.0.0", "build.zip", build);

  HttpClient http;
  ConfigManager config(sandbox.launcherDir(), sandbox.dataDir() / "TavrinApp");
  UpdateManager manager(&http, config);
  UpdateInfo info;
  info.update_available = true;
  info.version = "2.0.0";
  info.url = service.baseUrl() + "/files/tavrin_trader/linux/stable/2.0.0/build.zip";
  info.sha256 = sha256Hex(build);
  const fs::path installedDir = sandbox.appDir();
  bool switched = false;
  const InstallResult installed = manager.downloadAndInstall(info, "stable", [&](const UpdateProgress& progress) {
    if (switched || progress.stage != UpdateStage::Downloading) return;
    switched = true;
    sandbox.writeConfig({{"app_id", "another_app"}, {"channel", "beta"}});
    (void)manager.getCurrentVersion();  // what the page's status poll does meanwhile
  });
  ASSERT_TRUE(installed) << installed.message() << sandbox.log();
  ASSERT_TRUE(switched);
  const fs::path handOffFile = installedDir / "app_update.json";
  ASSERT_TRUE(fs::exists(handOffFile));
  const auto handOff = nlohmann::json::parse(testing::readFile(handOffFile));
  EXPECT_EQ(handOff["app_id"], "tavrin_trader");
  EXPECT_EQ(handOff["channel"], "stable");
}

}  // namespace
}  // namespace tavrin
