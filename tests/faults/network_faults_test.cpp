// An update service that misbehaves on one endpoint at a time, driven through the headless
// companion exactly as the page drives an update. Whatever the service does, the previous
// build keeps working (or the new one is whole), and the launcher keeps answering.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "faults/fault_support.h"

namespace tavrin::fault_testing {
namespace {

using update_testing::installPreviousBuild;

struct NetworkFault {
  Endpoint where;
  Misbehaviour how;
  bool checksumStated;
  Outcome expected;
};

std::vector<NetworkFault> networkFaults() {
  const Misbehaviour all[] = {Misbehaviour::DropAtStart,  Misbehaviour::DropAtHalf,    Misbehaviour::DropOneShort,
                              Misbehaviour::LengthTooHigh, Misbehaviour::LengthTooLow,  Misbehaviour::LengthMissing,
                              Misbehaviour::LengthMissingCut, Misbehaviour::Status404, Misbehaviour::Status500,
                              Misbehaviour::Status503,     Misbehaviour::RedirectLoop};
  std::vector<NetworkFault> cases;
  for (Endpoint where : {Endpoint::Check, Endpoint::Versions, Endpoint::Download}) {
    for (Misbehaviour how : all) {
      // A reply without a length but complete is a sound reply; everything else must fail.
      cases.push_back({where, how, true, how == Misbehaviour::LengthMissing ? Outcome::New : Outcome::Previous});
    }
  }
  // Without a stated checksum, a build cut short by a wrong or missing length reaches the
  // extraction: it may fail there or, when only the archive's index is missing, unpack whole.
  // A connection that drops is a transfer error either way.
  cases.push_back({Endpoint::Download, Misbehaviour::LengthTooLow, false, Outcome::Either});
  cases.push_back({Endpoint::Download, Misbehaviour::LengthMissingCut, false, Outcome::Either});
  cases.push_back({Endpoint::Download, Misbehaviour::DropAtHalf, false, Outcome::Previous});
  cases.push_back({Endpoint::Download, Misbehaviour::DropOneShort, false, Outcome::Previous});
  return cases;
}

class NetworkFaultTest : public ::testing::TestWithParam<NetworkFault> {};

TEST_P(NetworkFaultTest, OneWholeBuildAndTheLauncherKeepsServing) {
  const NetworkFault& c = GetParam();
  LauncherSandbox sandbox;
  installPreviousBuild(sandbox);
  FaultServer server(newBuildZip(), c.checksumStated);
  server.misbehave(c.where, c.how);
  const auto outsideBefore = sandbox.outsideInstallRoot();

  if (c.where == Endpoint::Versions) {
    const auto run = sandbox.call("fetch_available_versions", server.baseUrl());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto reply = nlohmann::json::parse(run.out.substr(0, run.out.find('\n')));
    EXPECT_EQ(reply.value("success", false), c.expected == Outcome::New) << reply.dump();
    if (c.expected == Outcome::New) {
      EXPECT_EQ(reply["versions"]["stable"]["version"], "2.0.0");
    }
    // The versions query installs nothing.
    EXPECT_EQ(installedBuild(sandbox), Outcome::Previous);
  } else {
    const auto run = sandbox.call("start_update", server.baseUrl());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')), R"({"started":true})");
    const Outcome got = installedBuild(sandbox);
    expectOutcome(c.expected, got);
    if (got == Outcome::Previous) {
      const char* report = c.where == Endpoint::Check ? "[update.check_failed]" : "[update.failed]";
      EXPECT_NE(sandbox.log().find(report), std::string::npos) << "a failure not logged:\n" << sandbox.log();
    }
    // The fault was really met where it was meant to be.
    if (c.where == Endpoint::Download) {
      EXPECT_GE(server.downloadRequests(), 1);
    } else if (c.expected == Outcome::Previous) {
      EXPECT_EQ(server.downloadRequests(), 0);
    }
  }
  EXPECT_EQ(sandbox.outsideInstallRoot(), outsideBefore) << "written outside the install root";
  expectNothingStray(sandbox, true);
  expectServing(sandbox, server.baseUrl(), true);
  expectNextRunSettles(sandbox, server);
}

INSTANTIATE_TEST_SUITE_P(Matrix, NetworkFaultTest, ::testing::ValuesIn(networkFaults()), [](const auto& info) {
  return std::string(endpointName(info.param.where)) + "_" + misbehaviourName(info.param.how) +
         (info.param.checksumStated ? "" : "_no_checksum");
});

}  // namespace
}  // namespace tavrin::fault_testing
