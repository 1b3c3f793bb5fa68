#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "config/seen_statements.h"
#include "config_test_support.h"
#include "support/test_support.h"

namespace tavrin::testing {
namespace {

// The newest issue time seen is kept per application and channel across launcher runs (a new
// reader each time), and only ever moves forward.
TEST(SeenStatements, KeepsTheNewestPerApplicationAndChannel) {
  TempDir dir;
  EXPECT_EQ(SeenStatements(dir.path()).newest("app", "stable"), std::nullopt);
  ASSERT_TRUE(SeenStatements(dir.path()).record("app", {"stable", "beta"}, 200));
  ASSERT_TRUE(SeenStatements(dir.path()).record("app", {"stable"}, 100));
  ASSERT_TRUE(SeenStatements(dir.path()).record("other", {"stable"}, 300));
  const SeenStatements seen(dir.path());
  EXPECT_EQ(seen.newest("app", "stable"), 200);
  EXPECT_EQ(seen.newest("app", "beta"), 200);
  EXPECT_EQ(seen.newest("app", "nightly"), std::nullopt);
  EXPECT_EQ(seen.newest("other", "stable"), 300);
  ASSERT_TRUE(seen.record("app", {"stable"}, 250));
  EXPECT_EQ(seen.newest("app", "stable"), 250);
  EXPECT_EQ(seen.newest("app", "beta"), 200);
}

// A damaged file counts as nothing seen, and the next record replaces it with a whole one.
TEST(SeenStatements, ADamagedFileReadsAsNothingSeen) {
  for (const char* damaged : {"", "{", "[1]", R"({"app": 5})", R"({"app": {"stable": "7"}})", R"({"app": {"stable": 1.5}})"}) {
    SCOPED_TRACE(damaged);
    TempDir dir;
    writeFile(dir / "seen_statements.json", damaged);
    const SeenStatements seen(dir.path());
    EXPECT_EQ(seen.newest("app", "stable"), std::nullopt);
    ASSERT_TRUE(seen.record("app", {"stable"}, 9));
    EXPECT_EQ(seen.newest("app", "stable"), 9);
    EXPECT_EQ(nlohmann::json::parse(readFile(dir / "seen_statements.json")), nlohmann::json::parse(R"({"app": {"stable": 9}})"));
  }
}

}  // namespace
}  // namespace tavrin::testing
