/*
 * Exercises UpdateManager's client side: how it builds check and versions URLs, adds the install's
 * rollout number and the admin password, decodes each shape of reply, judges an admin password and
 * reports failures. Most tests point the launcher at a ScriptedServer that gives one canned reply
 * through the TR_API_BASE_URL variable, then read back the request targets the server recorded.
 * One test runs the reference service on a folder tree instead. The fixture writes a launcher
 * config for demo_app before each test, and every manager shares the fixture's HttpClient and
 * ConfigManager.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <thread>

#include "log/trace.h"
#include "net/servers.h"
#include "support/test_support.h"
#include "config/install_id.h"
#include "update/update_manager.h"

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::testing;

namespace {

// Points the launcher at one service for the life of the object.
class BaseUrlOverride {
 public:
  // Remembers any value already set so that the destructor can put it back.
  explicit BaseUrlOverride(const std::string& url) {
    if (const char* old = getenv("TR_API_BASE_URL")) old_ = old;
    setEnv("TR_API_BASE_URL", url);
  }
  ~BaseUrlOverride() {
    // Restores the earlier value, or clears the variable if there was none, so that each case's
    // override ends with its scope.
    if (old_) setEnv("TR_API_BASE_URL", *old_); else unsetEnv("TR_API_BASE_URL");
  }

 private:
  // Empty when the variable was unset before construction.
  std::optional<std::string> old_;
};

class ServiceClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every manager made by the fixture reads this config, so checks default to demo_app on linux
    // at version 1.0.
    writeFile(dir_ / "config" / "launcher_config.json",
              R"({"app_id": "demo_app", "platform": "linux", "channel": "stable", "current_version": "1.0"})");
  }
  UpdateManager makeManager() { return UpdateManager(&http_, config_); }
  // What the launcher adds to its questions about demo_app: the number of the id it keeps.
  std::string rolloutQuery() const {
    const auto id = InstallId::fromText(readFile(dir_ / "data" / kInstallIdFileName));
    // Reads the kept id file again on each call. The file is there only after a check has run, so
    // callers build the expected query after the request.
    return id ? "&rollout=" + std::to_string(*id->rolloutNumber("demo_app")) : "(no install id)";
  }

  TempDir dir_;
  // Declared after dir_ because members are initialised in declaration order and this one takes
  // its folders from dir_.
  ConfigManager config_{dir_ / "config", dir_ / "data"};
  HttpClient http_;
};

// A service that answers every request with one canned reply.
ScriptedServer cannedService(int status, const std::string& body) {
  // The handler ignores the request text, and the server still records each target for target(i).
  return ScriptedServer([status, body](auto& c, const std::string&) { c.send(httpReply(status, body)); });
}

}  // namespace

TEST_F(ServiceClient, JoinsBaseUrlAndEncodesQuery) {
  auto service = cannedService(200, R"({"update_available": false})");
  const std::string origin = "http://127.0.0.1:" + std::to_string(service.port());
  struct Case {
    std::string base;
    std::string channel;
    std::string password;
    std::string target;
  } cases[] = {
      {origin, "stable", "", "/updates/check?app_id=demo_app&platform=linux&channel=stable&current_version=1.2"},
      {origin + "/", "stable", "x", "/updates/check?app_id=demo_app&platform=linux&channel=stable&current_version=1.2"},
      {origin + "//", "beta", "", "//updates/check?app_id=demo_app&platform=linux&channel=beta&current_version=1.2"},
      {origin + "/api/", "beta", "p&ss #1",
       "/api/updates/check?app_id=demo_app&platform=linux&channel=beta&current_version=1.2&admin_password=p%26ss%20%231"},
      {origin, "Beta", "secret", "/updates/check?app_id=demo_app&platform=linux&channel=Beta&current_version=1.2"},
  };
  UpdateManager manager = makeManager();
  // Indexes the server's recorded targets, one per request, in the order they were sent.
  std::size_t i = 0;
  for (const auto& c : cases) {
    // Lives for one iteration, so each case sees only its own base URL.
    BaseUrlOverride base(c.base);
    const auto result = manager.checkForUpdates(c.channel, "1.2", c.password);
    EXPECT_TRUE(result.success) << c.base << " " << result.error;
    // The install's rollout number comes last.
    EXPECT_EQ(service.target(i++), c.target + rolloutQuery()) << c.base;
  }

  BaseUrlOverride base(origin + "/");
  ASSERT_TRUE(manager.fetchAvailableVersions().success);
  // After the five cases i is 5, the sixth request. The versions query carries no channel, version
  // or password.
  EXPECT_EQ(service.target(i), "/updates/versions?app_id=demo_app&platform=linux" + rolloutQuery());
}

// The service learns the install's rollout number for the application asked about, the same on
// every check and from every launcher process, and never the install id it is derived from.
TEST_F(ServiceClient, SendsTheRolloutNumberAndNeverTheInstallId) {
  auto service = cannedService(200, R"({"update_available": false})");
  BaseUrlOverride base(service.url(""));
  ASSERT_TRUE(makeManager().checkForUpdates("stable", "1.0", "").success);
  // Read only after the first check, which is what leaves the id file in the data folder.
  const auto id = InstallId::fromText(readFile(dir_ / "data" / kInstallIdFileName));
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(makeManager().checkForUpdates("stable", "1.0", "").success);
  ASSERT_TRUE(makeManager().fetchAvailableVersions().success);
  const std::string number = "&rollout=" + std::to_string(*id->rolloutNumber("demo_app"));
  for (std::size_t i = 0; i < 3; ++i) {
    // All three requests, from three separate managers, carry the same number, so it comes from
    // the kept id and is not drawn per process.
    EXPECT_NE(service.target(i).find(number), std::string::npos) << service.target(i);
    EXPECT_EQ(service.target(i).find(id->text()), std::string::npos) << service.target(i);
  }

  // Another application: the number of the same id for that application.
  writeFile(dir_ / "config" / "launcher_config.json",
            R"({"app_id": "other_app", "platform": "linux", "channel": "stable", "current_version": "1.0"})");
  // The manager reads the rewritten config, so the number is derived for other_app from the same
  // id.
  ASSERT_TRUE(makeManager().checkForUpdates("stable", "1.0", "").success);
  EXPECT_NE(service.target(3).find("&rollout=" + std::to_string(*id->rolloutNumber("other_app"))), std::string::npos)
      << service.target(3);

  // An install that cannot keep an id sends no number (outside every partial rollout) rather
  // than a new one on every start.
  writeFile(dir_ / "unusable", "a file, not a folder");
  // Its data folder is a plain file, so no id can be stored and the check goes out without a
  // rollout parameter.
  ConfigManager unusable{dir_ / "config", dir_ / "unusable"};
  ASSERT_TRUE(UpdateManager(&http_, unusable).checkForUpdates("stable", "1.0", "").success);
  EXPECT_EQ(service.target(4).find("rollout="), std::string::npos) << service.target(4);
}

TEST_F(ServiceClient, NeverPrintsTheAdminPassword) {
  auto service = cannedService(200, R"({"update_available": false})");
  BaseUrlOverride base(service.url(""));
  std::FILE* capture = std::tmpfile();
  // Routes trace output to a temporary file so the test can search everything both calls printed.
  setTraceStream(capture);
  UpdateManager manager = makeManager();
  (void)manager.checkForUpdates("beta", "1.0", "hunter2-secret");
  (void)manager.verifyAdminPassword("beta", "hunter2-secret");
  // Switched back before the file is closed, so later traces never reach a closed stream.
  setTraceStream(stdout);
  std::rewind(capture);
  std::string printed;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, capture)) printed.append(buffer, n);
  std::fclose(capture);
  EXPECT_NE(printed.find("[UpdateManager] Checking updates for app_id=demo_app, current_version=1.0"), std::string::npos)
      << printed;
  EXPECT_EQ(printed.find("hunter2"), std::string::npos) << printed;
  // The password is still sent to the service; only the trace leaves it out.
  EXPECT_NE(service.target(0).find("admin_password=hunter2-secret"), std::string::npos);
}

TEST_F(ServiceClient, DecodesEveryCheckReplyShape) {
  struct Expect {
    bool success;
    // The check below compares a prefix only when this value ends in ": ", and then requires more
    // text after it.
    std::string error;  // exact result error, or a prefix when it ends in ": "
    bool update_available = false;
    std::string version, url;
    int64_t size = 0;
    std::string sha256, info_error, message;
  };
  struct Case {
    const char* name;
    int status;
    std::string body;
    Expect expect;
  } cases[] = {
      {"only update_available false", 200, R"({"update_available": false})",
       {true, "", false, "", "", 0, "", "", "Everything is up to date"}},
      {"update with a path url", 200, R"({"update_available": true, "version": "2.0", "url": "/files/a.zip", "message": "ignored"})",
       {true, "", true, "2.0", "BASE/files/a.zip", 0, "", "", ""}},
      {"relative url kept", 200, R"({"update_available": true, "version": "2.0", "url": "files/a.zip"})",
       {true, "", true, "2.0", "files/a.zip", 0, "", "", ""}},
      {"absolute url kept", 200, R"({"update_available": true, "url": "https://cdn.example/a.zip", "size": 3000000000, "sha256": "ab"})",
       {true, "", true, "", "https://cdn.example/a.zip", 3000000000, "ab", "", ""}},
      {"service error", 200, R"({"update_available": false, "error": "invalid_admin_password", "message": "Invalid admin password"})",
       {true, "", false, "", "", 0, "", "invalid_admin_password", "Invalid admin password"}},
      {"other keys ignored", 200, R"({"update_available": false, "channel": 7, "message": "Nothing new"})",
       {true, "", false, "", "", 0, "", "", "Nothing new"}},
      {"wrong type of flag", 200, R"({"update_available": "yes"})", {false, "Error checking updates: ", false, "", "", 0, "", "", ""}},
      {"null version", 200, R"({"update_available": true, "version": null})", {false, "Error checking updates: ", false, "", "", 0, "", "", ""}},
      {"error not a string", 200, R"({"update_available": false, "error": 5})", {false, "Error checking updates: ", false, "", "", 0, "", "", ""}},
      {"root is an array", 200, R"([1, 2])", {false, "Error checking updates: ", false, "", "", 0, "", "", ""}},
      {"not JSON", 200, "<html>hello</html>", {false, "Error checking updates: ", false, "", "", 0, "", "", ""}},
      {"JSON with comment", 200, "{\"update_available\": false /* no */}", {false, "Error checking updates: ", false, "", "", 0, "", "", ""}},
      {"server error with JSON", 500, R"({"update_available": true})", {false, "HTTP 500", false, "", "", 0, "", "", ""}},
  };
  UpdateManager manager = makeManager();
  for (const auto& c : cases) {
    auto service = cannedService(c.status, c.body);
    const std::string origin = service.url("");
    BaseUrlOverride base(origin + "/");
    const Result<UpdateInfo> r = manager.checkForUpdates("stable", "1.0", "");
    const Expect& e = c.expect;
    EXPECT_EQ(r.success, e.success) << c.name << ": " << r.error;
    // A reply that arrived but cannot be used is the service's fault, never "offline".
    EXPECT_EQ(r.failure, r.success ? UpdateError::None : UpdateError::ServerError) << c.name;
    if (e.error.size() >= 2 && e.error.substr(e.error.size() - 2) == ": ") {
      EXPECT_EQ(r.error.rfind(e.error, 0), 0u) << c.name << ": " << r.error;
      // The decoder's own message must follow the prefix, so an empty detail fails.
      EXPECT_GT(r.error.size(), e.error.size()) << c.name;
    } else {
      EXPECT_EQ(r.error, e.error) << c.name;
    }
    const UpdateInfo& v = r.value;
    std::string url = e.url;
    // A url starting with / is joined to the service origin, not the base with its trailing slash.
    // A relative or absolute url is returned as sent.
    if (url.rfind("BASE", 0) == 0) url = origin + url.substr(4);
    EXPECT_EQ(v.update_available, e.update_available) << c.name;
    EXPECT_EQ(v.version, e.version) << c.name;
    EXPECT_EQ(v.url, url) << c.name;
    // The absolute-url case uses a size of 3000000000, which exceeds 32 bits, so the field must
    // keep it whole.
    EXPECT_EQ(v.size, e.size) << c.name;
    EXPECT_EQ(v.sha256, e.sha256) << c.name;
    EXPECT_EQ(v.error, e.info_error) << c.name;
    // With no update and no message the decoder supplies "Everything is up to date". With an
    // update the service's message is dropped and left empty.
    EXPECT_EQ(v.message, e.message) << c.name;
  }
}

TEST_F(ServiceClient, JudgesAdminPasswordByTheServiceErrorKey) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool valid;
    std::string message;
  } cases[] = {
      {"error with message", 200, R"({"update_available": false, "error": "bad", "message": "Invalid admin password"})", false,
       "Invalid admin password"},
      {"error without message", 200, R"({"update_available": false, "error": "bad"})", false, "Everything is up to date"},
      {"error beside an update", 200, R"({"update_available": true, "error": "bad"})", false, ""},
      {"no error", 200, R"({"update_available": true, "version": "3.0"})", true, ""},
      {"exchange failed", 503, R"({"error": "bad"})", true, ""},
  };
  UpdateManager manager = makeManager();
  for (const auto& c : cases) {
    auto service = cannedService(c.status, c.body);
    BaseUrlOverride base(service.url(""));
    const AdminCheckResult r = manager.verifyAdminPassword("beta", "pw");
    EXPECT_EQ(r.valid, c.valid) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
    // A password check asks about version 0.0.0 on the given channel and sends the password last.
    EXPECT_NE(service.target(0).find("&current_version=0.0.0&admin_password=pw"), std::string::npos) << c.name;
  }
}

TEST_F(ServiceClient, DecodesEveryVersionsReplyShape) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool success;
    std::string error_prefix;
    AvailableVersions expect;
  } cases[] = {
      {"array root", 200, "[1]", true, "", {}},
      {"only stable", 200, R"({"stable": {"available": true, "version": "1.4"}, "nightly": 3})", true, "", {true, "1.4", false, false, "", false}},
      {"both", 200,
       R"({"stable": {"available": true, "version": "1.4"}, "beta": {"available": true, "version": "2.0", "requires_admin_password": true}})",
       true, "", {true, "1.4", false, true, "2.0", true}},
      {"stable is a string", 200, R"({"stable": "1.4"})", false, "Error fetching versions: ", {}},
      {"wrong field type", 200, R"({"beta": {"available": 1}})", false, "Error fetching versions: ", {}},
      {"not JSON", 200, "nope", false, "Error fetching versions: ", {}},
      {"not found", 404, "{}", false, "Failed to fetch versions", {}},
  };
  UpdateManager manager = makeManager();
  for (const auto& c : cases) {
    auto service = cannedService(c.status, c.body);
    BaseUrlOverride base(service.url(""));
    const Result<AvailableVersions> r = manager.fetchAvailableVersions();
    EXPECT_EQ(r.success, c.success) << c.name;
    if (c.success) {
      EXPECT_EQ(r.error, "") << c.name;
    } else if (c.error_prefix == "Failed to fetch versions") {
      EXPECT_EQ(r.error, c.error_prefix) << c.name;
    } else {
      EXPECT_EQ(r.error.rfind(c.error_prefix, 0), 0u) << c.name << ": " << r.error;
    }
    const AvailableVersions& v = r.value;
    EXPECT_EQ(v.stable_available, c.expect.stable_available) << c.name;
    EXPECT_EQ(v.stable_version, c.expect.stable_version) << c.name;
    EXPECT_EQ(v.stable_requires_admin_password, c.expect.stable_requires_admin_password) << c.name;
    EXPECT_EQ(v.beta_available, c.expect.beta_available) << c.name;
    EXPECT_EQ(v.beta_version, c.expect.beta_version) << c.name;
    EXPECT_EQ(v.beta_requires_admin_password, c.expect.beta_requires_admin_password) << c.name;
  }
}

TEST_F(ServiceClient, ReportsTransferFailureWithLibcurlText) {
  // A free port has no listener, so the transfer itself fails and libcurl's text is passed through
  // unchanged.
  BaseUrlOverride base("http://127.0.0.1:" + std::to_string(freeTcpPort()));
  UpdateManager manager = makeManager();
  const auto r = manager.checkForUpdates("stable", "1.0", "");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Couldn't connect to server");
  EXPECT_EQ(r.failure, UpdateError::Offline);
  // The versions call reports only its generic message for the same failure.
  EXPECT_EQ(manager.fetchAvailableVersions().error, "Failed to fetch versions");
}

TEST_F(ServiceClient, WorksAgainstTheReferenceService) {
  TempDir root;
  writeFile(root / "demo_app" / "linux" / "stable" / "1.10" / "demo.zip", "stable build");
  writeFile(root / "demo_app" / "linux" / "beta" / "2.0" / "demo.zip", "beta build");
  const std::string password = "p&ss #1";
  // The reference service takes its admin password from the environment and publishes whatever
  // sits under app/platform/channel/version folders.
  UpdateServiceProcess service(root.path(), {}, {{"TR_SERVICE_ADMIN_PASSWORD", password}});
  BaseUrlOverride base(service.baseUrl() + "/");
  UpdateManager manager = makeManager();

  const auto stable = manager.checkForUpdates("stable", "1.9", "");
  ASSERT_TRUE(stable.success) << stable.error;
  EXPECT_TRUE(stable.value.update_available);
  // 1.10 wins over 1.9, so versions compare part by part as numbers. Compared as text, 1.10 would
  // sort first.
  EXPECT_EQ(stable.value.version, "1.10");
  EXPECT_EQ(stable.value.url, service.baseUrl() + "/files/demo_app/linux/stable/1.10/demo.zip");
  TempDir out;
  const DownloadResult d = http_.downloadFile(stable.value.url, out / "demo.zip", nullptr);
  ASSERT_TRUE(d.success) << d.error;
  // The check reply's sha256 and size describe the served file, and the download's own digest and
  // byte count must match them.
  EXPECT_EQ(d.sha256, stable.value.sha256);
  EXPECT_EQ(d.bytes, stable.value.size);

  EXPECT_FALSE(manager.checkForUpdates("stable", "1.10", "").value.update_available);
  EXPECT_TRUE(manager.verifyAdminPassword("beta", password).valid);
  EXPECT_EQ(manager.checkForUpdates("beta", "0.0.0", password).value.version, "2.0");
  // A prefix of the real password is rejected, and so is an empty one.
  const AdminCheckResult wrong = manager.verifyAdminPassword("beta", "p&ss");
  EXPECT_FALSE(wrong.valid);
  EXPECT_EQ(wrong.message, "Invalid admin password");
  EXPECT_FALSE(manager.verifyAdminPassword("beta", "").valid);

  const auto versions = manager.fetchAvailableVersions();
  ASSERT_TRUE(versions.success) << versions.error;
  EXPECT_EQ(versions.value.stable_version, "1.10");
  EXPECT_EQ(versions.value.beta_version, "2.0");
  EXPECT_TRUE(versions.value.beta_requires_admin_password);
}

TEST_F(ServiceClient, ReportsInstalledVersionAndChannelOverConfiguration) {
  UpdateManager manager = makeManager();
  // With no installed metadata, version and channel come from the launcher config.
  EXPECT_EQ(manager.getCurrentVersion(), "1.0");
  EXPECT_EQ(manager.getInstalledChannel(), "stable");

  const auto loaded = config_.loadConfig();
  ASSERT_TRUE(loaded.success) << loaded.error;
  InstalledMeta meta;
  meta.version = "1.7";
  meta.channel = "beta";
  meta.app_id = "demo_app";
  // The app folder must exist before the metadata can be saved in it.
  fs::create_directories(config_.getAppDirectory(loaded.config));
  ASSERT_TRUE(config_.saveInstalledMeta(loaded.config, meta));
  // Saved metadata takes precedence over the config's version and channel.
  EXPECT_EQ(manager.getCurrentVersion(), "1.7");
  EXPECT_EQ(manager.getInstalledChannel(), "beta");
}

TEST_F(ServiceClient, ServesUiAndWorkerThreadsAtOnce) {
  auto service = cannedService(200, R"({"update_available": false, "stable": {"available": true, "version": "1"}})");
  BaseUrlOverride base(service.url(""));
  UpdateManager manager = makeManager();
  // Atomic because both threads add to it.
  std::atomic<int> failures{0};
  // The worker's checks run on one manager while this thread calls it as well, so the same manager
  // serves both threads at once.
  std::thread worker([&] {
    for (int i = 0; i < 20; ++i) failures += manager.checkForUpdates("stable", "1.0", "").success ? 0 : 1;
  });
  for (int i = 0; i < 20; ++i) {
    failures += manager.fetchAvailableVersions().success ? 0 : 1;
    failures += manager.getCurrentVersion() == "1.0" ? 0 : 1;
  }
  // Joined before the count is read, so every iteration of both threads is included.
  worker.join();
  EXPECT_EQ(failures.load(), 0);
}
