// installed.json and launcher_config.json damaged on disk: empty, cut short, overwritten with
// NUL bytes (what a crash on some file systems leaves), or holding a value of the wrong type.
// The launcher answers every call, never rewrites the user's configuration, and an update puts
// a whole, recorded build in place.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "faults/fault_support.h"

namespace tavrin::fault_testing {
namespace {

using update_testing::installPreviousBuild;

enum class Damage { Empty, Truncated, NulFilled, WrongType };

struct StoredFileFault {
  const char* file;
  Damage damage;
};

std::string damaged(const std::string& intact, Damage damage, const nlohmann::json& wrongType) {
  switch (damage) {
    case Damage::Empty: return "";
    case Damage::Truncated: return intact.substr(0, intact.size() / 2);
    case Damage::NulFilled: return std::string(intact.size(), '\0');
    case Damage::WrongType: return wrongType.dump(2);
  }
  return intact;
}

const char* damageName(Damage damage) {
  switch (damage) {
    case Damage::Empty: return "empty";
    case Damage::Truncated: return "truncated";
    case Damage::NulFilled: return "nul_filled";
    case Damage::WrongType: return "wrong_type";
  }
  return "?";
}

class StoredFileFaultTest : public ::testing::TestWithParam<StoredFileFault> {};

TEST_P(StoredFileFaultTest, LauncherAnswersAndAnUpdateRestoresAWholeBuild) {
  const StoredFileFault& c = GetParam();
  const bool isConfig = std::string(c.file) == "launcher_config.json";
  LauncherSandbox sandbox;
  installPreviousBuild(sandbox);
  FaultServer server(newBuildZip());

  const fs::path path = isConfig ? sandbox.launcherDir() / c.file : sandbox.appDir() / c.file;
  const nlohmann::json wrongType =
      isConfig ? nlohmann::json{{"app_id", "tavrin_trader"}, {"platform", "linux"}, {"verify_sha256", "yes"}}
               : nlohmann::json{{"version", 1}, {"launch_path", (sandbox.appDir() / "tavrin_trader").string()}};
  const std::string content = damaged(testing::readFile(path), c.damage, wrongType);
  testing::writeFile(path, content);

  // Every call answers. A damaged record means nothing readable is installed; a damaged
  // configuration means the launcher works with its defaults, which here name the same place.
  expectServing(sandbox, server.baseUrl(), isConfig);
  for (const char* method : {"check_app_running", "get_system_info", "fetch_available_versions", "launch_app"}) {
    const auto run = sandbox.call(method, server.baseUrl());
    EXPECT_EQ(run.exit_code, 0) << method << "\n" << run.err;
    EXPECT_TRUE(nlohmann::json::parse(run.out.substr(0, run.out.find('\n')), nullptr, false).is_object()) << run.out;
  }

  // An update starts from the defaults and replaces whatever the directory holds.
  const auto run = sandbox.call("start_update", server.baseUrl());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(installedBuild(sandbox), Outcome::New);
  expectNothingStray(sandbox, false);
  // The user's configuration is theirs: a file the launcher cannot read is left as it was.
  if (isConfig) {
    EXPECT_EQ(testing::readFile(path), content);
  }
  // What the update installed is what the launcher then starts.
  expectServing(sandbox, server.baseUrl(), true);
}

std::vector<StoredFileFault> storedFileFaults() {
  std::vector<StoredFileFault> cases;
  for (const char* file : {"installed.json", "launcher_config.json"})
    for (Damage damage : {Damage::Empty, Damage::Truncated, Damage::NulFilled, Damage::WrongType})
      cases.push_back({file, damage});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Matrix, StoredFileFaultTest, ::testing::ValuesIn(storedFileFaults()), [](const auto& info) {
  std::string file = info.param.file;
  return file.substr(0, file.find('.')) + "_" + damageName(info.param.damage);
});

}  // namespace
}  // namespace tavrin::fault_testing
