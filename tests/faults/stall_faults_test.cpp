// A service that goes silent: in the TLS handshake, after the headers, in the middle of the
// body. The launcher's limits are 30 seconds, so these run the update worker's steps in this
// process with an HttpClient whose limits are two seconds.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "config/config_manager.h"
#include "faults/fault_support.h"
#include "net/http_client.h"
#include "update/update_manager.h"

namespace tavrin::fault_testing {
namespace {

using update_testing::installPreviousBuild;

struct StallFault {
  Endpoint where;
  Misbehaviour how;
};

class StallFaultTest : public ::testing::TestWithParam<StallFault> {
 protected:
  StallFaultTest()
      : http_(HttpClientOptions{.timeout_seconds = 2,
                                .connect_timeout_seconds = 2,
                                .stall_limit = std::chrono::seconds(2)}),
        config_(sandbox_.launcherDir(), sandbox_.dataDir() / "TavrinApp"),
        manager_(&http_, config_) {
    installPreviousBuild(sandbox_);
  }
  ~StallFaultTest() override { unsetenv("TR_API_BASE_URL"); }

  // What the update worker does for start_update: ask, and install when there is something.
  bool update(const std::string& baseUrl) {
    setenv("TR_API_BASE_URL", baseUrl.c_str(), 1);
    const auto check = manager_.checkForUpdates("stable", manager_.getCurrentVersion(), "");
    if (!check.success || !check.value.update_available) return false;
    return static_cast<bool>(manager_.downloadAndInstall(check.value, "stable", nullptr));
  }
  bool versions(const std::string& baseUrl) {
    setenv("TR_API_BASE_URL", baseUrl.c_str(), 1);
    return manager_.fetchAvailableVersions().success;
  }

  LauncherSandbox sandbox_;
  HttpClient http_;
  ConfigManager config_;
  UpdateManager manager_;
};

TEST_P(StallFaultTest, GivesUpAndKeepsThePreviousBuild) {
  const StallFault& c = GetParam();
  FaultServer server(newBuildZip());
  server.misbehave(c.where, c.how);
  const bool done = c.where == Endpoint::Versions ? versions(server.baseUrl()) : update(server.baseUrl());
  EXPECT_FALSE(done);
  EXPECT_EQ(installedBuild(sandbox_), Outcome::Previous);
  // A handshake never gets as far as a request.
  if (c.how != Misbehaviour::StallHandshake) {
    EXPECT_EQ(server.downloadRequests() > 0, c.where == Endpoint::Download);
  }
  expectNothingStray(sandbox_, true);
  expectServing(sandbox_, "http://127.0.0.1:9", true);
  expectNextRunSettles(sandbox_, server);
}

INSTANTIATE_TEST_SUITE_P(Matrix, StallFaultTest,
                         ::testing::Values(StallFault{Endpoint::Check, Misbehaviour::StallHandshake},
                                           StallFault{Endpoint::Check, Misbehaviour::StallAfterHeaders},
                                           StallFault{Endpoint::Check, Misbehaviour::StallMidBody},
                                           StallFault{Endpoint::Versions, Misbehaviour::StallAfterHeaders},
                                           StallFault{Endpoint::Download, Misbehaviour::StallHandshake},
                                           StallFault{Endpoint::Download, Misbehaviour::StallAfterHeaders},
                                           StallFault{Endpoint::Download, Misbehaviour::StallMidBody}),
                         [](const auto& info) {
                           return std::string(endpointName(info.param.where)) + "_" + misbehaviourName(info.param.how);
                         });

}  // namespace
}  // namespace tavrin::fault_testing
