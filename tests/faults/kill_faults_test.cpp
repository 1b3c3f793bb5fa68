// The launcher killed with SIGKILL at each step of the install, the moment the step's trace
// line appears, and then started again. The next start must find one whole build, recorded and
// launchable, and the update after it must finish the job.
#include <gtest/gtest.h>

#include "faults/fault_support.h"

namespace tavrin::fault_testing {
namespace {

using update_testing::installPreviousBuild;

// The install pipeline's trace lines, in the order a successful update prints them.
const char* const kStepBoundaries[] = {
    "[UpdateManager::downloadAndInstall] Config reloaded",
    "[UpdateManager::downloadAndInstall] Installing to:",
    "Starting download...",
    "Download result:",
    "Download completed successfully",
    "Checksum OK",
    "Archive extracted successfully",
    "Applying update to:",
    "Moving:",
    "Moved ",
    "Final executable path:",
    "Saving meta:",
    "Meta file written successfully",
    "Progress callback: 95%",
    "Update result:",
};

class KillFaultTest : public ::testing::TestWithParam<const char*> {};

TEST_P(KillFaultTest, NextStartFindsOneWholeBuild) {
  const std::string marker = GetParam();
  LauncherSandbox sandbox;
  installPreviousBuild(sandbox);
  FaultServer server(newBuildZip());
  const auto outsideBefore = sandbox.outsideInstallRoot();

  std::string trace;
  const bool killed =
      killAtTraceLine(sandbox.cliCommand("start_update"), sandbox.environment(server.baseUrl()), marker, &trace);
  ASSERT_TRUE(killed) << "the step never came:\n" << trace;

  // Started again: any call settles what the killed run left before it answers.
  expectServing(sandbox, server.baseUrl(), true);
  const Outcome got = installedBuild(sandbox);
  RecordProperty("outcome", outcomeName(got));
  EXPECT_EQ(sandbox.outsideInstallRoot(), outsideBefore) << "written outside the install root";
  expectNothingStray(sandbox, true);
  expectNextRunSettles(sandbox, server);
}

INSTANTIATE_TEST_SUITE_P(AtEachStep, KillFaultTest, ::testing::ValuesIn(kStepBoundaries), traceStepName);

}  // namespace
}  // namespace tavrin::fault_testing
