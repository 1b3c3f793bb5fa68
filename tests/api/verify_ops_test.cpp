// The check of the installed files as the page runs it: on the update worker, stopped by
// cancel_update, and saying plainly when there is nothing it can check.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/test_support.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using testing::writeFile;

const fs::path kBin = TAVRIN_BIN_DIR;
std::string driverName() { return "tavrin-app-ops-driver" + testing::programSuffix(); }

class VerifyOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "launcher");
    fs::copy_file(kBin / driverName(), dir_ / "launcher" / driverName());
    writeFile(dir_ / "launcher" / "launcher_config.json",
              R"({"app_id": "tavrin_trader", "platform": "linux", "install_mode": "portable", "portable_subdir": "apps"})");
  }

  fs::path app() const { return dir_ / "launcher" / "apps" / "tavrin_trader"; }

  void recordInstall() {
    fs::create_directories(app());
    writeFile(app() / "run.sh", "#!/bin/sh\nexit 0\n");
    writeFile(app() / "installed.json", nlohmann::json{{"version", "1.0.0"}, {"launch_path", (app() / "run.sh").string()},
                                                       {"channel", "stable"}, {"app_id", "tavrin_trader"}}
                                            .dump());
  }

  // Runs the steps in one launcher process: the replies, and the last onVerifyComplete details.
  std::pair<std::vector<nlohmann::json>, nlohmann::json> run(const std::vector<std::string>& steps, std::string* err = nullptr) {
    std::vector<std::string> argv{(dir_ / "launcher" / driverName()).string()};
    argv.insert(argv.end(), steps.begin(), steps.end());
    const auto result = testing::runProcess(
        argv, {{"XDG_DATA_HOME", (dir_ / "data").string()}, {"TR_API_BASE_URL", "http://127.0.0.1:9"},
               {"HOME", dir_.path().string()}});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    if (err) *err = result.err;
    std::vector<nlohmann::json> replies;
    nlohmann::json report;
    std::istringstream lines(testing::fromTextMode(result.out));
    const std::string call = "{ onVerifyComplete(";
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("script: ", 0) != 0) {
        replies.push_back(nlohmann::json::parse(line));
      } else if (const auto at = line.find(call); at != std::string::npos) {
        report = nlohmann::json::parse(line.substr(at + call.size(), line.rfind("); }") - at - call.size()));
      }
    }
    return {replies, report};
  }

  testing::TempDir dir_;
};

TEST_F(VerifyOpsTest, SaysWhenThereIsNothingItCanCheck) {
  struct Case {
    const char* name;
    bool installed;
    const char* reason;
    const char* said;
  } cases[] = {
      {"nothing installed", false, "nothing_installed", "Nothing is installed yet"},
      {"installed without a manifest", true, "no_manifest", "The files of version 1.0.0 cannot be checked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.installed) recordInstall();
    const auto [replies, report] = run({"verify_installation", "@wait"});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], (nlohmann::json{{"started", true}}));
    EXPECT_EQ(report["success"], false) << report;
    EXPECT_EQ(report["reason"], c.reason) << report;
    EXPECT_NE(report["message"].get<std::string>().find(c.said), std::string::npos) << report;
  }
}

// A manifest of one file of `size` bytes (whose digest nothing matches), in the installed
// manifest's own format.
std::string installedManifestOf(int64_t size) {
  const nlohmann::json manifest = {
      {"format", "tavrin-build-manifest-2"},
      {"build_size", 200},
      {"build_sha256", std::string(64, 'b')},
      {"piece_size", 65536},
      {"pieces", {std::string(64, 'd')}},
      {"directory_offset", 100},
      {"entries",
       {{{"path", "huge.bin"}, {"type", "file"}, {"mode", 420}, {"offset", 0}, {"length", 100}, {"size", size},
         {"sha256", std::string(64, 'a')}, {"raw_sha256", std::string(64, 'c')}}}}};
  return nlohmann::json{{"format", "tavrin-installed-manifest-2"}, {"manifest", manifest.dump()}, {"stamps", nlohmann::json::object()}}
      .dump();
}

TEST_F(VerifyOpsTest, CancelStopsTheCheckAndTheNextOneRuns) {
  recordInstall();
  // Far more than a check could hash before the cancel that follows its start. It is a sparse
  // file and takes no disk, but a Windows C runtime refuses to grow a file past the volume's free
  // space, so it stays well within that.
  const int64_t huge = std::min<int64_t>(64ll << 30, static_cast<int64_t>(fs::space(app()).available / 4));
  writeFile(app() / "installed_manifest.json", installedManifestOf(huge));
  writeFile(app() / "huge.bin", "");
  fs::resize_file(app() / "huge.bin", static_cast<std::uintmax_t>(huge));

  std::string err;
  const auto [replies, report] = run({"verify_installation", "verify_installation", "cancel_update", "@wait",
                                      "cancel_update"},
                                     &err);
  ASSERT_EQ(replies.size(), 4u) << err;
  EXPECT_EQ(replies[0], (nlohmann::json{{"started", true}}));
  EXPECT_EQ(replies[1], (nlohmann::json{{"started", false}})) << "one run at a time";
  EXPECT_EQ(replies[2], (nlohmann::json{{"success", true}}));
  EXPECT_EQ(replies[3]["success"], false) << "nothing runs after the cancelled check";
  EXPECT_EQ(report["success"], false) << report;
  EXPECT_EQ(report["reason"], "cancelled") << report;

  // The next check is not cancelled by the earlier request, and finds the file is not the build's.
  fs::resize_file(app() / "huge.bin", 10);
  const auto [again, found] = run({"verify_installation", "@wait"}, &err);
  EXPECT_EQ(found["success"], true) << found << err;
  EXPECT_EQ(found["changed"], nlohmann::json::array({"huge.bin"})) << found;
  EXPECT_EQ(found["extra"], nlohmann::json::array({"run.sh"})) << found;
}

}  // namespace
}  // namespace tavrin
