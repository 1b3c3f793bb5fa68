// The disk fills up while a build is downloaded, and while it is unpacked. The failed update
// must leave the previous build working and must not keep the disk full: the next update,
// on the same small disk, has to fit.
#include <gtest/gtest.h>

#include "faults/fault_support.h"

namespace tavrin::fault_testing {
namespace {

using update_testing::installPreviousBuild;

constexpr uint64_t kDiskBytes = 4u << 20;

struct DiskFault {
  const char* label;
  std::string (*build)();
  const char* failure;  // the trace line that shows where it failed
};

// A build larger than the disk, that cannot be compressed: the download runs out of space.
std::string buildLargerThanTheDisk() { return buildZipWithPayload(randomBytes(2 * kDiskBytes)); }
// A small archive that expands beyond the disk: the extraction runs out of space. Not zeros,
// which may be stored as a sparse file that takes no space.
std::string buildExpandingBeyondTheDisk() { return buildZipWithPayload(std::string(3 * kDiskBytes, 'x')); }

class DiskFaultTest : public ::testing::TestWithParam<DiskFault> {};

TEST_P(DiskFaultTest, PreviousBuildKeptAndTheNextUpdateFits) {
  const DiskFault& c = GetParam();
  LauncherSandbox sandbox;
  CappedDisk disk(sandbox.installRoot(), kDiskBytes);
  installPreviousBuild(sandbox);
  FaultServer server(c.build());

  std::vector<std::string> argv = disk.prefix();
  const auto cli = sandbox.cliCommand("start_update");
  argv.insert(argv.end(), cli.begin(), cli.end());
  const auto run = testing::runProcess(argv, sandbox.environment(server.baseUrl()));
  ASSERT_EQ(run.exit_code, 0) << (disk.isTmpfs() ? "tmpfs" : "file-size limit") << "\n" << run.err;
  EXPECT_NE(run.err.find(c.failure), std::string::npos) << run.err;
  EXPECT_NE(sandbox.log().find("[update.failed]"), std::string::npos) << sandbox.log();

  EXPECT_EQ(installedBuild(sandbox), Outcome::Previous);
  expectNothingStray(sandbox, true);
  expectServing(sandbox, server.baseUrl(), true);
  server.setBuild(newBuildZip());
  expectNextRunSettles(sandbox, server, disk.prefix());
}

INSTANTIATE_TEST_SUITE_P(Matrix, DiskFaultTest,
                         ::testing::Values(DiskFault{"during_download", buildLargerThanTheDisk, "Failed to download update"},
                                           DiskFault{"during_extraction", buildExpandingBeyondTheDisk,
                                                     "Failed to extract archive"}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tavrin::fault_testing
