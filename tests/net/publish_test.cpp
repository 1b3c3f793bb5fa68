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
