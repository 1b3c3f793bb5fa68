// The publisher's tool against the real update service: what it publishes is offered, the same
// files give the same bytes, what a launcher would refuse is refused with nothing left behind,
// and a withdrawn release gives the channel back to the previous one.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "servers.h"
#include "support/test_support.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace testing;

RunResult publishTool(const fs::path& root, const std::string& platform, std::vector<std::string> args) {
  std::vector<std::string> argv{std::string(TAVRIN_BIN_DIR) + "/tavrin-publish", "--root", root.string(), "--app", "app",
                                "--platform", platform, "--channel", "stable"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv);
}

// A small build: a program, a data file and a folder.
fs::path makeBuild(const fs::path& at) {
  writeFile(at / "app" / "bin" / "app", "#!/bin/sh\nexit 0\n");
  fs::permissions(at / "app" / "bin" / "app", fs::perms::owner_exec, fs::perm_options::add);
  writeFile(at / "app" / "data" / "words.txt", std::string(5000, 'w'));
  return at;
}

json offer(const UpdateServiceProcess& service, const std::string& platform = "linux") {
  HttpClient client;
  const HttpResponse reply =
      client.get(service.baseUrl() + "/updates/check?app_id=app&platform=" + platform + "&channel=stable&current_version=0");
  EXPECT_TRUE(reply.success) << reply.error;
  return reply.success ? json::parse(reply.body) : json();
}

// Names in the channel folder that the service would skip or that a failed run left.
std::vector<std::string> hiddenNames(const fs::path& channel) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(channel, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.front() == '.') names.push_back(name);
  }
  return names;
}

TEST(Publish, TheSameFilesGiveTheSameBytesAndTheServiceOffersThem) {
  TempDir dir;
  const fs::path build = makeBuild(dir / "build");
  ASSERT_EQ(publishTool(dir / "one", "linux", {"--version", "1.0.0", build.string()}).exit_code, 0);
  // The same contents with other modification times, published elsewhere.
  fs::last_write_time(build / "app" / "data" / "words.txt", fs::file_time_type::clock::now() - std::chrono::hours(30));
  const RunResult second = publishTool(dir / "two", "linux", {"--version", "1.0.0", build.string()});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  const fs::path release = fs::path("app") / "linux" / "stable" / "1.0.0";
  EXPECT_EQ(readFile(dir / "one" / release / "app-1.0.0.zip"), readFile(dir / "two" / release / "app-1.0.0.zip"));
  EXPECT_TRUE(fs::exists(dir / "one" / release / "app-1.0.0.zip.manifest.json"));

  UpdateServiceProcess service(dir / "one");
  const json offered = offer(service);
  EXPECT_EQ(offered.value("version", ""), "1.0.0");
  EXPECT_NE(offered.value("url", "").find("app-1.0.0.zip"), std::string::npos);
  // The publisher's manifest is the one offered beside the build.
  EXPECT_FALSE(offered.value("manifest_url", "").empty());
}

TEST(Publish, WhatALauncherWouldRefuseIsRefusedAndNothingIsLeft) {
  struct Case {
    const char* name;
    const char* platform;
    std::vector<std::pair<std::string, std::string>> files;  // relative name, content
    std::string version;
    std::vector<std::pair<std::string, std::string>> links = {};  // name, target
    bool accepted = false;
  } cases[] = {
      {"the published version again", "linux", {{"app/run", "x"}}, "1.0.0"},
      {"an older version", "linux", {{"app/run", "x"}}, "0.9.0"},
      {"a name that is no version", "linux", {{"app/run", "x"}}, "latest"},
      {"the launcher's own record", "linux", {{"installed.json", "{}"}, {"app/run", "x"}}, "2.0.0"},
      {"a device name in a Windows build", "win", {{"app/nul.txt", "x"}}, "2.0.0"},
      {"names equal but for case in a Windows build", "win", {{"app/Read.txt", "1"}, {"app/READ.TXT", "2"}}, "2.0.0"},
      {"a link in a Windows build", "win", {{"app/run.exe", "x"}}, "2.0.0", {{"app/start.exe", "run.exe"}}},
      {"a link leading up and out", "linux", {{"app/run", "x"}}, "2.0.0", {{"app/start", "../../outside"}}},
      // Harmless read as text (here/../.. is the build's own folder), out once "here" resolves.
      {"a link leading out through another link", "linux", {{"app/run", "x"}}, "2.0.0",
       {{"app/here", "."}, {"app/up", "here/../.."}}},
      {"a link that stays inside", "linux", {{"app/run", "x"}}, "2.0.0", {{"app/start", "run"}}, true},
      {"a device name in a Linux build is an ordinary name", "linux", {{"app/nul.txt", "x"}}, "2.0.0", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path channel = dir / "root" / "app" / c.platform / "stable";
    ASSERT_EQ(publishTool(dir / "root", c.platform, {"--version", "1.0.0", makeBuild(dir / "first").string()}).exit_code, 0);
    for (const auto& [name, content] : c.files) writeFile(dir / "build" / name, content);
    for (const auto& [name, target] : c.links) fs::create_symlink(target, dir / "build" / name);
    const RunResult run = publishTool(dir / "root", c.platform, {"--version", c.version, (dir / "build").string()});
    if (c.accepted) {
      EXPECT_EQ(run.exit_code, 0) << run.err;
      continue;
    }
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_NE(run.err.find("tavrin-publish: "), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(channel / c.version) && c.version != "1.0.0");
    EXPECT_EQ(hiddenNames(channel), std::vector<std::string>{}) << "a refused run left its staging folder";
  }
}

// Names outside ASCII are flagged as UTF-8 in the ZIP, so that any reader following the format
// (Windows' included) reads them as written, not as code page 437.
TEST(Publish, NamesOutsideAsciiAreFlaggedAsUtf8) {
  TempDir dir;
  writeFile(dir / "build" / "app" / "run", "x");
  writeFile(dir / "build" / "app" / "donn\u00e9es" / "caf\u00e9.txt", "y");
  ASSERT_EQ(publishTool(dir / "root", "linux", {"--version", "1.0.0", (dir / "build").string()}).exit_code, 0);
  const fs::path zip = dir / "root" / "app" / "linux" / "stable" / "1.0.0" / "app-1.0.0.zip";
  const RunResult listed = runProcess(
      {"python3", "-c",
       "import sys, zipfile\n"
       "for i in zipfile.ZipFile(sys.argv[1]).infolist(): print(i.filename, 'utf8' if i.flag_bits & 0x800 else 'cp437')",
       zip.string()});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "app/ cp437\napp/donn\u00e9es/ utf8\napp/donn\u00e9es/caf\u00e9.txt utf8\napp/run cp437\n");
}

TEST(Publish, AWithdrawnReleaseGivesTheChannelBackToThePreviousOne) {
  TempDir dir;
  const fs::path build = makeBuild(dir / "build");
  ASSERT_EQ(publishTool(dir / "root", "linux", {"--version", "1.0.0", build.string()}).exit_code, 0);
  ASSERT_EQ(publishTool(dir / "root", "linux", {"--version", "1.1.0", build.string()}).exit_code, 0);
  UpdateServiceProcess service(dir / "root");
  EXPECT_EQ(offer(service).value("version", ""), "1.1.0");

  // A publisher killed while staging leaves a hidden folder the service never offers.
  writeFile(dir / "root" / "app" / "linux" / "stable" / ".publishing-2.0.0-4242" / "app-2.0.0.zip", "PK half");
  EXPECT_EQ(offer(service).value("version", ""), "1.1.0");

  const RunResult withdrawn = publishTool(dir / "root", "linux", {"--withdraw", "1.1.0"});
  ASSERT_EQ(withdrawn.exit_code, 0) << withdrawn.err;
  EXPECT_EQ(offer(service).value("version", ""), "1.0.0");
  const RunResult listed = publishTool(dir / "root", "linux", {"--list"});
  EXPECT_EQ(listed.out, "1.0.0  (offered)\n1.1.0  (withdrawn)\n");
  EXPECT_EQ(publishTool(dir / "root", "linux", {"--withdraw", "3.0.0"}).exit_code, 1);
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// The version the service offers to an install with `rollout` that runs `current`; "" for none.
std::string offeredTo(const UpdateServiceProcess& service, int rollout, const std::string& current = "0") {
  HttpClient client;
  const HttpResponse reply = client.get(service.baseUrl() + "/updates/check?app_id=app&platform=linux&channel=stable" +
                                        "&current_version=" + current + "&rollout=" + std::to_string(rollout));
  EXPECT_TRUE(reply.success) << reply.error;
  const json body = reply.success ? json::parse(reply.body) : json::object();
  return body.value("update_available", false) ? body.value("version", "") : "";
}

// A publisher's staged rollout, end to end against a running service: publish to 10 %, widen,
// halt, and the listing and release.json at each step.
TEST(Publish, RollsAReleaseOutInStagesAndHaltsIt) {
  TempDir dir;
  const fs::path build = makeBuild(dir / "build");
  const fs::path root = dir / "root";
  const fs::path releaseFile = root / "app" / "linux" / "stable" / "2.0.0" / "release.json";
  ASSERT_EQ(publishTool(root, "linux", {"--version", "1.0.0", build.string()}).exit_code, 0);
  const RunResult staged = publishTool(root, "linux", {"--version", "2.0.0", "--rollout", "10", build.string()});
  ASSERT_EQ(staged.exit_code, 0) << staged.err;
  EXPECT_EQ(json::parse(readFile(releaseFile)), json({{"rollout_percent", 10}}));
  UpdateServiceProcess service(root);

  struct Step {
    std::vector<std::string> args;  // empty: none (the state as published)
    std::string listed;
    std::map<int, std::string> offered;  // rollout number -> version ("" none), for current_version 0
  } steps[] = {
      {{},
       "1.0.0  (offered)\n2.0.0  (offered to 10 %)\n",
       {{0, "2.0.0"}, {999, "2.0.0"}, {1000, "1.0.0"}, {9999, "1.0.0"}}},
      {{"--rollout", "2.0.0", "12.5"},
       "1.0.0  (offered)\n2.0.0  (offered to 12.5 %)\n",
       {{1249, "2.0.0"}, {1250, "1.0.0"}}},
      {{"--rollout", "2.0.0", "50"},
       "1.0.0  (offered)\n2.0.0  (offered to 50 %)\n",
       {{999, "2.0.0"}, {4999, "2.0.0"}, {5000, "1.0.0"}}},
      {{"--halt", "2.0.0"}, "1.0.0  (offered)\n2.0.0  (halted)\n", {{0, "1.0.0"}, {4999, "1.0.0"}}},
      {{"--rollout", "2.0.0", "100"}, "1.0.0\n2.0.0  (offered)\n", {{0, "2.0.0"}, {9999, "2.0.0"}}},
  };
  for (const auto& step : steps) {
    const std::string name = step.args.empty() ? "as published" : step.args[0] + " " + step.args.back();
    if (!step.args.empty()) {
      const RunResult changed = publishTool(root, "linux", step.args);
      ASSERT_EQ(changed.exit_code, 0) << name << ": " << changed.err;
    }
    EXPECT_EQ(publishTool(root, "linux", {"--list"}).out, step.listed) << name;
    for (const auto& [number, version] : step.offered)
      EXPECT_EQ(offeredTo(service, number), version) << name << " " << number;
  }
  // Released to everyone: release.json states no rollout any more; the halted installs'
  // release is theirs and nothing older is offered to them.
  EXPECT_EQ(json::parse(readFile(releaseFile)), json::object());
  ASSERT_EQ(publishTool(root, "linux", {"--halt", "2.0.0"}).exit_code, 0);
  EXPECT_EQ(offeredTo(service, 0, "2.0.0"), "");
  EXPECT_EQ(hiddenNames(root / "app" / "linux" / "stable" / "2.0.0"), std::vector<std::string>{".release.lock"});
}

TEST(Publish, RefusesRolloutsItCannotState) {
  TempDir dir;
  const fs::path build = makeBuild(dir / "build");
  const fs::path root = dir / "root";
  ASSERT_EQ(publishTool(root, "linux", {"--version", "1.0.0", build.string()}).exit_code, 0);
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  } cases[] = {
      {{"--rollout", "1.0.0", "101"}, 2}, {{"--rollout", "1.0.0", "10.555"}, 2},
      {{"--rollout", "1.0.0", "-5"}, 2},  {{"--rollout", "1.0.0", "ten"}, 2},
      {{"--rollout", "1.0.0", "10."}, 2}, {{"--rollout", "1.0.0", ""}, 2},
      {{"--rollout", "1.0.0"}, 2},        {{"--version", "2.0.0", "--rollout", "200", build.string()}, 2},
      {{"--rollout", "9.9.9", "10"}, 1},  {{"--rollout", "../1.0.0", "10"}, 1},
      {{"--halt", "9.9.9"}, 1},           {{"--halt", "1.0.0", "--rollout", "1.0.0", "10"}, 2},
  };
  for (const auto& c : cases) {
    const RunResult run = publishTool(root, "linux", c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.args[0] << " " << c.args.back() << ": " << run.err;
  }
  EXPECT_FALSE(fs::exists(root / "app" / "linux" / "stable" / "1.0.0" / "release.json"));
  EXPECT_FALSE(fs::exists(root / "app" / "linux" / "stable" / "2.0.0"));
}

// Signing a release again keeps what its release.json states besides the signature: a halted
// release stays halted.
TEST(Publish, SigningAgainKeepsTheRollout) {
  TempDir dir;
  const fs::path build = makeBuild(dir / "build");
  const fs::path root = dir / "root";
  ASSERT_EQ(runProcess({"openssl", "genpkey", "-algorithm", "ed25519", "-out", (dir / "key.pem").string()}).exit_code,
            0);
  const std::string key = (dir / "key.pem").string();
  ASSERT_EQ(publishTool(root, "linux", {"--version", "1.0.0", "--rollout", "5", "--signing-key", key, build.string()})
                .exit_code,
            0);
  ASSERT_EQ(publishTool(root, "linux", {"--halt", "1.0.0"}).exit_code, 0);
  const RunResult signedAgain = publishTool(root, "linux", {"--sign", "1.0.0", "--signing-key", key});
  ASSERT_EQ(signedAgain.exit_code, 0) << signedAgain.err;
  const json release = json::parse(readFile(root / "app" / "linux" / "stable" / "1.0.0" / "release.json"));
  EXPECT_EQ(release.value("rollout_percent", 0), 5);
  EXPECT_EQ(release.value("halted", false), true);
  EXPECT_TRUE(release.contains("signed_offer"));
  EXPECT_EQ(publishTool(root, "linux", {"--list"}).out, "1.0.0  (halted)\n");
}

}  // namespace
}  // namespace tavrin
