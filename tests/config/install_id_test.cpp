// The install's private identity: made once in the data folder and kept, and the rollout number
// derived from it for each application.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "config/install_id.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::testing;

TEST(InstallId, IsMadeOnceAndKeptInTheDataFolder) {
  TempDir dir;
  const auto first = InstallId::loadOrCreate(dir / "data");
  ASSERT_TRUE(first.has_value());
  const std::string stored = readFile(dir / "data" / kInstallIdFileName);
  EXPECT_EQ(stored, first->text() + "\n");
  EXPECT_EQ(first->text().find_first_not_of("0123456789abcdef"), std::string::npos);
  const auto again = InstallId::loadOrCreate(dir / "data");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->text(), first->text());
  EXPECT_EQ(again->rolloutNumber("app"), first->rolloutNumber("app"));
  EXPECT_EQ(readFile(dir / "data" / kInstallIdFileName), stored);

  // Another install's folder gets another id.
  EXPECT_NE(InstallId::loadOrCreate(dir / "other")->text(), first->text());
}

TEST(InstallId, ReplacesWhatIsNoIdAndGivesUpWhereNothingCanBeKept) {
  struct Case {
    const char* name;
    std::string stored;
    bool kept;
  } cases[] = {
      {"an id", "00112233445566778899aabbccddeeff\n", true},
      {"an id without its line feed", "00112233445566778899aabbccddeeff", true},
      {"an id with a CR LF", "00112233445566778899aabbccddeeff\r\n", true},
      {"empty", "", false},
      {"short", "00112233445566778899aabbccddee", false},
      {"upper case", "00112233445566778899AABBCCDDEEFF", false},
      {"not hex", "0011223344556677889gaabbccddeeff", false},
      {"long", "00112233445566778899aabbccddeeff00", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeFile(dir / "data" / kInstallIdFileName, c.stored);
    const auto id = InstallId::loadOrCreate(dir / "data");
    ASSERT_TRUE(id.has_value()) << c.name;
    EXPECT_EQ(id->text() == "00112233445566778899aabbccddeeff", c.kept) << c.name;
    EXPECT_EQ(InstallId::fromText(readFile(dir / "data" / kInstallIdFileName))->text(), id->text()) << c.name;
  }
  // A data "folder" that is a file: no id can be kept, so none is used.
  TempDir dir;
  writeFile(dir / "data", "a file");
  EXPECT_FALSE(InstallId::loadOrCreate(dir / "data").has_value());
}

TEST(InstallId, RolloutNumbersDifferBetweenApplicationsAndSpreadEvenly) {
  // Ids from a seeded generator, so that the spread is checked on the same installs every run.
  std::mt19937_64 generator(39);
  std::vector<InstallId> ids;
  for (int i = 0; i < 20000; ++i) {
    InstallId::Bytes bytes{};
    for (auto& byte : bytes) byte = static_cast<uint8_t>(generator());
    ids.emplace_back(bytes);
  }
  int same = 0;
  std::array<int, 10> deciles{};
  for (const InstallId& id : ids) {
    const auto number = id.rolloutNumber("app");
    ASSERT_TRUE(number.has_value());
    ASSERT_GE(*number, 0);
    ASSERT_LT(*number, InstallId::kRolloutNumbers);
    ++deciles[static_cast<std::size_t>(*number / 1000)];
    if (id.rolloutNumber("other_app") == number) ++same;
  }
  // As for unrelated numbers: about one install in 10,000 has the same number for both.
  EXPECT_LT(same, 10);
  // 2,000 expected per tenth; 1,800 is more than four standard deviations away.
  for (int count : deciles) {
    EXPECT_GT(count, 1800);
    EXPECT_LT(count, 2200);
  }
}
