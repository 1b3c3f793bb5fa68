/*
 * Tests the bytes that saveConfig writes and how it fails. kDefaultConfigBytes is the file
 * expected for a default LauncherConfig: keys sorted, two-space indent, no final line feed.
 * withPlatform puts in this build's platform tag, and toTextMode gives the platform's line ends.
 * The failure table sets up a folder that defeats the save. Each case must log its ERROR line,
 * leave the directory listing unchanged so no temporary file remains, and keep the earlier
 * content. A child process with a file-size limit stands in for a full disk.
 */
#include <gtest/gtest.h>

#include <functional>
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

const char* const kDefaultConfigBytes =
    "{\n"
    "  \"app_id\": \"tavrin_trader\",\n"
    "  \"build\": \"production\",\n"
    "  \"channel\": \"stable\",\n"
    "  \"current_version\": \"0.0.0\",\n"
    "  \"install_mode\": \"portable\",\n"
    "  \"install_subdir\": \"TavrinApps\",\n"
    "  \"launch_relative\": \"\",\n"
    "  \"platform\": \"linux\",\n"
    "  \"portable_subdir\": \"apps\",\n"
    "  \"preferred_exe\": \"\",\n"
    "  \"verify_sha256\": true\n"
    "}";

// The expected bytes with this platform's tag in place of "linux".
std::string withPlatform(std::string bytes) {
  // Replaces the first match only; each expected text holds exactly one platform line.
  const std::string linux = "\"platform\": \"linux\"";
  return bytes.replace(bytes.find(linux), linux.size(), std::string("\"platform\": \"") + platform::platformTag() + "\"");
}

TEST(ConfigSave, DefaultConfigurationBytes) {
  TempDir dir;
  ConfigManager manager(dir.path(), dir / "data");
  LogWatch log;
  ASSERT_TRUE(manager.saveConfig(LauncherConfig{}));
  EXPECT_EQ(readFile(dir / "launcher_config.json"), platform::toTextMode(withPlatform(kDefaultConfigBytes)));
  EXPECT_EQ(log.appended(), "");
}

// The extra "legacy" key must vanish on save, the Cyrillic value must be written as raw UTF-8, and
// the backslash in launch_relative must come out escaped.
TEST(ConfigSave, ExtraKeysDisappearAndNonAsciiStaysRaw) {
  TempDir dir;
  ConfigManager manager(dir.path(), dir / "data");
  writeFile(dir / "launcher_config.json",
            R"({"app_id":"графики","verify_sha256":false,"launch_relative":"bin\\Chart.exe","legacy":true})");
  const auto loaded = manager.loadConfig();
  ASSERT_TRUE(loaded.success) << loaded.error;
  ASSERT_TRUE(manager.saveConfig(loaded.config));
  // fromTextMode undoes the platform's line ends so that one expected string serves every
  // platform.
  EXPECT_EQ(fromTextMode(readFile(dir / "launcher_config.json")),
            withPlatform("{\n"
            "  \"app_id\": \"графики\",\n"
            "  \"build\": \"production\",\n"
            "  \"channel\": \"stable\",\n"
            "  \"current_version\": \"0.0.0\",\n"
            "  \"install_mode\": \"portable\",\n"
            "  \"install_subdir\": \"TavrinApps\",\n"
            "  \"launch_relative\": \"bin\\\\Chart.exe\",\n"
            "  \"platform\": \"linux\",\n"
            "  \"portable_subdir\": \"apps\",\n"
            "  \"preferred_exe\": \"\",\n"
            "  \"verify_sha256\": false\n"
            "}"));
  // Reloading the saved file must give back exactly the loaded configuration.
  const auto reloaded = manager.loadConfig();
  ASSERT_TRUE(reloaded.success);
  EXPECT_EQ(describe(reloaded.config), describe(loaded.config));
}

const char* const kPreviousContent = R"({"app_id":"previous","channel":"beta"})";

// One way of making the save fail, with the log line that must name it.
struct FailedSaveCase {
  const char* name;
  // Prepares `root` and returns the folder to use as the configuration folder.
  std::function<fs::path(const fs::path& root)> arrange;
  std::string badAppId;         // empty: a valid configuration
  const char* expectedLogLine;  // the ERROR line, or its beginning
};

TEST(ConfigSave, FailedSaveKeepsPreviousContentAndLeavesNoTemporaryFile) {
  const std::vector<FailedSaveCase> cases = {
      {"text that is not valid UTF-8",
       [](const fs::path& root) {
         writeFile(root / "launcher_config.json", kPreviousContent);
         return root;
       },
       "Ch\xE4rt", "Failed to save config: [json.exception.type_error.316] invalid UTF-8 byte"},
      {"configuration folder missing", [](const fs::path& root) { return root / "absent"; }, "",
       "Failed to open config file for writing"},
      {"configuration folder is a regular file",
       [](const fs::path& root) {
         writeFile(root / "bin", kPreviousContent);
         return root / "bin";
       },
       "", "Failed to open config file for writing"},
      {"folder that takes no new files", [](const fs::path&) { return folderThatTakesNoNewFiles().value_or(fs::path()); }, "",
       "Failed to open config file for writing"},
      {"a folder where the file must go",
       [](const fs::path& root) {
         writeFile(root / "launcher_config.json" / "keep.txt", kPreviousContent);
         return root;
       },
       "", "Failed to save config: rename failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path configDir = c.arrange(dir.path());
    if (configDir.empty()) continue;  // the platform has no such folder
    ConfigManager manager(configDir, dir / "data");
    // The listing is taken after the setup, so any entry the failed save leaves behind shows up as
    // a difference.
    const auto before = entryNames(dir.path());
    LauncherConfig config;
    if (!c.badAppId.empty()) config.app_id = c.badAppId;

    LogWatch log;
    EXPECT_FALSE(manager.saveConfig(config));
    const std::string appended = log.appended();
    // find, not equality, so the row only needs to give the start of the logged line.
    EXPECT_NE(appended.find(std::string("[ERROR] ") + c.expectedLogLine), std::string::npos) << appended;

    EXPECT_EQ(entryNames(dir.path()), before);
    // Which of these checks apply depends on what the row's setup created under the root.
    if (fs::is_regular_file(dir / "launcher_config.json")) {
      EXPECT_EQ(readFile(dir / "launcher_config.json"), kPreviousContent);
    }
    if (fs::is_directory(dir / "launcher_config.json")) {
      EXPECT_EQ(entryNames(dir / "launcher_config.json"), std::vector<std::string>{"keep.txt"});
    }
    if (fs::is_regular_file(dir / "bin")) {
      EXPECT_EQ(readFile(dir / "bin"), kPreviousContent);
    }
  }
}

TEST(ConfigSave, DiskRunningOutMidWriteKeepsPreviousContent) {
  TempDir dir;
  ConfigManager manager(dir.path(), dir / "data");
  writeFile(dir / "launcher_config.json", kPreviousContent);
  LauncherConfig config;
  config.app_id = "replacement";
  // 64 bytes is far below the size of the file the save writes, so the write runs out partway
  // through.
  const auto limited = saveUnderFileSizeLimit([&] { return manager.saveConfig(config); }, 64);
  // An empty answer means the platform cannot set the limit.
  if (!limited) GTEST_SKIP() << "no per-process file-size limit on this platform";
  EXPECT_FALSE(*limited);
  EXPECT_EQ(readFile(dir / "launcher_config.json"), kPreviousContent);
  // Only the config and the data folder created by the manager remain, so no partly written
  // temporary file is left behind.
  EXPECT_EQ(entryNames(dir.path()), (std::vector<std::string>{"data", "launcher_config.json"}));

  // The same save without the limit goes through, so the limit was what stopped it.
  EXPECT_EQ(saveUnderFileSizeLimit([&] { return manager.saveConfig(config); }, 1 << 20), true);
  EXPECT_EQ(manager.loadConfig().config.app_id, "replacement");
}

}  // namespace
}  // namespace tavrin::testing
