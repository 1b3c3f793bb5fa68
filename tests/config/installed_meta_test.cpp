/*
 * Checks how ConfigManager reads and writes the installed-application record (installed.json) that
 * getInstalledMetaPath locates from a LauncherConfig. Load tests write raw file contents at that
 * path and compare the parsed record, the error text, the untouched file and an empty log. Save
 * tests check the exact bytes written, the directories created, the console trace and the log
 * lines, then load the record back. Failed saves must leave the whole tree exactly as it was, with
 * no temporary file left behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config_manager.h"
#include "config_test_support.h"
#include "log/logger.h"
#include "log/trace.h"
#include "platform/file_io.h"
#include "support/test_support.h"

namespace tavrin::testing {
namespace {
namespace fs = std::filesystem;

// The description of a default-constructed record; every failed load must leave the record in this
// state.
const std::vector<std::string> kEmptyRecord = describe(InstalledMeta{});

// The launch path holds a non-ASCII letter and escaped backslashes, and base_url is empty, so a
// round trip exercises UTF-8, escaping and empty strings.
InstalledMeta sampleRecord() {
  InstalledMeta meta;
  meta.version = "1.4.2";
  meta.launch_path = "C:\\Apps\\Müller\\Tavrin Trader.exe";
  meta.channel = "beta";
  meta.base_url = "";
  meta.app_id = "tavrin_trader";
  meta.platform = "linux";
  return meta;
}

// The bytes saveInstalledMeta is expected to write for sampleRecord(): keys in alphabetical order,
// two-space indent, backslashes escaped and no trailing newline.
const char* const kSampleRecordBytes =
    "{\n"
    "  \"app_id\": \"tavrin_trader\",\n"
    "  \"base_url\": \"\",\n"
    "  \"channel\": \"beta\",\n"
    "  \"launch_path\": \"C:\\\\Apps\\\\Müller\\\\Tavrin Trader.exe\",\n"
    "  \"platform\": \"linux\",\n"
    "  \"version\": \"1.4.2\"\n"
    "}";

// A load case; expected is called only when success is true, so failing cases pass nullptr.
struct MetaLoadCase {
  const char* name;
  std::string content;
  bool success;
  std::function<void(InstalledMeta&)> expected;  // applied to an empty record
};

// A missing file is reported with its own message, and loading creates no directories and logs
// nothing.
TEST(InstalledMetaLoad, MissingRecord) {
  TempDir dir;
  ConfigManager manager(dir.path(), dir / "data");
  LogWatch log;
  const auto result = manager.loadInstalledMeta(LauncherConfig{});
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "Installed meta not found");
  EXPECT_EQ(describe(result.meta), kEmptyRecord);
  EXPECT_FALSE(fs::exists(dir / "apps"));
  EXPECT_EQ(log.appended(), "");
}

// One manager and one path serve every case; each case overwrites the file left by the one before.
TEST(InstalledMetaLoad, TableOfFileContents) {
  TempDir dir;
  ConfigManager manager(dir.path(), dir / "data");
  const LauncherConfig config;
  const auto path = manager.getInstalledMetaPath(config);
  const std::vector<MetaLoadCase> cases = {
      {"only version and launch_path", R"({"version":"1.0.0","launch_path":"/opt/app/run"})", true,
       [](InstalledMeta& m) {
         m.version = "1.0.0";
         m.launch_path = "/opt/app/run";
       }},
      {"launch_path missing", R"({"version":"1.0.0","channel":"stable"})", true,
       [](InstalledMeta& m) {
         m.version = "1.0.0";
         m.channel = "stable";
       }},
      {"all six and an extra key", kSampleRecordBytes + std::string(), true,
       [](InstalledMeta& m) { m = sampleRecord(); }},
      {"extra key of any type", R"({"version":"2","size":12345,"files":[]})", true,
       [](InstalledMeta& m) { m.version = "2"; }},
      {"numeric version", R"({"version":1.2,"launch_path":"/opt/app/run"})", false, nullptr},
      {"null channel", R"({"version":"1","channel":null})", false, nullptr},
      {"top-level array", R"([{"version":"1"}])", false, nullptr},
      {"top-level string", R"("1.0.0")", false, nullptr},
      {"empty file", "", false, nullptr},
      {"truncated", R"({"version":"1.0)", false, nullptr},
      {"comment", "{\"version\":\"1\" // latest\n}", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path, c.content);
    // A fresh watch for each case, so the empty-log check sees only this load.
    LogWatch log;
    const auto result = manager.loadInstalledMeta(config);
    EXPECT_EQ(result.success, c.success);
    InstalledMeta expected;
    if (c.success) {
      // On failure expected stays default, so the check below also proves that a failed parse
      // leaves the record empty.
      c.expected(expected);
      EXPECT_EQ(result.error, "");
    } else {
      // rfind with position 0 tests for a prefix: the message is followed by the JSON library's
      // own exception text.
      EXPECT_EQ(result.error.rfind("Failed to parse installed meta: [json.exception.", 0), 0u) << result.error;
    }
    EXPECT_EQ(describe(result.meta), describe(expected));
    // Loading never rewrites the file, even when it is damaged.
    EXPECT_EQ(readFile(path), c.content);
    EXPECT_EQ(log.appended(), "");
  }
}

// A directory at the record's path exists but cannot be opened, and gives a different error from a
// missing file.
TEST(InstalledMetaLoad, FolderInPlaceOfTheRecordIsNotOpenable) {
  TempDir dir;
  ConfigManager manager(dir.path(), dir / "data");
  fs::create_directories(manager.getInstalledMetaPath(LauncherConfig{}));
  const auto result = manager.loadInstalledMeta(LauncherConfig{});
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "Failed to open installed meta file");
  EXPECT_EQ(describe(result.meta), kEmptyRecord);
}

TEST(InstalledMetaSave, CreatesTheDirectoryChainAndWritesExactBytes) {
  TempDir dir;
  // The program directory is kept apart from the data directory, so the appdata mode visibly
  // places the record under the data directory.
  ConfigManager manager(dir / "bin", dir / "data");
  LauncherConfig config;
  config.install_mode = "appdata";
  config.install_subdir = "deep/er/TavrinApps";
  // Joined the way the launcher joins it, so the trace's text matches on every platform.
  const fs::path appDir = dir / "data" / "deep/er/TavrinApps" / "tavrin_trader";

  LogWatch log;
  // Debug level makes the save's detail lines reach stdout. The level is restored before the first
  // ASSERT, so a failed save cannot leave it raised for later tests.
  Logger::instance().setConsoleLevel(LogLevel::Debug);
  ::testing::internal::CaptureStdout();
  const bool saved = manager.saveInstalledMeta(config, sampleRecord());
  const std::string out = ::testing::internal::GetCapturedStdout();
  Logger::instance().setConsoleLevel(Logger::consoleLevelFromEnvironment());
  ASSERT_TRUE(saved);
  // toTextMode applies the platform's line-ending translation to the expected bytes.
  EXPECT_EQ(readFile(appDir / "installed.json"), platform::toTextMode(kSampleRecordBytes));
  // Only the record remains in the folder, with no temporary file next to it.
  EXPECT_EQ(entryNames(appDir), std::vector<std::string>{"installed.json"});
  EXPECT_EQ(out, "Meta file path: " + quoted(appDir / "installed.json") + "\n" +
                     "Parent directory created: " + quoted(appDir) + "\n" + "Meta JSON: " + platform::toTextMode(kSampleRecordBytes) +
                     "\n" + "Meta file written successfully\n");
  // The file keeps the step, not the debug detail.
  const std::string logged = log.appended();
  EXPECT_NE(logged.find("[INFO] [install.recorded] Meta file written successfully"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("Meta JSON"), std::string::npos) << logged;

  const auto loaded = manager.loadInstalledMeta(config);
  ASSERT_TRUE(loaded.success) << loaded.error;
  EXPECT_EQ(describe(loaded.meta), describe(sampleRecord()));

  // The record is found through the configuration, never through its own app_id.
  config.app_id = "other_app";
  EXPECT_EQ(manager.loadInstalledMeta(config).error, "Installed meta not found");
}

// An existing record, including its unknown "legacy" key, is replaced whole and not merged.
TEST(InstalledMetaSave, ReplacesAnExistingRecord) {
  TempDir dir;
  ConfigManager manager(dir.path(), dir / "data");
  const LauncherConfig config;
  writeFile(manager.getInstalledMetaPath(config), R"({"version":"0.9","legacy":"x"})");
  ASSERT_TRUE(manager.saveInstalledMeta(config, sampleRecord()));
  EXPECT_EQ(readFile(manager.getInstalledMetaPath(config)), platform::toTextMode(kSampleRecordBytes));
}

// Content placed where a failed save could damage it; it must read back unchanged.
const char* const kPreviousRecord = R"({"version":"0.9.0","launch_path":"/opt/old/run"})";

// arrange prepares the temporary root and the config before the save. badLaunchPath swaps in a
// launch path that is not valid UTF-8. expectedLogLine follows "[ERROR] " in the log.
struct FailedMetaSaveCase {
  const char* name;
  std::function<void(const fs::path& root, LauncherConfig& config)> arrange;
  bool badLaunchPath;
  const char* expectedLogLine;
  const char* expectedTrace;  // an extra console line, or nullptr
};

TEST(InstalledMetaSave, FailedSaveKeepsPreviousRecordAndLeavesNoTemporaryFile) {
  const std::vector<FailedMetaSaveCase> cases = {
      {"launch path that is not valid UTF-8 (ANSI code-page text)",
       [](const fs::path& root, LauncherConfig&) { writeFile(root / "apps/tavrin_trader/installed.json", kPreviousRecord); },
       true, "Failed to save installed meta: [json.exception.type_error.316] invalid UTF-8 byte", nullptr},
      {"install root below a regular file",
       [](const fs::path& root, LauncherConfig& config) {
         // The portable install root would have to pass through this regular file, so creating the
         // directories fails.
         writeFile(root / "blocked", kPreviousRecord);
         config.portable_subdir = "blocked/apps";
       },
       false, "Failed to save installed meta: filesystem error: ", nullptr},
      {"a folder where the record must go",
       [](const fs::path& root, LauncherConfig&) {
         // The record's path is a non-empty directory, so the final rename onto it fails.
         writeFile(root / "apps/tavrin_trader/installed.json/keep.txt", kPreviousRecord);
       },
       false, "Failed to save installed meta: rename failed: ", nullptr},
      {"application folder that takes no new files",
       [](const fs::path&, LauncherConfig& config) {
         // Without such a folder on the platform the case has nothing to arrange.
         const fs::path folder = folderThatTakesNoNewFiles().value_or(fs::path());
         config.install_mode = "custom";
         config.install_subdir = folder.parent_path().string();
         config.app_id = folder.filename().string();
       },
       false, "ERROR: Failed to open file for writing!", "ERROR: Failed to open file for writing!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ConfigManager manager(dir.path(), dir / "data");
    LauncherConfig config;
    c.arrange(dir.path(), config);
    // The last case leaves app_id empty when the platform has no such folder; that case is
    // skipped.
    if (config.app_id.empty()) continue;
    InstalledMeta meta = sampleRecord();
    // A lone 0xFC byte is not valid UTF-8, so serialising the record throws before anything is
    // written.
    if (c.badLaunchPath) meta.launch_path = "C:\\Apps\\M\xFCller\\run.exe";
    // Every path and every regular file's content, sorted, so the comparison catches added,
    // removed or changed entries whatever order the iterator visits them in.
    const auto snapshot = [&] {
      std::vector<std::string> all;
      for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
        all.push_back(e.path().string());
        if (e.is_regular_file()) all.push_back(readFile(e.path()));
      }
      std::sort(all.begin(), all.end());
      return all;
    };
    const auto before = snapshot();

    LogWatch log;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(manager.saveInstalledMeta(config, meta));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.appended().find(std::string("[ERROR] ") + c.expectedLogLine), std::string::npos) << log.appended();
    if (c.expectedTrace) {
      EXPECT_NE(out.find(c.expectedTrace), std::string::npos) << out;
    }
    // The success line must never be printed on a failed save.
    EXPECT_EQ(out.find("Meta file written successfully"), std::string::npos);
    EXPECT_EQ(snapshot(), before);
  }
}

TEST(InstalledMetaSave, DiskRunningOutMidWriteKeepsPreviousRecord) {
  TempDir dir;
  ConfigManager manager(dir.path(), dir / "data");
  const LauncherConfig config;
  const auto path = manager.getInstalledMetaPath(config);
  writeFile(path, kPreviousRecord);
  // The save runs under a 64-byte per-process file-size limit, shorter than the serialised sample
  // record. nullopt means the platform has no such limit.
  const auto limited = saveUnderFileSizeLimit([&] { return manager.saveInstalledMeta(config, sampleRecord()); }, 64);
  if (!limited) GTEST_SKIP() << "no per-process file-size limit on this platform";
  EXPECT_FALSE(*limited);
  EXPECT_EQ(readFile(path), kPreviousRecord);
  // The cut-short write leaves no partial temporary file beside the record.
  EXPECT_EQ(entryNames(path.parent_path()), std::vector<std::string>{"installed.json"});
}

}  // namespace
}  // namespace tavrin::testing
