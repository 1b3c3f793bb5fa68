/*
 * Checks where ConfigManager puts installs and how it builds its folders. In the table, lower-case
 * "portable" roots installs at portable_subdir under the config folder, or at it when it is
 * absolute. "custom" and "Custom" use install_subdir as given, or the data folder when it is
 * empty. Other modes, "Portable" and the empty mode included, root at install_subdir under the
 * data folder. The application folder is the root plus app_id, with installed.json inside. The
 * construction tests cover creating the data folder chain, a logged failure, and the default
 * folders.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "config/config_manager.h"
#include "config_test_support.h"
#include "log/logger.h"
#include "support/test_support.h"
#include "platform/system_paths.h"
#include "platform/utf8_path.h"

namespace tavrin::testing {
namespace {
namespace fs = std::filesystem;

// Which folder the expected root text starts from; Absolute and Relative take rootTail alone.
enum class Base { ConfigDir, DataDir, Absolute, Relative };

struct RootCase {
  const char* install_mode;
  const char* portable_subdir;
  const char* install_subdir;
  Base base;
  const char* rootTail;  // appended to the base folder's text
};

TEST(InstallLocation, RootAndApplicationDirectoryTable) {
  TempDir dir;
  const fs::path configDir = dir / "launcher";
  const fs::path dataDir = dir / "data";
  ConfigManager manager(configDir, dataDir);
  const std::vector<RootCase> cases = {
      {"portable", "apps", "TavrinApps", Base::ConfigDir, "/apps"},
      {"portable", "/opt/tavrin", "TavrinApps", Base::Absolute, "/opt/tavrin"},
      {"portable", "nested/apps", "", Base::ConfigDir, "/nested/apps"},
      {"Portable", "apps", "TavrinApps", Base::DataDir, "/TavrinApps"},
      {"custom", "apps", "/srv/games", Base::Absolute, "/srv/games"},
      {"custom", "apps", "games/here", Base::Relative, "games/here"},
      {"custom", "apps", "", Base::DataDir, "/"},
      {"Custom", "apps", "/srv/games", Base::Absolute, "/srv/games"},
      {"", "apps", "TavrinApps", Base::DataDir, "/TavrinApps"},
      {"appdata", "apps", "Spiele Ä", Base::DataDir, "/Spiele Ä"},
      {"appdata", "apps", "", Base::DataDir, "/"},
  };
  for (const auto& c : cases) {
    // "/opt/tavrin" is absolute on Linux only; on Windows such a row names nothing of its own.
    if (c.base == Base::Absolute && !platform::pathFromUtf8(c.rootTail).is_absolute()) continue;
    LauncherConfig config;
    config.install_mode = c.install_mode;
    config.portable_subdir = c.portable_subdir;
    config.install_subdir = c.install_subdir;
    SCOPED_TRACE(std::string("mode '") + c.install_mode + "', portable '" + c.portable_subdir + "', install '" +
                 c.install_subdir + "'");
    std::string root;
    switch (c.base) {
      case Base::ConfigDir: root = configDir.string() + c.rootTail; break;
      case Base::DataDir: root = dataDir.string() + c.rootTail; break;
      case Base::Absolute:
      case Base::Relative: root = c.rootTail; break;
    }
    // Compared as paths: Windows joins with "\\", and either separator names the same path.
    EXPECT_EQ(manager.getInstallRoot(config), platform::pathFromUtf8(root));
    // Rows whose root ends in '/' (an empty install_subdir) get no second separator. For example,
    // dataDir + "/" becomes dataDir + "/tavrin_trader", the default app_id.
    const std::string appDir = root.back() == '/' ? root + "tavrin_trader" : root + "/tavrin_trader";
    EXPECT_EQ(manager.getAppDirectory(config), platform::pathFromUtf8(appDir));
    EXPECT_EQ(manager.getInstalledMetaPath(config), platform::pathFromUtf8(appDir + "/installed.json"));
  }
}

TEST(InstallLocation, AppIdNamesTheApplicationFolder) {
  TempDir dir;
  ConfigManager manager(dir / "launcher", dir / "data");
  LauncherConfig config;
  config.app_id = "chart_tool";
  // Default portable mode with "apps", so only app_id changes the path.
  EXPECT_EQ(manager.getInstalledMetaPath(config), dir / "launcher" / "apps" / "chart_tool" / "installed.json");
}

TEST(ConfigManagerConstruction, CreatesTheDataFolderChain) {
  TempDir dir;
  LogWatch log;
  // Only the data folder chain is created, parents included; the config folder is left absent.
  ConfigManager manager(dir / "bin", dir / "a" / "b" / "TavrinApp");
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "TavrinApp"));
  EXPECT_FALSE(fs::exists(dir / "bin"));
  EXPECT_EQ(manager.dataDir(), dir / "a" / "b" / "TavrinApp");
  EXPECT_EQ(log.appended(), "");
}

TEST(ConfigManagerConstruction, UncreatableDataFolderIsLoggedAndConstructionCompletes) {
  TempDir dir;
  writeFile(dir / "occupied", "a file, not a folder");
  LogWatch log;
  Logger::instance().setConsoleLevel(LogLevel::Debug);
  ::testing::internal::CaptureStdout();
  // The parent of the data folder is a regular file, so the folder cannot be created.
  ConfigManager manager(dir / "bin", dir / "occupied" / "TavrinApp");
  const std::string out = ::testing::internal::GetCapturedStdout();
  Logger::instance().setConsoleLevel(Logger::consoleLevelFromEnvironment());
  const std::string logged = log.appended();
  EXPECT_NE(logged.find("[ERROR] Failed to create data directory: "), std::string::npos) << logged;
  // The debug lines, then the log's own line once more, as the console shows what the log holds
  // (line ends aside: the log file is in the platform's text mode).
  const auto lf = [](std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
  };
  // Standard output must hold exactly the two debug lines followed by the log's own appended text.
  EXPECT_EQ(lf(out), "[ConfigManager] Config directory: " + (dir / "bin").string() +
                         "\n[ConfigManager] Data directory (APPDATA): " + (dir / "occupied" / "TavrinApp").string() +
                         "\n" + lf(logged));
  EXPECT_EQ(readFile(dir / "occupied"), "a file, not a folder");
}

TEST(ConfigManagerConstruction, DefaultFoldersAreTheExecutablesAndTheUserDataFolder) {
  ConfigManager manager;
  // The default config folder is the executable's folder, and the data folder is TavrinApp under
  // XDG_DATA_HOME, which the test environment sets.
  EXPECT_EQ(manager.configDir(), platform::pathFromUtf8(platform::executablePath()).parent_path());
  EXPECT_EQ(manager.dataDir(), platform::pathFromUtf8(*platform::environmentVariable("XDG_DATA_HOME")) / "TavrinApp");
  EXPECT_TRUE(fs::is_directory(manager.dataDir()));
}

}  // namespace
}  // namespace tavrin::testing
