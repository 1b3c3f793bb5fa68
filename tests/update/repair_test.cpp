// Checking the installed files and repairing them, through the headless companion against the
// reference service: damage is found by content, and a repair fetches no more than the
// damaged entries' bytes of the build.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "platform/file_stamp.h"
#include "update/protocol/build_manifest.h"
#include "update/install/installed_manifest.h"
#include "update/update_fixtures.h"

namespace tavrin::update_testing {
namespace {

using testing::readFile;
using testing::writeFile;

// A program and a dozen incompressible data files, so that each entry's range is about its size.
std::vector<ZipEntry> buildEntries(const std::string& edition = "first") {
  std::vector<ZipEntry> entries = {directory("app/"), program(exe("app/tavrin_trader")), directory("app/data/")};
  for (int i = 0; i < 12; ++i)
    entries.push_back(file("app/data/part" + std::to_string(i) + ".bin", noise(64 * 1024, static_cast<unsigned>(i))));
  entries.push_back(file("app/README.txt", "the " + edition + " build\n"));
  return entries;
}

// The details of the page call `function(...)` among the companion's scripts; null when absent.
nlohmann::json pageCall(const std::string& out, const std::string& function) {
  const std::string call = "{ " + function + "(";
  const auto at = out.rfind(call);
  if (at == std::string::npos) return nullptr;
  const auto start = at + call.size();
  const auto end = out.find("); }", start);
  return nlohmann::json::parse(out.substr(start, end - start));
}

nlohmann::json run(LauncherSandbox& sandbox, const std::string& baseUrl, const std::string& method,
                   const std::string& function) {
  const auto result = sandbox.call(method, baseUrl);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(nlohmann::json::parse(result.out.substr(0, result.out.find('\n'))), (nlohmann::json{{"started", true}}));
  const auto details = pageCall(result.out, function);
  EXPECT_FALSE(details.is_null()) << result.out << result.err;
  return details;
}

nlohmann::json verify(LauncherSandbox& sandbox, const std::string& baseUrl) {
  return run(sandbox, baseUrl, "verify_installation", "onVerifyComplete");
}
nlohmann::json repair(LauncherSandbox& sandbox, const std::string& baseUrl) {
  return run(sandbox, baseUrl, "repair_installation", "onRepairComplete");
}

// Each file's digest by name: a difference reads as names, not as kilobytes of noise.
std::map<std::string, std::string> digests(const std::map<std::string, std::string>& files) {
  std::map<std::string, std::string> out;
  for (const auto& [name, content] : files) out[name] = sha256Hex(content);
  return out;
}

std::set<std::string> names(const nlohmann::json& list) { return list.get<std::set<std::string>>(); }

class Repair : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!serviceAvailable()) GTEST_SKIP() << "tavrin-update-service was not built";
  }
};

const std::string kChanged = "app/data/part2.bin";
const std::string kMissing = "app/data/part5.bin";
const std::string kTruncated = "app/data/part9.bin";

// One file rewritten with other bytes of the same length (its time set back, so no stamp tells),
// one deleted, one cut short, and two things the build does not hold.
void damage(const LauncherSandbox& sandbox) {
  const fs::path app = sandbox.appDir();
  const auto installedTime = fs::last_write_time(app / kChanged);
  writeFile(app / kChanged, noise(64 * 1024, 999));
  fs::last_write_time(app / kChanged, installedTime);
  fs::remove(app / kMissing);
  fs::resize_file(app / kTruncated, 1000);
  writeFile(app / "app/data/extra.bin", "not from the build");
  writeFile(app / "app/saves/slot1.sav", "a folder of its own");
}

TEST_F(Repair, FindsChangedMissingAndTruncatedFilesAndFetchesOnlyTheirRanges) {
  testing::TempDir root;
  UpdateService service(root.path());
  LauncherSandbox sandbox;
  const auto entries = buildEntries();
  service.publish("1.0.0", "build.zip", zipBytes(entries));
  update(sandbox, service.baseUrl());

  const auto intact = verify(sandbox, service.baseUrl());
  EXPECT_EQ(intact["success"], true) << intact;
  EXPECT_EQ(intact["intact"], true) << intact;
  EXPECT_EQ(intact["files"], 14);

  damage(sandbox);
  const auto found = verify(sandbox, service.baseUrl());
  ASSERT_EQ(found["success"], true) << found;
  EXPECT_EQ(found["intact"], false);
  EXPECT_EQ(found["version"], "1.0.0");
  EXPECT_EQ(names(found["missing"]), (std::set<std::string>{kMissing}));
  EXPECT_EQ(names(found["changed"]), (std::set<std::string>{kChanged, kTruncated}));
  EXPECT_EQ(names(found["extra"]), (std::set<std::string>{"app/data/extra.bin", "app/saves/"}));

  // The most a repair may fetch: the three entries' ranges of the build.
  const auto installed = InstalledManifest::load(sandbox.appDir());
  ASSERT_TRUE(installed);
  long long ranges = 0;
  for (const auto& entry : installed->manifest.entries)
    if (entry.path == kChanged || entry.path == kMissing || entry.path == kTruncated) ranges += entry.length;

  const auto repaired = repair(sandbox, service.baseUrl());
  ASSERT_EQ(repaired["success"], true) << repaired << sandbox.log();
  EXPECT_EQ(repaired["repaired"], true);
  EXPECT_EQ(repaired["updated"], false);
  EXPECT_EQ(repaired["version"], "1.0.0");
  EXPECT_EQ(repaired["restored"], 3);
  EXPECT_EQ(repaired["removed"], 2);
  EXPECT_EQ(digests(installedFiles(sandbox)), digests(filesOf(entries)));
  const auto [fetched, bytes] = deltaLine(sandbox.log());
  EXPECT_EQ(fetched, 3) << sandbox.log();
  EXPECT_GT(bytes, 0);
  EXPECT_LE(bytes, ranges);

  const auto after = verify(sandbox, service.baseUrl());
  EXPECT_EQ(after["intact"], true) << after;
  EXPECT_TRUE(after["missing"].empty() && after["changed"].empty() && after["extra"].empty()) << after;

  // Nothing wrong: nothing is fetched or installed.
  const auto nothing = repair(sandbox, service.baseUrl());
  EXPECT_EQ(nothing["success"], true) << nothing;
  EXPECT_EQ(nothing["repaired"], false);
  EXPECT_NE(nothing["message"].get<std::string>().find("All 14 files are intact"), std::string::npos) << nothing;
}

// A large file in chunks that was damaged is repaired from the chunks it still holds, each hashed
// as it is read: only the chunk the damage fell in is fetched.
TEST_F(Repair, ADamagedLargeFileIsRepairedByFetchingOnlyItsDamagedChunk) {
  if (!publisherAvailable()) GTEST_SKIP() << "tavrin-publish was not built";
  testing::TempDir root;
  UpdateService service(root.path());
  LauncherSandbox sandbox;
  const std::string kLarge = "app/data/large.bin";
  auto entries = buildEntries();
  entries.push_back(file(kLarge, noise(4 << 20, 50)));
  publishWithTool(root.path(), "1.0.0", entries, 1 << 20);
  update(sandbox, service.baseUrl());

  std::string damaged = readFile(sandbox.appDir() / kLarge);
  damaged[damaged.size() / 2] ^= 1;
  writeFile(sandbox.appDir() / kLarge, damaged);
  EXPECT_EQ(names(verify(sandbox, service.baseUrl())["changed"]), (std::set<std::string>{kLarge}));

  const auto repaired = repair(sandbox, service.baseUrl());
  ASSERT_EQ(repaired["success"], true) << repaired << sandbox.log();
  EXPECT_EQ(repaired["restored"], 1);
  EXPECT_EQ(digests(installedFiles(sandbox)), digests(filesOf(entries)));
  const auto [fetched, bytes] = deltaLine(sandbox.log());
  EXPECT_EQ(fetched, 1) << sandbox.log();
  EXPECT_GT(bytes, 0);
  EXPECT_LE(bytes, ContentChunker::kMaxChunk) << sandbox.log();
}

// Bytes that change under an unchanged stamp (a failing disk, a tool that restores times and
// more) cannot be seen by an update. A verify that found the file makes the next update fetch it
// rather than carry it into the new build.
TEST_F(Repair, AFileFoundDamagedIsFetchedByTheNextUpdate) {
  testing::TempDir root;
  UpdateService service(root.path());
  LauncherSandbox sandbox;
  service.publish("1.0.0", "build.zip", zipBytes(buildEntries()));
  update(sandbox, service.baseUrl());
  const fs::path app = sandbox.appDir();
  writeFile(app / kChanged, noise(64 * 1024, 999));
  auto installed = InstalledManifest::load(app);
  ASSERT_TRUE(installed);
  VerifiedStamps stamps = installed->stamps;
  stamps[kChanged] = platform::stampOf(app / kChanged).value();
  ASSERT_TRUE(installed->keepProven(app, stamps));

  const auto found = verify(sandbox, service.baseUrl());
  EXPECT_EQ(names(found["changed"]), (std::set<std::string>{kChanged})) << found;

  const auto second = buildEntries("second");
  service.publish("2.0.0", "build.zip", zipBytes(second));
  update(sandbox, service.baseUrl());
  EXPECT_EQ(digests(installedFiles(sandbox)), digests(filesOf(second)));
  EXPECT_EQ(deltaLine(sandbox.log()).first, 2) << "the damaged file and the changed one\n" << sandbox.log();
}

TEST_F(Repair, WhenTheChannelMovedOnTheRepairIsTheUpdate) {
  testing::TempDir root;
  UpdateService service(root.path());
  LauncherSandbox sandbox;
  service.publish("1.0.0", "build.zip", zipBytes(buildEntries()));
  update(sandbox, service.baseUrl());
  damage(sandbox);
  const auto second = buildEntries("second");
  service.publish("2.0.0", "build.zip", zipBytes(second));

  const auto repaired = repair(sandbox, service.baseUrl());
  ASSERT_EQ(repaired["success"], true) << repaired << sandbox.log();
  EXPECT_EQ(repaired["updated"], true);
  EXPECT_EQ(repaired["version"], "2.0.0");
  EXPECT_NE(repaired["message"].get<std::string>().find("Version 2.0.0 was installed"), std::string::npos) << repaired;
  EXPECT_EQ(digests(installedFiles(sandbox)), digests(filesOf(second)));
  EXPECT_EQ(deltaLine(sandbox.log()).first, 4) << "three damaged files and the changed one\n" << sandbox.log();
}

// Repairs that cannot or must not install: each says why, and the installation stays.
TEST_F(Repair, RefusalsLeaveTheInstallationAsItIs) {
  struct Case {
    const char* name;
    bool offline;
    const char* reason;
    const char* said;
  } cases[] = {
      {"the channel now offers an older version", false, "downgrade", "older version (0.9.0)"},
      {"the service cannot be reached", true, "offline", "could not be reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    UpdateService service(root.path());
    LauncherSandbox sandbox;
    service.publish("0.9.0", "build.zip", zipBytes(buildEntries("old")));
    service.publish("1.0.0", "build.zip", zipBytes(buildEntries()));
    update(sandbox, service.baseUrl());
    damage(sandbox);
    fs::remove_all(service.root() / "tavrin_trader/linux/stable/1.0.0");
    const auto before = digests(installedFiles(sandbox));
    // Nothing listens on the discard port.
    const auto refused = repair(sandbox, c.offline ? "http://127.0.0.1:9" : service.baseUrl());
    EXPECT_EQ(refused["success"], false) << refused;
    EXPECT_EQ(refused["reason"], c.reason) << refused;
    EXPECT_NE(refused["message"].get<std::string>().find(c.said), std::string::npos) << refused;
    EXPECT_EQ(digests(installedFiles(sandbox)), before);
  }
}

}  // namespace
}  // namespace tavrin::update_testing
