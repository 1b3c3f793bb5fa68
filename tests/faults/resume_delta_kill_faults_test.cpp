// The launcher killed with SIGKILL at each step of an update that fetches only what changed,
// and of one that goes on with a download an earlier run left: the next start finds one whole
// build, and the update after it finishes the job.
#include <gtest/gtest.h>

#include "faults/fault_support.h"

namespace tavrin::fault_testing {
namespace {

using update_testing::directory;
using update_testing::exe;
using update_testing::file;
using update_testing::program;
using update_testing::UpdateService;
using update_testing::ZipEntry;
using update_testing::zipBytes;

std::vector<ZipEntry> build(const std::string& version) {
  std::vector<ZipEntry> entries = {directory("app/"), program(exe("app/tavrin_trader")),
                                   file("app/VERSION", version + "\n")};
  for (int i = 0; i < 8; ++i) entries.push_back(file("app/data/part" + std::to_string(i) + ".bin", randomBytes(256 * 1024, i)));
  entries.push_back(file("app/data/large.bin", randomBytes(2 << 20, 50)));
  return entries;
}

// Exactly one of the two builds is installed, recorded as such; answers which (1 or 2).
int wholeBuild(LauncherSandbox& sandbox, const std::string& baseUrl) {
  const auto run = sandbox.call("check_app_installed", baseUrl);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const auto reply = nlohmann::json::parse(run.out.substr(0, run.out.find('\n')), nullptr, false);
  EXPECT_TRUE(reply.is_object() && reply.value("installed", false)) << run.out;
  const auto tree = update_testing::installedFiles(sandbox);
  if (tree == update_testing::filesOf(build("1.0.0"))) {
    EXPECT_EQ(reply.value("version", ""), "1.0.0");
    return 1;
  }
  if (tree == update_testing::filesOf(build("2.0.0"))) {
    EXPECT_EQ(reply.value("version", ""), "2.0.0");
    return 2;
  }
  ADD_FAILURE() << "neither build is installed whole";
  return 0;
}

void updateSettles(LauncherSandbox& sandbox, const std::string& baseUrl) {
  const auto run = sandbox.call("start_update", baseUrl);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(wholeBuild(sandbox, baseUrl), 2) << run.err;
  expectNothingStray(sandbox, false);
}

// ---- An update that fetches only what changed ------------------------------------------------

const char* const kDeltaSteps[] = {
    "install.delta", "install.ranges", "install.assembled", "install.swap",
    "install.move",  "install.moved",  "install.record",    "update.result",
};

class DeltaKillFaultTest : public ::testing::TestWithParam<const char*> {};

TEST_P(DeltaKillFaultTest, NextStartFindsOneWholeBuild) {
  testing::TempDir root;
  UpdateService service(root.path());
  LauncherSandbox sandbox;
  service.publish("1.0.0", "build.zip", zipBytes(build("1.0.0")));
  ASSERT_EQ(sandbox.call("start_update", service.baseUrl()).exit_code, 0);
  ASSERT_EQ(wholeBuild(sandbox, service.baseUrl()), 1);
  service.publish("2.0.0", "build.zip", zipBytes(build("2.0.0")));

  std::string log;
  ASSERT_TRUE(killAtLogEvent(sandbox.cliCommand("start_update"), sandbox.environment(service.baseUrl()), sandbox.logFile(),
                             GetParam(), &log))
      << "the step never came:\n" << log;
  EXPECT_NE(wholeBuild(sandbox, service.baseUrl()), 0);
  expectNothingStray(sandbox, true);
  updateSettles(sandbox, service.baseUrl());
}

INSTANTIATE_TEST_SUITE_P(AtEachStep, DeltaKillFaultTest, ::testing::ValuesIn(kDeltaSteps), eventStepName);

// ---- An update that goes on with a download an earlier run left ------------------------------

const char* const kResumeSteps[] = {
    "install.resume",   "install.ranges", "install.downloaded", "install.verified",
    "install.unpacked", "install.swap",   "install.record",     "update.result",
};

class ResumeKillFaultTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ResumeKillFaultTest, NextStartFindsOneWholeBuild) {
  testing::TempDir root;
  const std::string port = std::to_string(testing::freeTcpPort());
  LauncherSandbox sandbox;
  // The first build is installed whole; of the second, a third is downloaded when the launcher
  // is killed (the service sends it slowly).
  {
    UpdateService service(root.path(), {"--port", port});
    service.publish("1.0.0", "build.zip", zipBytes(build("1.0.0")));
    ASSERT_EQ(sandbox.call("start_update", service.baseUrl()).exit_code, 0);
  }
  const std::string second = zipBytes(build("2.0.0"));
  // What the stopped run keeps is the files it unpacked (the archive never reaches the disk).
  const fs::path staging = sandbox.installRoot() / "tavrin_trader.tmp_unpack";
  {
    UpdateService slow(root.path(), {"--port", port, "--throttle-bytes-per-second", "1000000"});
    slow.publish("2.0.0", "build.zip", second);
    // No manifest of the installed build: the whole build is fetched, and can be resumed.
    fs::remove(sandbox.appDir() / "installed_manifest.json");
    testing::ChildProcess launcher(sandbox.cliCommand("start_update"), sandbox.environment(slow.baseUrl()));
    ASSERT_TRUE(testing::eventually([&] { return update_testing::unpackedBytes(staging) > second.size() / 3; }, std::chrono::seconds(60)));
    launcher.kill();
  }
  UpdateService service(root.path(), {"--port", port});
  std::string log;
  ASSERT_TRUE(killAtLogEvent(sandbox.cliCommand("start_update"), sandbox.environment(service.baseUrl()), sandbox.logFile(),
                             GetParam(), &log))
      << "the step never came:\n" << log;
  EXPECT_NE(wholeBuild(sandbox, service.baseUrl()), 0);
  expectNothingStray(sandbox, true);
  updateSettles(sandbox, service.baseUrl());
}

INSTANTIATE_TEST_SUITE_P(AtEachStep, ResumeKillFaultTest, ::testing::ValuesIn(kResumeSteps), eventStepName);

}  // namespace
}  // namespace tavrin::fault_testing
