/*
 * Tests ConfigManager::loadConfig on files written into a temporary folder. defaultFields is the
 * default LauncherConfig in describe() form, so a mismatch names the field that differs. The table
 * maps file contents to success or a parse error. An expected config is the defaults changed by
 * the case's function, and failures must return the defaults untouched. Every load must leave the
 * file as it was and log nothing. Other tests cover a missing file, a number in each string field,
 * a path that cannot be opened, and edits picked up by the next load.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config_manager.h"
#include "config_test_support.h"
#include "platform/file_io.h"
#include "platform/system_paths.h"
#include "platform/utf8_path.h"
#include "support/test_support.h"

namespace tavrin::testing {
namespace {
namespace fs = std::filesystem;

// Same order and text form as describe() in config_test_support.cpp; the platform tag depends on
// the build platform.
std::vector<std::string> defaultFields() {
  return {"app_id=tavrin_trader", std::string("platform=") + platform::platformTag(),       "channel=stable",     "current_version=0.0.0",
          "build=production",     "verify_sha256=true",   "install_mode=portable", "portable_subdir=apps",
          "launch_relative=",     "preferred_exe=",       "install_subdir=TavrinApps"};
}

// The bin folder is never created. The error carries the full path in UTF-8, and no file is
// written and nothing is logged.
TEST(ConfigLoad, MissingFileGivesExactDefaultsAndFullPath) {
  TempDir dir;
  ConfigManager manager(dir / "bin", dir / "data");
  LogWatch log;
  const auto result = manager.loadConfig();
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "Config file not found: " + platform::utf8Of(dir / "bin" / "launcher_config.json"));
  EXPECT_EQ(describe(result.config), defaultFields());
  EXPECT_FALSE(fs::exists(dir / "bin" / "launcher_config.json"));
  EXPECT_EQ(log.appended(), "");
}

// One row of the load table; expected is null for rows where the load must fail.
struct LoadCase {
  const char* name;
  std::string content;
  bool success;
  std::function<void(LauncherConfig&)> expected;  // applied to the defaults; failures expect the defaults
};

// Built once as a function-local static and returned by reference, so the loop reuses the same
// rows.
const std::vector<LoadCase>& loadCases() {
  static const std::vector<LoadCase> cases = {
      {"empty object", "{}", true, [](LauncherConfig&) {}},
      {"every key set",
       R"({"app_id":"chart_tool","platform":"win","channel":"beta","current_version":"2.1.0",)"
       R"("build":"qa","verify_sha256":false,"install_mode":"custom","portable_subdir":"p",)"
       R"("launch_relative":"bin/Chart.exe","preferred_exe":"Chart.exe","install_subdir":"/srv/Приложения"})",
       true,
       [](LauncherConfig& c) {
         c.app_id = "chart_tool";
         c.platform = "win";
         c.channel = "beta";
         c.current_version = "2.1.0";
         c.build = "qa";
         c.verify_sha256 = false;
         c.install_mode = "custom";
         c.portable_subdir = "p";
         c.launch_relative = "bin/Chart.exe";
         c.preferred_exe = "Chart.exe";
         // A non-ASCII value is expected back as the same UTF-8 bytes.
         c.install_subdir = "/srv/Приложения";
       }},
      {"empty app_id stays empty", R"({"app_id": ""})", true, [](LauncherConfig& c) { c.app_id = ""; }},
      {"extra keys ignored", R"({"channel":"beta","unknown":1,"nested":{"a":[null]}})", true,
       [](LauncherConfig& c) { c.channel = "beta"; }},
      {"CR LF line breaks", "{\r\n  \"build\": \"qa\",\r\n  \"verify_sha256\": true\r\n}", true,
       [](LauncherConfig& c) { c.build = "qa"; }},
      {"text after the first value not examined", R"({"channel":"beta"} not json at all)", true,
       [](LauncherConfig& c) { c.channel = "beta"; }},
      {"verify_sha256 as a string", R"({"verify_sha256":"false"})", false, nullptr},
      {"verify_sha256 as a number", R"({"verify_sha256":0})", false, nullptr},
      {"verify_sha256 null", R"({"verify_sha256":null})", false, nullptr},
      {"string field null", R"({"app_id":null})", false, nullptr},
      {"string field array", R"({"channel":["beta"]})", false, nullptr},
      {"string field object", R"({"install_subdir":{}})", false, nullptr},
      {"string field boolean", R"({"build":true})", false, nullptr},
      {"wrong type after good keys", R"({"app_id":"other","channel":"beta","install_subdir":7})", false, nullptr},
      {"top-level array", R"([{"app_id":"x"}])", false, nullptr},
      {"top-level string", R"("tavrin_trader")", false, nullptr},
      {"top-level number", "42", false, nullptr},
      {"top-level null", "null", false, nullptr},
      {"empty file", "", false, nullptr},
      {"whitespace only", " \r\n\t", false, nullptr},
      {"truncated", R"({"app_id": "tav)", false, nullptr},
      {"line comment", "// settings\n{\"app_id\":\"x\"}", false, nullptr},
      {"block comment inside", R"({"app_id":"x" /* why */})", false, nullptr},
      {"invalid UTF-8", "{\"app_id\":\"\xC4\xE8r\"}", false, nullptr},
  };
  return cases;
}

// One manager serves every row, so each loadConfig must read the file again rather than reuse an
// earlier result.
TEST(ConfigLoad, TableOfFileContents) {
  TempDir dir;
  ConfigManager manager(dir / "bin", dir / "data");
  // The manager does not create its config folder (see CreatesTheDataFolderChain), so the test
  // must.
  fs::create_directories(dir / "bin");
  const auto path = dir / "bin" / "launcher_config.json";
  for (const auto& c : loadCases()) {
    SCOPED_TRACE(c.name);
    writeFile(path, c.content);
    LogWatch log;
    const auto result = manager.loadConfig();
    EXPECT_EQ(result.success, c.success);
    LauncherConfig expected;
    if (c.success) {
      c.expected(expected);
      EXPECT_EQ(result.error, "");
    } else {
      // rfind with position 0 only matches at the start, so this checks the prefix and accepts
      // whatever exception detail follows it.
      EXPECT_EQ(result.error.rfind("Failed to parse config: [json.exception.", 0), 0u) << result.error;
    }
    EXPECT_EQ(describe(result.config), describe(expected));
    // Loading neither repairs the file nor logs.
    EXPECT_EQ(readFile(path), c.content);
    // No backup or temporary file may appear beside the config.
    EXPECT_EQ(entryNames(dir / "bin"), std::vector<std::string>{"launcher_config.json"});
    EXPECT_EQ(log.appended(), "");
  }
}

// Each string key gets a number, and "channel":"beta" comes first, so an accepted key before the
// bad one must not leak into the returned defaults.
TEST(ConfigLoad, EveryStringFieldRejectsANumber) {
  TempDir dir;
  ConfigManager manager(dir.path(), dir / "data");
  for (const char* key : {"app_id", "platform", "channel", "current_version", "build", "install_mode",
                          "portable_subdir", "launch_relative", "preferred_exe", "install_subdir"}) {
    SCOPED_TRACE(key);
    // For app_id this writes {"channel":"beta","app_id":1}.
    writeFile(dir / "launcher_config.json", std::string(R"({"channel":"beta",")") + key + "\":1}");
    const auto result = manager.loadConfig();
    EXPECT_FALSE(result.success);
    EXPECT_NE(result.error.find("type must be string, but is number"), std::string::npos) << result.error;
    EXPECT_EQ(describe(result.config), defaultFields());
  }
}

TEST(ConfigLoad, UnreadableFileAnswersOpenFailure) {
  TempDir dir;
  LogWatch log;
  // A folder where the file should be.
  fs::create_directories(dir / "folder" / "launcher_config.json");
  // A folder with the file's name makes the open fail with a plain message rather than a parse
  // error.
  auto result = ConfigManager(dir / "folder", dir / "data").loadConfig();
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "Failed to open config file");
  EXPECT_EQ(describe(result.config), defaultFields());

  // A folder that cannot be searched (a symlink loop): the load answers instead of throwing,
  // because it also runs on the update worker where an exception would end the process.
  std::error_code linkError;
  // A link pointing at itself, so any path through it fails to resolve.
  fs::create_symlink(dir / "loop", dir / "loop", linkError);
  // Skipping ends only the second half; the folder case's expectations above have already been
  // recorded.
  if (linkError) GTEST_SKIP() << "no symbolic links here: " << linkError.message();
  result = ConfigManager(dir / "loop", dir / "data").loadConfig();
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "Failed to open config file");
  EXPECT_EQ(describe(result.config), defaultFields());
  EXPECT_EQ(log.appended(), "");
}

// The same manager reads the new contents, so nothing from the first load is cached.
TEST(ConfigLoad, FileEditedOnDiskIsSeenByTheNextLoad) {
  TempDir dir;
  ConfigManager manager(dir.path(), dir / "data");
  writeFile(dir / "launcher_config.json", R"({"channel":"beta"})");
  EXPECT_EQ(manager.loadConfig().config.channel, "beta");
  writeFile(dir / "launcher_config.json", R"({"channel":"stable"})");
  EXPECT_EQ(manager.loadConfig().config.channel, "stable");
}

}  // namespace
}  // namespace tavrin::testing
