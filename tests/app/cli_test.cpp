/*
 * Runs the headless command-line companion as a child process, copied into a temporary folder, and
 * checks what reaches standard output and the exit code. Each call keeps the launcher's data under
 * that folder and points the service base at loopback. One reply line per call is expected on
 * standard output, with the rejection trace kept on standard error.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace tavrin {
namespace {
using namespace tavrin::testing;
namespace fs = std::filesystem;

// The headless companion, copied beside a configuration of the test's own.
class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(fs::path(TAVRIN_BIN_DIR) / "tavrin-launcher-cli", dir / "tavrin-launcher-cli");
  }
  RunResult call(std::vector<std::string> args) {
    args.insert(args.begin(), (dir / "tavrin-launcher-cli").string());
    // XDG_DATA_HOME keeps the log and any data inside the test's folder, and the loopback base URL
    // keeps every service call on the machine.
    return runProcess(args, {{"XDG_DATA_HOME", (dir / "data").string()}, {"TR_API_BASE_URL", "http://127.0.0.1:9"}});
  }
  TempDir dir;
};

TEST_F(Cli, AnswersOnTheFirstLineAndKeepsTraceOffStandardOutput) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
  };
  // Exit 0 with a JSON answer for served and unknown methods alike; exit 1 with a bare "{}" when
  // the params are of the wrong type or are not JSON.
  const Case cases[] = {
      {{"call", "end_drag"}, 0, "{\"success\":true}\n"},
      {{"call", "get_window_rect"}, 0, "{\"success\":false}\n"},
      {{"call", "close_window"}, 0, "{\"success\":false}\n"},
      {{"call", "get_config"}, 0, "{\"error\":\"Unknown method: get_config\"}\n"},
      {{"call", "move_window", "{\"x\":\"10\"}"}, 1, "{}\n"},
      {{"call", "move_window", "{not json"}, 1, "{}\n"},
  };
  for (const auto& c : cases) {
    auto run = call(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.args[1] << run.err;
    EXPECT_EQ(run.out, c.out) << c.args[1];
  }
  // Called again only to read standard error, since the cases compare standard output alone.
  auto rejected = call({"call", "move_window", "{not json"});
  EXPECT_NE(rejected.err.find("API call error: "), std::string::npos);
}

TEST_F(Cli, UsageAndHelp) {
  auto help = call({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("call METHOD [PARAMS_JSON]"), std::string::npos);
  EXPECT_NE(help.out.find("tavrin-launcher-cli session"), std::string::npos);
  // Exit code 2 marks a usage error: an unknown command, an extra argument to session, and call
  // without a method.
  for (const auto& args : std::vector<std::vector<std::string>>{{"frobnicate"}, {"session", "extra"}, {"call"}})
    EXPECT_EQ(call(args).exit_code, 2) << args[0];
}

}  // namespace
}  // namespace tavrin
