// The one version order that the launcher's downgrade rule and the update service's choice of
// the newest build share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update/protocol/version_order.h"

namespace tavrin {
namespace {

int signOf(int value) { return (value > 0) - (value < 0); }

TEST(VersionOrder, OrderedPairsAndEqualVersions) {
  // Each pair: the first is older than the second.
  const std::vector<std::pair<const char*, const char*>> older = {
      {"1.0.0-rc1", "1.0.0"},      {"1.0.0", "1.0.1"},          {"1.0.0-rc1", "1.0.1"},
      {"1.9", "1.10"},             {"1.10", "1.10a"},           {"1.10a", "1.10b"},
      {"1.10a", "1.11"},           {"1.9", "1.10a"},            {"2.0.0", "10.0"},
      {"1.0.0-alpha", "1.0.0-beta"}, {"1.0.0-beta", "1.0.0-beta.2"}, {"1.0.0-beta.2", "1.0.0-beta.10"},
      {"1.0.0-beta.10", "1.0.0-rc1"}, {"1.0.0-rc1", "1.0.0-rc2"}, {"1.0.0-rc2", "1.0.0-rc10"},
      {"1.0.0-1", "1.0.0-alpha"},  {"1.0-rc1", "1.0.0"},        {"1.0.0", "1.0.0.1-rc1"},
      {"0.0.10", "0.1"},           {"1.2.3", "1.2.3a-rc1"},     {"99999999999999999999.0", "100000000000000000000"},
      {"1.0.0-", "1.0.0-0"},
  };
  for (const auto& [a, b] : older) {
    EXPECT_LT(compareVersions(a, b), 0) << a << " < " << b;
    EXPECT_GT(compareVersions(b, a), 0) << b << " > " << a;
  }
  const std::vector<std::pair<const char*, const char*>> same = {
      {"1.0", "1.0.0"}, {"1.0.01", "1.0.1"}, {"1.0.0-rc1", "1.0-rc1"}, {"1.0.0-beta.2", "1.0.0-beta2"},
      {"1.0.0+build.7", "1.0.0"}, {"1.0.0-rc1+linux", "1.0.0-rc1"}, {"007", "7.0"},
  };
  for (const auto& [a, b] : same) {
    EXPECT_EQ(compareVersions(a, b), 0) << a << " == " << b;
    EXPECT_EQ(compareVersions(b, a), 0) << b << " == " << a;
  }
  // Sorting a shuffled list by the order gives the list in order.
  const std::vector<std::string> sorted = {"0.9", "1.0.0-alpha", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-rc1",
                                           "1.0.0", "1.0.1", "1.9", "1.10", "1.10a", "2.0.0-rc1", "2.0.0"};
  for (std::size_t i = 0; i < sorted.size(); ++i)
    for (std::size_t j = 0; j < sorted.size(); ++j)
      EXPECT_EQ(signOf(compareVersions(sorted[i], sorted[j])), (i > j) - (i < j)) << sorted[i] << " vs " << sorted[j];
}

}  // namespace
}  // namespace tavrin
