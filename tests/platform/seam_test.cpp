// The platform seam's promises, checked the same way on Linux and on Windows (under Wine), in
// folders whose names are not ASCII.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/process_spawn.h"
#include "platform/sha256.h"
#include "platform/system_paths.h"
#include "platform/utf8_path.h"
#include "process/process_manager.h"
#include "support/test_support.h"

namespace tavrin {
namespace {
namespace fs = std::filesystem;
using namespace tavrin::testing;
using platform::pathFromUtf8;
using platform::utf8Of;

const std::string kHelper = std::string(TAVRIN_BIN_DIR) + "/tavrin-seam-helper";

class SeamTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(folder_); }
  TempDir dir_;
  const fs::path folder_ = dir_.path() / pathFromUtf8("Jérôme 测试");
};

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(utf8Of(entry.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

// The helper program as built for this platform (".exe" on Windows).
fs::path helperProgram() {
  fs::path program = pathFromUtf8(kHelper);
  if (!fs::exists(program)) program += ".exe";
  return program;
}

TEST_F(SeamTest, AtomicReplaceWritesNonAsciiPathsAndLeavesNoTemporaryFile) {
  const fs::path file = folder_ / pathFromUtf8("réglages.json");
  ASSERT_TRUE(platform::replaceFileAtomically(utf8Of(file), "first"));
  ASSERT_TRUE(platform::replaceFileAtomically(utf8Of(file), "second"));
  EXPECT_EQ(readFile(file), "second");
  EXPECT_EQ(namesIn(folder_), std::vector<std::string>{"réglages.json"});
}

TEST_F(SeamTest, AtomicReplaceWhileAReaderHoldsTheFileKeepsOneWholeVersion) {
  const fs::path file = folder_ / "installed.json";
  ASSERT_TRUE(platform::replaceFileAtomically(utf8Of(file), "old content"));
  std::ifstream reader(file, std::ios::binary);
  ASSERT_TRUE(reader.is_open());
  const auto written = platform::replaceFileAtomically(utf8Of(file), "new content");
  // Linux replaces under the reader; Windows may refuse while the file is open without delete
  // sharing. Either way the file holds one whole version and no temporary file stays behind.
  const std::string now = readFile(file);
  EXPECT_EQ(now, written ? "new content" : "old content") << written.message();
  std::string seen((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, "old content");
  reader.close();
  EXPECT_EQ(namesIn(folder_), std::vector<std::string>{"installed.json"});
  EXPECT_TRUE(platform::replaceFileAtomically(utf8Of(file), "after"));
  EXPECT_EQ(readFile(file), "after");
}

TEST_F(SeamTest, TextModeFormIsThePlatformsLineBreak) {
  const std::string text = platform::toTextMode("{\n  \"a\": 1\n}");
  const std::string expected = std::string(platform::platformTag()) == "win" ? "{\r\n  \"a\": 1\r\n}" : "{\n  \"a\": 1\n}";
  EXPECT_EQ(text, expected);
}

TEST_F(SeamTest, AppendedTextLinesUseTheTextModeLineBreak) {
  const fs::path log = folder_ / "launcher.log";
  for (int run = 0; run < 2; ++run) {
    std::FILE* file = platform::openAppendText(log);
    ASSERT_NE(file, nullptr);
    std::fputs("line\n", file);
    std::fclose(file);
  }
  EXPECT_EQ(readFile(log), platform::toTextMode("line\nline\n"));
}

TEST_F(SeamTest, ExclusiveCreateRefusesAnExistingFile) {
  const fs::path file = folder_ / "build.zip";
  std::FILE* first = platform::createExclusiveBinary(file);
  ASSERT_NE(first, nullptr);
  std::fputs("a\nb", first);
  std::fclose(first);
  EXPECT_EQ(platform::createExclusiveBinary(file), nullptr);
  EXPECT_EQ(readFile(file), "a\nb");  // binary: no line-break translation
}

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    platform::Sha256 sha;
    // Fed in uneven pieces: the digest must not depend on how the data arrives.
    for (std::size_t at = 0; at < c.input.size(); at += 4099)
      ASSERT_TRUE(sha.update(c.input.data() + at, std::min<std::size_t>(4099, c.input.size() - at)));
    auto digest = sha.finish();
    ASSERT_TRUE(digest);
    std::string hex;
    for (uint8_t b : *digest) {
      static const char d[] = "0123456789abcdef";
      hex += d[b >> 4];
      hex += d[b & 15];
    }
    EXPECT_EQ(hex, c.hex) << "input of " << c.input.size() << " bytes";
  }
}

TEST_F(SeamTest, InstallLockHeldByAnotherProcessIsBusyUntilThatProcessDies) {
  const fs::path lockFile = folder_ / "tavrin_trader.lock";
  const fs::path locked = folder_ / "locked";
  ChildProcess holder({utf8Of(helperProgram())},
                      {{"TAVRIN_LOCK", utf8Of(lockFile)}, {"TAVRIN_LOCKED", utf8Of(locked)}, {"TAVRIN_LINGER_MS", "60000"}});
  ASSERT_TRUE(eventually([&] { return fs::exists(locked); })) << "the helper never took the lock";

  platform::FileLock lock;
  EXPECT_FALSE(lock.tryLock(utf8Of(lockFile)));
  EXPECT_TRUE(lock.busy()) << lock.error();

  holder.stop();  // killed, not unlocked: the system must drop the lock with the process
  EXPECT_TRUE(eventually([&] { return lock.tryLock(utf8Of(lockFile)); })) << lock.error();
  EXPECT_TRUE(lock.held());
  platform::FileLock second;
  EXPECT_FALSE(second.tryLock(utf8Of(lockFile)));
  EXPECT_TRUE(second.busy());
}

TEST_F(SeamTest, LaunchPassesTheEnvironmentAndTheProgramsFolder) {
  const fs::path appDir = folder_ / "app";
  fs::create_directories(appDir);
  const fs::path program = appDir / pathFromUtf8("tavrin_trader" + helperProgram().extension().string());
  fs::copy_file(helperProgram(), program);
  const fs::path report = folder_ / "report.json";
  setEnv("TAVRIN_REPORT", utf8Of(report));
  setEnv("TAVRIN_INHERITED", "hérité 继承");
  ProcessManager manager;
  const auto launched = manager.launch(program, {{"LAUNCHED_BY_LAUNCHER", "1"}, {"BOT_API_BASE_URL", "http://127.0.0.1:9"}});
  unsetEnv("TAVRIN_REPORT");
  unsetEnv("TAVRIN_INHERITED");
  ASSERT_TRUE(launched.success) << launched.message;
  ASSERT_TRUE(eventually([&] { return fs::exists(report) && !readFile(report).empty(); }));
  const auto seen = nlohmann::json::parse(readFile(report));
  EXPECT_EQ(seen["LAUNCHED_BY_LAUNCHER"], "1");
  EXPECT_EQ(seen["BOT_API_BASE_URL"], "http://127.0.0.1:9");
  EXPECT_EQ(seen["TAVRIN_INHERITED"], "hérité 继承");
  EXPECT_EQ(fs::weakly_canonical(pathFromUtf8(seen["cwd"].get<std::string>())), fs::weakly_canonical(appDir));
}

TEST_F(SeamTest, ProcessIsFoundByItsImageNameInAnyLetterCase) {
  const fs::path program = folder_ / pathFromUtf8("Tavrin_Case" + helperProgram().extension().string());
  fs::copy_file(helperProgram(), program);
  ChildProcess child({utf8Of(program)}, {{"TAVRIN_LINGER_MS", "60000"}});
  ProcessManager manager;
  std::string upper = utf8Of(program.filename());
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
  EXPECT_TRUE(eventually([&] { return manager.findProcessId(upper) != 0; })) << upper;
  child.stop();
  EXPECT_TRUE(eventually([&] { return manager.findProcessId(upper) == 0; }));
}

TEST(SystemPaths, ExecutablePathNamesThisProgram) {
  const fs::path self = pathFromUtf8(platform::executablePath());
  ASSERT_FALSE(self.empty());
  EXPECT_TRUE(fs::exists(self));
  EXPECT_EQ(self.stem().string(), "tests_platform");
}

}  // namespace
}  // namespace tavrin
