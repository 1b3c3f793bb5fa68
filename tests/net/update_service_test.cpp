#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "net/servers.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::testing;
using nlohmann::json;

namespace {

class UpdateService : public ::testing::Test {
 protected:
  fs::path publish(const std::string& channel, const std::string& version, const std::string& bytes,
                   const std::string& name = "app.zip") {
    const fs::path file = root_.path() / "app" / "linux" / channel / version / name;
    writeFile(file, bytes);
    return file;
  }
  json getJson(const UpdateServiceProcess& s, const std::string& pathAndQuery) {
    const HttpResponse r = client_.get(s.baseUrl() + pathAndQuery);
    EXPECT_TRUE(r.success) << pathAndQuery << " " << r.status_code;
    return json::parse(r.body);
  }
  std::string check(const std::string& channel, const std::string& current, const std::string& password = "") {
    std::string q = "/updates/check?app_id=app&platform=linux&channel=" + channel + "&current_version=" + current;
    if (!password.empty()) q += "&admin_password=" + HttpClient::escape(password);
    return q;
  }
  TempDir root_;
  HttpClient client_;
};

}  // namespace

TEST_F(UpdateService, OffersTheNewestVersionByNumericOrder) {
  struct Case {
    std::vector<std::string> published;
    std::string current;
    std::optional<std::string> offered;
  } cases[] = {
      {{"1.9", "1.10", "1.2.0"}, "1.9", "1.10"},
      {{"1.9", "1.10", "1.2.0"}, "1.10.0", std::nullopt},
      {{"1.2"}, "1.2.0", std::nullopt},
      {{"1.2.0"}, "1.1.99", "1.2.0"},
      {{"2.0.0-rc1", "1.9"}, "1.9", "2.0.0-rc1"},
      {{"2.0.0-rc1", "2.0.0"}, "1.0", "2.0.0"},
      {{"0.1", "0.0.10"}, "0.0.0", "0.1"},
  };
  for (const auto& c : cases) {
    TempDir root;
    for (const auto& v : c.published) writeFile(root.path() / "app" / "linux" / "stable" / v / "app.zip", "build " + v);
    UpdateServiceProcess service(root.path());
    const json reply = getJson(service, check("stable", c.current));
    if (c.offered) {
      EXPECT_EQ(reply.at("update_available"), true) << c.current;
      EXPECT_EQ(reply.at("version"), *c.offered) << c.current;
      EXPECT_EQ(reply.at("url"), "/files/app/linux/stable/" + *c.offered + "/app.zip");
    } else {
      EXPECT_EQ(reply, json({{"update_available", false}, {"message", "Everything is up to date"}})) << c.current;
    }
  }
}

TEST_F(UpdateService, StatesSizeAndDigestAndHonoursReleaseFile) {
  const fs::path file = publish("stable", "1.0", std::string(70'000, 'z'), "my build.zip");
  UpdateServiceProcess service(root_.path());
  json reply = getJson(service, check("stable", "0.0.0"));
  EXPECT_EQ(reply.at("size"), 70'000);
  EXPECT_EQ(reply.at("sha256"), runProcess({"sha256sum", file.string()}).out.substr(0, 64));
  EXPECT_EQ(reply.at("url"), "/files/app/linux/stable/1.0/my%20build.zip");
  const DownloadResult d = client_.downloadFile(service.baseUrl() + reply.at("url").get<std::string>(),
                                                root_ / "copy.zip", nullptr);
  EXPECT_EQ(d.sha256, reply.at("sha256"));

  // Published while running: the next question sees it, with the stated checksum.
  publish("stable", "1.1", "newer");
  writeFile(root_.path() / "app" / "linux" / "stable" / "1.1" / "release.json", R"({"sha256": "00ff"})");
  reply = getJson(service, check("stable", "1.0"));
  EXPECT_EQ(reply.at("version"), "1.1");
  EXPECT_EQ(reply.at("sha256"), "00ff");
}

TEST_F(UpdateService, SaysNoBuildsForUnknownOrUnsafeNames) {
  publish("stable", "1.0", "x");
  fs::create_directories(root_.path() / "app" / "linux" / "stable" / "3.0");  // empty: not a build
  UpdateServiceProcess service(root_.path());
  for (const std::string& query :
       {std::string("/updates/check?app_id=other&platform=linux&channel=stable&current_version=0"),
        std::string("/updates/check?app_id=app&platform=win&channel=stable&current_version=0"),
        "/updates/check?app_id=" + HttpClient::escape("../app/linux") + "&platform=linux&channel=stable&current_version=0",
        std::string("/updates/check?platform=linux&channel=stable")}) {
    EXPECT_EQ(getJson(service, query), json({{"update_available", false}, {"message", "No builds published"}})) << query;
  }
  EXPECT_EQ(getJson(service, check("stable", "0.9")).at("version"), "1.0");
}

TEST_F(UpdateService, GuardsBetaWithTheAdminPassword) {
  publish("stable", "1.0", "s");
  publish("beta", "2.0", "b");
  const std::string password = "p&ss #1";
  const json invalid = {{"update_available", false}, {"error", "invalid_admin_password"}, {"message", "Invalid admin password"}};
  for (const bool viaEnvironment : {true, false}) {
    auto service = viaEnvironment
                       ? std::make_unique<UpdateServiceProcess>(root_.path(), std::vector<std::string>{},
                                                                std::map<std::string, std::string>{{"TR_SERVICE_ADMIN_PASSWORD", password}})
                       : std::make_unique<UpdateServiceProcess>(root_.path(), std::vector<std::string>{"--admin-password", password});
    EXPECT_EQ(getJson(*service, check("beta", "0.0.0")), invalid);
    EXPECT_EQ(getJson(*service, check("beta", "0.0.0", "p&ss")), invalid);
    EXPECT_EQ(getJson(*service, check("beta", "0.0.0", password)).at("version"), "2.0");
    EXPECT_EQ(getJson(*service, check("stable", "0.0.0")).at("version"), "1.0");
    EXPECT_EQ(getJson(*service, "/updates/versions?app_id=app&platform=linux"),
              json::parse(R"({"stable": {"available": true, "version": "1.0", "requires_admin_password": false},
                              "beta": {"available": true, "version": "2.0", "requires_admin_password": true}})"));
    EXPECT_EQ(service->output().find(password), std::string::npos) << "the access log shows the password";
  }
  UpdateServiceProcess open(root_.path());
  EXPECT_EQ(getJson(open, check("beta", "0.0.0")).at("version"), "2.0");
  const json versions = getJson(open, "/updates/versions?app_id=app&platform=mac");
  EXPECT_EQ(versions.at("beta"), json({{"available", false}, {"version", ""}, {"requires_admin_password", false}}));
}

TEST_F(UpdateService, ServesFileRangesAndNothingOutsideTheRoot) {
  publish("stable", "1.0", "0123456789abcdef");
  writeFile(root_.path() / "app" / "linux" / "stable" / "1.0" / "release.json", "{}");
  TempDir outside;
  writeFile(outside / "secret.txt", "secret");
  fs::create_directories(root_.path() / "app" / "linux" / "stable" / "1.1");
  std::error_code linkError;
  fs::create_symlink(outside / "secret.txt", root_.path() / "app" / "linux" / "stable" / "1.1" / "secret.txt", linkError);
  if (linkError) GTEST_SKIP() << "no symbolic links here: " << linkError.message();
  UpdateServiceProcess service(root_.path());
  const std::string file = service.baseUrl() + "/files/app/linux/stable/1.0/app.zip";

  HttpResponse r = client_.get(file, {{"Range", "bytes=10-13"}});
  EXPECT_EQ(r.status_code, 206);
  EXPECT_EQ(r.body, "abcd");
  EXPECT_EQ(r.headers["Content-Range"], "bytes 10-13/16");
  r = client_.get(file, {{"Range", "bytes=12-"}});
  EXPECT_EQ(r.body, "cdef");
  r = client_.get(file);
  EXPECT_EQ(r.status_code, 200);
  EXPECT_EQ(r.headers["Content-Length"], "16");
  r = client_.get(file, {{"Range", "bytes=14-99"}});
  EXPECT_EQ(r.body, "ef");
  EXPECT_EQ(r.headers["Content-Range"], "bytes 14-15/16");
  EXPECT_EQ(client_.get(file, {{"Range", "bytes=-3"}}).body, "def");
  EXPECT_EQ(client_.get(file, {{"Range", "bytes=100-200"}}).status_code, 416);

  for (const std::string path : {"/files/app/linux/stable/1.0/release.json", "/files/app/linux/stable/1.1/secret.txt",
                                 "/files/app/linux/stable/1.0/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
                                 "/files/app/linux/stable/1.0", "/files/app/linux/stable/1.0/app.zip/x"}) {
    r = client_.get(service.baseUrl() + path);
    EXPECT_EQ(r.status_code, 404) << path;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << path;
  }
}

TEST(UpdateServiceProcessTest, PrintsListeningLineHelpAndStopsOnTerm) {
  TempDir root;
  const RunResult help = runProcess({std::string(TAVRIN_BIN_DIR) + "/tavrin-update-service", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* option : {"--root", "--host", "--port", "--cert", "--key", "--admin-password",
                             "TR_SERVICE_ADMIN_PASSWORD", "--throttle-bytes-per-second"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  EXPECT_NE(runProcess({std::string(TAVRIN_BIN_DIR) + "/tavrin-update-service"}).exit_code, 0);

  const int port = freeTcpPort();
  TempDir logs;
  ChildProcess child({std::string(TAVRIN_BIN_DIR) + "/tavrin-update-service", "--root", root.path().string(), "--port",
                      std::to_string(port)},
                     {}, (logs / "out").string());
  ASSERT_TRUE(eventually([&] { return readFile(logs / "out").find('\n') != std::string::npos; }));
  EXPECT_EQ(readFile(logs / "out"), "Listening on http://127.0.0.1:" + std::to_string(port) + "\n");
  child.stop();  // a polite stop (SIGTERM) first
  EXPECT_EQ(child.wait(std::chrono::seconds(5)), 0);
}
