// The update and channel operations through a real launcher process and the reference service.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/test_support.h"
#include "update/signed_offer_fixture.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

const fs::path kBin = TAVRIN_BIN_DIR;
std::string driverName() { return "tavrin-app-ops-driver" + testing::programSuffix(); }
// The installed build's program, by this platform's executable rule.
std::string appProgram() { return "tavrin_trader" + testing::programSuffix(); }

// A launcher folder (driver copied beside its configuration) and a reference service.
class UpdateOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kBin / "tavrin-update-service")) GTEST_SKIP() << "tavrin-update-service not built";
    fs::create_directories(dir_ / "launcher");
    fs::copy_file(kBin / driverName(), dir_ / "launcher" / driverName());
    writeFile(dir_ / "launcher" / "launcher_config.json",
              R"({"platform": "linux", "install_mode": "portable", "portable_subdir": "apps"})");
  }

  void startService(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {(kBin / "tavrin-update-service").string(), "--root", (dir_ / "svc").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    fs::create_directories(dir_ / "svc");
    service_ = std::make_unique<testing::ChildProcess>(argv, std::map<std::string, std::string>{
                                                                {"TR_SERVICE_ADMIN_PASSWORD", "s3cret & more"}},
                                                       (dir_ / "svc.out").string());
    ASSERT_TRUE(testing::eventually([&] {
      const std::string out = fs::exists(dir_ / "svc.out") ? readFile(dir_ / "svc.out") : "";
      const auto nl = out.find('\n');
      if (nl == std::string::npos) return false;
      base_url_ = out.substr(std::string("Listening on ").size(), nl - std::string("Listening on ").size());
      return true;
    }));
  }

  void publish(const std::string& channel, const std::string& version, const std::string& bytes) {
    const fs::path d = dir_ / "svc" / "tavrin_trader" / "linux" / channel / version;
    fs::create_directories(d);
    writeFile(d / appProgram(), bytes);
  }

  // A ZIP build made by Python's zipfile from `files` (name -> content); the launched program
  // keeps its execute bit.
  void publishZip(const std::string& channel, const std::string& version, const std::map<std::string, std::string>& files) {
    TempDir stage;
    for (const auto& [name, content] : files) writeFile(stage / name, content);
    fs::permissions(stage / appProgram(), fs::perms::owner_all);
    const fs::path d = dir_ / "svc" / "tavrin_trader" / "linux" / channel / version;
    fs::create_directories(d);
    const char* script =
        "import os, sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    for folder, _, names in os.walk(sys.argv[1]):\n"
        "        for name in sorted(names):\n"
        "            path = os.path.join(folder, name)\n"
        "            z.write(path, os.path.relpath(path, sys.argv[1]))\n";
    const auto made = testing::runProcess({"python3", "-c", script, stage.path().string(), (d / "build.zip").string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }

  // Runs the steps in one launcher process; one reply per line.
  std::vector<nlohmann::json> run(const std::vector<std::string>& steps, std::string* trace = nullptr,
                                  std::vector<std::string>* scripts = nullptr) {
    std::vector<std::string> argv{(dir_ / "launcher" / driverName()).string()};
    argv.insert(argv.end(), steps.begin(), steps.end());
    const auto result = testing::runProcess(
        argv, {{"XDG_DATA_HOME", (dir_ / "data").string()}, {"TR_API_BASE_URL", base_url_}, {"HOME", dir_.path().string()}});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The driver writes in text mode; the replies are read as lines.
    if (trace) *trace = testing::fromTextMode(result.err);
    std::vector<nlohmann::json> replies;
    std::istringstream lines(testing::fromTextMode(result.out));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("script: ", 0) == 0) {
        if (scripts) scripts->push_back(line.substr(8));
        continue;
      }
      replies.push_back(nlohmann::json::parse(line));
    }
    return replies;
  }

  TempDir dir_;
  std::unique_ptr<testing::ChildProcess> service_;
  std::string base_url_ = "http://127.0.0.1:9";
};

TEST_F(UpdateOpsTest, ChannelAndPasswordOperations) {
  startService();
  publish("stable", "1.0.0", "x");
  publish("beta", "1.1.0", "x");
  const auto replies = run({"set_channel={}", R"(set_channel={"channel":"beta","admin_key":"k"})",
                            R"(verify_admin_password={"channel":"beta","admin_password":"s3cret & more"})",
                            R"(verify_admin_password={"channel":"beta","admin_password":"wrong"})",
                            "fetch_available_versions"});
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_EQ(replies[0], (nlohmann::json{{"success", true}, {"channel", "stable"}}));
  EXPECT_EQ(replies[1], (nlohmann::json{{"success", true}, {"channel", "beta"}}));
  EXPECT_EQ(replies[2]["success"], true);
  EXPECT_EQ(replies[3]["success"], false);
  EXPECT_EQ(replies[4]["success"], true);
  EXPECT_EQ(replies[4]["versions"]["stable"],
            (nlohmann::json{{"available", true}, {"version", "1.0.0"}, {"requires_admin_password", false}}));
  EXPECT_EQ(replies[4]["versions"]["beta"]["version"], "1.1.0");
  EXPECT_EQ(replies[4]["versions"]["beta"]["requires_admin_password"], true);
}

TEST_F(UpdateOpsTest, ANullAdminKeyMeansNoKey) {
  // The page sends null whenever the key field is hidden: accepted, and no earlier key lingers.
  std::string trace;
  const auto replies = run({R"(set_channel={"channel":"beta","admin_key":"old-k3y"})",
                            R"(set_channel={"channel":"stable","admin_key":null})"},
                           &trace);
  ASSERT_EQ(replies.size(), 2u) << trace;
  EXPECT_EQ(replies[1], (nlohmann::json{{"success", true}, {"channel", "stable"}}));
  EXPECT_EQ(trace.find("API call error"), std::string::npos) << trace;
}

TEST_F(UpdateOpsTest, FailedVersionListingAnswersError) {
  // Nothing listens on the discard port.
  const auto replies = run({"fetch_available_versions"});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["success"], false);
  EXPECT_TRUE(replies[0].contains("error"));
  EXPECT_FALSE(replies[0].contains("versions"));
}

TEST_F(UpdateOpsTest, OneWorkerAtATimeAndClosingCancelsTheTransfer) {
  // A slow download keeps the first worker busy while the page keeps calling.
  startService({"--throttle-bytes-per-second", "20000"});
  publish("stable", "2.0.0", std::string(4 << 20, 'b'));
  std::string trace;
  const auto replies = run({"start_update", "start_update", "fetch_available_versions", "check_app_installed"}, &trace);
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0], (nlohmann::json{{"started", true}}));
  EXPECT_EQ(replies[1], (nlohmann::json{{"started", false}}));
  // Page operations answer while the download runs.
  EXPECT_EQ(replies[2]["success"], true);
  // The driver then ends: the launcher object goes away, which must cancel and join the worker.
  EXPECT_NE(readFile(dir_ / "data" / "TavrinApp" / "launcher.log").find("[update.cancelled]"), std::string::npos) << trace;
  EXPECT_FALSE(fs::exists(dir_ / "launcher" / "apps" / "tavrin_trader" / "installed.json"));
}

// Cancel stops the run and keeps what is installed; the page hears "cancelled", not a failure.
TEST_F(UpdateOpsTest, CancelStopsTheRunAndKeepsTheInstalledBuild) {
  startService({"--throttle-bytes-per-second", "200000"});
  publish("stable", "2.0.0", std::string(1 << 20, 'c'));
  const fs::path app = dir_ / "launcher" / "apps" / "tavrin_trader";
  fs::create_directories(app);
  writeFile(app / appProgram(), "#!/bin/sh\nexit 0\n");
  fs::permissions(app / appProgram(), fs::perms::owner_all);
  writeFile(app / "installed.json", nlohmann::json{{"version", "1.0.0"}, {"launch_path", (app / appProgram()).string()},
                                                   {"channel", "stable"}, {"app_id", "tavrin_trader"}}.dump());
  std::string trace;
  std::vector<std::string> scripts;
  const auto replies = run({"cancel_update", "start_update", "@sleep=500", "cancel_update", "@wait", "cancel_update"}, &trace,
                           &scripts);
  ASSERT_EQ(replies.size(), 4u) << trace;
  EXPECT_EQ(replies[0], (nlohmann::json{{"success", false}, {"error", "No update is running"}}));
  EXPECT_EQ(replies[2], (nlohmann::json{{"success", true}}));
  EXPECT_EQ(replies[3]["success"], false) << "nothing runs after the cancelled run";
  ASSERT_FALSE(scripts.empty()) << trace;
  const std::string& last = scripts.back();
  EXPECT_NE(last.find("onUpdateFailed("), std::string::npos) << last;
  EXPECT_NE(last.find("\"reason\":\"cancelled\""), std::string::npos) << last;
  EXPECT_NE(last.find("\"can_launch\":true"), std::string::npos) << last;
  EXPECT_EQ(readFile(app / "installed.json").find("2.0.0"), std::string::npos);
  EXPECT_TRUE(fs::exists(app / appProgram()));
  EXPECT_EQ(readFile(app / appProgram()), "#!/bin/sh\nexit 0\n");

  // What the cancelled run downloaded is kept for the next one to go on from.
  bool kept = false;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(app.parent_path() / "tavrin_trader.tmp", ec))
    kept = kept || (entry.path().extension() == ".tmp" && fs::file_size(entry.path()) > 0);
  EXPECT_TRUE(kept) << "no partial download kept";

  // The next run is not cancelled by the earlier request.
  scripts.clear();
  const auto again = run({"start_update", "@wait"}, &trace, &scripts);
  ASSERT_EQ(again.size(), 1u) << trace;
  EXPECT_NE(trace.find("Resuming the download after"), std::string::npos) << trace;
  EXPECT_EQ(again[0], (nlohmann::json{{"started", true}}));
  ASSERT_FALSE(scripts.empty()) << trace;
  EXPECT_NE(scripts.back().find("onUpdateComplete()"), std::string::npos) << trace;
  EXPECT_NE(readFile(app / "installed.json").find("2.0.0"), std::string::npos);
}

// The password-protected channel end to end: the admin key opens the check, the reply's links
// carry their token, and a signed offer of it installs (the signature covers the link as
// stated); the next beta build comes the same way, in ranges of the token link where it can.
TEST_F(UpdateOpsTest, InstallsASignedBetaBuildThroughItsTokenLinks) {
  writeFile(dir_ / "signing.pem", signed_offer_fixture::kPublisherPem);
  writeFile(dir_ / "launcher" / "launcher_config.json",
            nlohmann::json{{"platform", "linux"}, {"install_mode", "portable"}, {"portable_subdir", "apps"},
                           {"update_public_key", signed_offer_fixture::kPublisherKey}}
                .dump());
  startService({"--signing-key", (dir_ / "signing.pem").string()});
  std::map<std::string, std::string> files = {{appProgram(), "#!/bin/sh\nexit 0\n"},
                                              {"data/big.bin", std::string(200'000, 'd')},
                                              {"data/notes.txt", "beta one"}};
  publishZip("beta", "1.1.0", files);
  const fs::path app = dir_ / "launcher" / "apps" / "tavrin_trader";
  const std::string setBeta = R"(set_channel={"channel":"beta","admin_key":"s3cret & more"})";

  for (const std::string version : {"1.1.0", "1.2.0"}) {
    SCOPED_TRACE(version);
    if (version == "1.2.0") {
      files["data/notes.txt"] = "beta two";
      publishZip("beta", version, files);
    }
    std::string trace;
    std::vector<std::string> scripts;
    const auto replies = run({setBeta, "start_update", "@wait"}, &trace, &scripts);
    ASSERT_EQ(replies.size(), 2u) << trace;
    EXPECT_EQ(replies[1], (nlohmann::json{{"started", true}}));
    ASSERT_FALSE(scripts.empty()) << trace;
    EXPECT_NE(scripts.back().find("onUpdateComplete()"), std::string::npos) << scripts.back() << trace;
    const auto installed = nlohmann::json::parse(readFile(app / "installed.json"));
    EXPECT_EQ(installed["version"], version);
    EXPECT_EQ(installed["channel"], "beta");
    EXPECT_EQ(readFile(app / "data" / "notes.txt"), files["data/notes.txt"]);
  }
  // Every file request carried its token and none was refused; the second build came in ranges.
  const std::string log = readFile(dir_ / "svc.out");
  std::istringstream lines(log);
  int fileRequests = 0, ranges = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("GET /files/", 0) != 0) continue;
    ++fileRequests;
    EXPECT_NE(line.find("md5="), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(" 200") || line.ends_with(" 206")) << line;
    if (line.ends_with(" 206")) ++ranges;
  }
  EXPECT_GE(fileRequests, 3) << log;  // a build and its manifest, then at least the manifest again
  EXPECT_GT(ranges, 0) << log;
}

}  // namespace
}  // namespace tavrin
