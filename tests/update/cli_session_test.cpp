// The companion's session mode against the reference service: several requests in one process,
// answered in order, with a running update's scripts interleaved as they happen.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "update/update_fixtures.h"

namespace tavrin {
namespace {

using namespace update_testing;
using nlohmann::json;

// One run of the companion in session mode: its exit code, its output lines parsed, and both
// streams as text for failure messages.
struct SessionRun {
  int exit_code = -1;
  std::vector<json> lines;  // every line of standard output, parsed
  std::string out;
  std::string err;

  // The replies and error lines, without the scripts.
  std::vector<json> answers() const {
    std::vector<json> result;
    for (const auto& line : lines)
      if (!line.contains("script")) result.push_back(line);
    return result;
  }
  // The text of each script line, in output order.
  std::vector<std::string> scripts() const {
    std::vector<std::string> result;
    for (const auto& line : lines)
      if (line.contains("script")) result.push_back(line["script"]);
    return result;
  }
};

SessionRun session(const LauncherSandbox& sandbox, const std::string& baseUrl, const std::vector<std::string>& input) {
  std::string text;
  for (const auto& line : input) text += line + "\n";
  // All requests are written to standard input at once, one per line, and the process gets 120
  // seconds to answer them.
  const auto run = testing::runProcess({(sandbox.launcherDir() / exe("tavrin-launcher-cli")).string(), "session"},
                                       sandbox.environment(baseUrl), std::chrono::seconds(120), text);
  SessionRun result{run.exit_code, {}, testing::fromTextMode(run.out), testing::fromTextMode(run.err)};
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    // Parsing without exceptions returns a discarded value for a line that is not JSON, so the
    // expectation fails for that line and the rest of the output is still read.
    json parsed = json::parse(line, nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << "not a JSON object: " << line;
    result.lines.push_back(std::move(parsed));
  }
  return result;
}

// The params key is left out when none are given, as in the start_update requests.
std::string request(const std::string& method, const json& params = nullptr) {
  json r = {{"method", method}};
  if (!params.is_null()) r["params"] = params;
  return r.dump();
}

// The shape each answered request is expected to take: the method echoed with its reply value.
json reply(const std::string& method, const json& value) { return {{"method", method}, {"reply", value}}; }

class CliSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test here needs the reference service binary; without it they are skipped, not failed.
    if (!serviceAvailable()) GTEST_SKIP() << "tavrin-update-service not built";
  }
  testing::TempDir svc_dir_;
};

TEST_F(CliSession, TheChannelAndKeySetFirstServeTheUpdateThatFollows) {
  // The password holds characters that must be escaped inside JSON strings, so carrying it through
  // a request is part of what is checked.
  const std::string password = "p&ss \"beta\" #1";
  UpdateService service(svc_dir_ / "root", {}, {{"TR_SERVICE_ADMIN_PASSWORD", password}});
  // 1.0.0 goes on the default channel and 1.1.0 on beta, so a VERSION of 1.1.0 proves the update
  // followed the channel set before it.
  service.publish("1.0.0", "build.zip", zipBytes({program(exe("tavrin_trader")), file("VERSION", "1.0.0")}));
  service.publish("1.1.0", "build.zip", zipBytes({program(exe("tavrin_trader")), file("VERSION", "1.1.0")}), "beta");

  struct Case {
    const char* label;
    std::string key;
    bool installs;
  };
  // With the right key the update installs; with a wrong one both requests are still accepted, and
  // the refusal arrives only in the update's last script.
  const Case cases[] = {{"the service's password", password, true}, {"a wrong key", "guess", false}};
  for (const auto& c : cases) {
    LauncherSandbox sandbox;
    const auto run = session(sandbox, service.baseUrl(),
                             {request("set_channel", {{"channel", "beta"}, {"admin_key", c.key}}), request("start_update")});
    EXPECT_EQ(run.exit_code, 0) << c.label << run.err;
    const auto answers = run.answers();
    ASSERT_EQ(answers.size(), 2u) << c.label << run.out;
    EXPECT_EQ(answers[0], reply("set_channel", {{"success", true}, {"channel", "beta"}})) << c.label;
    EXPECT_EQ(answers[1], reply("start_update", {{"started", true}})) << c.label;
    // The replies come first: nothing of the update precedes the reply that started it.
    EXPECT_EQ(run.lines[1], answers[1]) << c.label << run.out;
    const auto scripts = run.scripts();
    ASSERT_FALSE(scripts.empty()) << c.label << run.err;
    const auto version = sandbox.appDir() / "VERSION";
    if (c.installs) {
      // The last script of a completed update reports completion; for a refused key it carries the
      // admin_key_refused reason.
      EXPECT_NE(scripts.back().find("onUpdateComplete()"), std::string::npos) << c.label << run.out;
      ASSERT_TRUE(fs::exists(version)) << c.label;
      EXPECT_EQ(testing::readFile(version), "1.1.0") << c.label;
    } else {
      EXPECT_NE(scripts.back().find("\"reason\":\"admin_key_refused\""), std::string::npos) << c.label << run.out;
      EXPECT_FALSE(fs::exists(version)) << c.label;
    }
    // The key is a secret: neither the output nor the trace shows it.
    EXPECT_EQ(run.out.find(c.key), std::string::npos) << c.label;
    EXPECT_EQ(run.err.find(c.key), std::string::npos) << c.label;
  }
}

TEST_F(CliSession, ACancelReadWhileTheUpdateRunsStopsIt) {
  // A slow service: the download is still running when the next line is read.
  UpdateService service(svc_dir_ / "root", {"--throttle-bytes-per-second", "200000"});
  std::string noise(1 << 20, '\0');
  uint32_t seed = 7;
  // Pseudo-random bytes barely compress, so the archive stays near 1 MiB and the throttle really
  // slows it.
  for (char& c : noise) c = static_cast<char>((seed = seed * 1664525u + 1013904223u) >> 24);
  service.publish("2.0.0", "build.zip", zipBytes({program(exe("tavrin_trader")), file("big.bin", noise)}));
  LauncherSandbox sandbox;
  // A build is installed first, so the test can check that the cancel leaves it as it was.
  installPreviousBuild(sandbox);

  const auto run = session(sandbox, service.baseUrl(), {request("start_update"), request("cancel_update")});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const auto answers = run.answers();
  ASSERT_EQ(answers.size(), 2u) << run.out;
  EXPECT_EQ(answers[0], reply("start_update", {{"started", true}}));
  EXPECT_EQ(answers[1], reply("cancel_update", {{"success", true}}));
  // The run ends after the cancel was answered, and says it was cancelled.
  ASSERT_FALSE(run.lines.empty());
  // value returns an empty string when the last line is not a script, and both finds then fail.
  const std::string last = run.lines.back().value("script", "");
  EXPECT_NE(last.find("onUpdateFailed("), std::string::npos) << run.out;
  EXPECT_NE(last.find("\"reason\":\"cancelled\""), std::string::npos) << run.out;
  expectPreviousBuildIntact(sandbox);
}

TEST_F(CliSession, ALineThatCannotBeAnsweredGetsAnErrorAndTheSessionGoesOn) {
  LauncherSandbox sandbox;
  // Each bad line gets an error naming its input line: broken JSON, a JSON array, no method, a
  // method that is not a string, a param of the wrong type, and a truncated line holding a key;
  // the blank fifth line gets nothing.
  const auto run = session(sandbox, "http://127.0.0.1:9",
                           {
                               "{not json",                                           // 1
                               "[\"end_drag\"]",                                      // 2
                               R"({"params": {}})",                                   // 3
                               R"({"method": 7})",                                    // 4
                               "  ",                                                  // 5: skipped
                               R"({"method": "move_window", "params": {"x": "10"}})", // 6: rejected
                               R"({"method":"set_channel","params":{"admin_key":"s3cr3t-k3y")",  // 7
                               R"({"method": "end_drag"})",                           // 8
                           });
  // Any line that cannot be answered makes the session exit with 1, even though it reads on to the
  // end.
  EXPECT_EQ(run.exit_code, 1) << "not every line was answered";
  // Eight input lines with the blank one skipped leave six error lines and the end_drag reply.
  ASSERT_EQ(run.lines.size(), 7u) << run.out;
  const int errorLines[] = {1, 2, 3, 4, 6, 7};
  for (std::size_t i = 0; i < std::size(errorLines); ++i) {
    EXPECT_EQ(run.lines[i].value("line", 0), errorLines[i]) << run.lines[i];
    EXPECT_FALSE(run.lines[i].value("error", "").empty()) << run.lines[i];
  }
  EXPECT_EQ(run.lines[6], reply("end_drag", {{"success", true}}));
  // The key sat in a line that could not be parsed, yet neither stream echoes it.
  EXPECT_EQ(run.out.find("s3cr3t-k3y"), std::string::npos);
  EXPECT_EQ(run.err.find("s3cr3t-k3y"), std::string::npos);
}

}  // namespace
}  // namespace tavrin
