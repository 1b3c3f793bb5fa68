// The launcher killed with SIGKILL at each step of the install, the moment the step's named
// event reaches the log, and then started again. The next start must find one whole build, recorded and
// launchable, and the update after it must finish the job.
#include <gtest/gtest.h>

#include "faults/fault_support.h"

namespace tavrin::fault_testing {
namespace {

using update_testing::installPreviousBuild;

// The install's named steps, in the order a successful update of a build without a manifest
// logs them.
const char* const kStepBoundaries[] = {
    "install.config",     "install.begin",      "install.download", "download.ended", "install.downloaded",
    "install.verified",   "install.unpacked",   "install.swap",     "install.move",   "install.moved",
    "install.executable", "install.record",     "install.recorded", "update.result",
};

class KillFaultTest : public ::testing::TestWithParam<const char*> {};

TEST_P(KillFaultTest, NextStartFindsOneWholeBuild) {
  const std::string marker = GetParam();
  LauncherSandbox sandbox;
  installPreviousBuild(sandbox);
  FaultServer server(newBuildZip());
  const auto outsideBefore = sandbox.outsideInstallRoot();

  std::string log;
  const bool killed = killAtLogEvent(sandbox.cliCommand("start_update"), sandbox.environment(server.baseUrl()),
                                     sandbox.logFile(), marker, &log);
  ASSERT_TRUE(killed) << "the step never came:\n" << log;

  // Started again: any call settles what the killed run left before it answers.
  expectServing(sandbox, server.baseUrl(), true);
  const Outcome got = installedBuild(sandbox);
  RecordProperty("outcome", outcomeName(got));
  EXPECT_EQ(sandbox.outsideInstallRoot(), outsideBefore) << "written outside the install root";
  expectNothingStray(sandbox, true);
  expectNextRunSettles(sandbox, server);
}

INSTANTIATE_TEST_SUITE_P(AtEachStep, KillFaultTest, ::testing::ValuesIn(kStepBoundaries), eventStepName);

// Killed while its journal is being written, a run leaves the journal's unfinished copy beside
// the installation (the kill can fall there, but rarely does at a named step): the next start
// removes it, and finds the previous build as it was.
TEST(KillFault, AJournalCutShortWhileWrittenIsRemovedAtTheNextStart) {
  LauncherSandbox sandbox;
  installPreviousBuild(sandbox);
  FaultServer server(newBuildZip());
  const auto outsideBefore = sandbox.outsideInstallRoot();
  testing::writeFile(sandbox.installRoot() / "tavrin_trader.install-journal.tmp-k1ll3d", R"({"state":"replac)");
  expectServing(sandbox, server.baseUrl(), true);
  EXPECT_EQ(installedBuild(sandbox), Outcome::Previous);
  EXPECT_EQ(sandbox.outsideInstallRoot(), outsideBefore);
  expectNothingStray(sandbox, false);
  expectNextRunSettles(sandbox, server);
}

}  // namespace
}  // namespace tavrin::fault_testing
