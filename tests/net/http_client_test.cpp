/*
 * Tests HttpClient against in-process servers with scripted replies and against an update-service
 * process: header handling in GET and POST, the 1 MiB reply cap, redirects limited to http and
 * https, percent-encoding, certificate checks and whole-file downloads. A global test environment
 * points XDG_DATA_HOME at a temporary folder before any test runs, so tests can read back what the
 * client logged. Download tests check the result's fields, throttled progress and cancellation.
 * They also check that every failure leaves an existing destination as it was, with no .tmp file
 * beside it.
 */
#include <gtest/gtest.h>
#include <cstdio>

#include <random>

#include "net/http_client.h"
#include "net/servers.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

// The launcher log of this test process goes to a folder of its own, read by the tests.
class LogFolder : public ::testing::Environment {
 public:
  // Runs once before any test, so the launcher log lands in dir_/TavrinApp/launcher.log for text()
  // to read.
  void SetUp() override { setEnv("XDG_DATA_HOME", dir_.path().string()); }
  static std::string logText(const TempDir& dir) { return readFile(dir.path() / "TavrinApp" / "launcher.log"); }
  std::string text() const { return logText(dir_); }

 private:
  TempDir dir_;
};
// gtest takes ownership of the environment; the pointer is kept so tests can read the log it
// collects.
LogFolder* const logFolder = static_cast<LogFolder*>(::testing::AddGlobalTestEnvironment(new LogFolder));

// First 64 characters of sha256sum's output, the hex digest, computed apart from the client.
std::string sha256sum(const fs::path& file) {
  auto run = runProcess({"sha256sum", file.string()});
  return run.out.substr(0, 64);
}

}  // namespace

// ---- GET and POST ---------------------------------------------------------------------------

TEST(HttpGet, KeepsErrorPageStatusAndHeadersByTheHeaderRule) {
  ScriptedServer server([](auto& c, const std::string&) {
    // Header values with surrounding blanks, only blanks, a repeated name and mixed case pin down
    // how the client stores reply headers.
    c.send(httpReply(404, "<h1>gone</h1>",
                     "X-Spaced:   1234  \r\nX-Empty: \t \r\nX-Twice: one\r\nX-Twice: two\r\nX-Case: Value\r\n",
                     "Not Found"));
  });
  HttpClient client;
  const HttpResponse r = client.get(server.url("/missing"), {{"B-Second", "2"}, {"A-First", "1"}});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.status_code, 404);
  // An HTTP error status is no transport error: success is false, but error stays empty and the
  // status and body are kept.
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.body, "<h1>gone</h1>");
  // Values lose their leading and trailing spaces and tabs, a blank-only value becomes empty, a
  // repeated name keeps its last value, and names keep their case with case-sensitive lookup.
  EXPECT_EQ(r.headers.at("X-Spaced"), "1234");
  EXPECT_EQ(r.headers.at("X-Empty"), "");
  EXPECT_EQ(r.headers.at("X-Twice"), "two");
  EXPECT_EQ(r.headers.at("X-Case"), "Value");
  EXPECT_EQ(r.headers.count("x-case"), 0u);
  const std::string request = server.requests().at(0);
  EXPECT_NE(request.find("User-Agent: TavrinLauncher/1.0\r\n"), std::string::npos);
  // Extra headers go out in name order, not in the order given.
  EXPECT_NE(request.find("A-First: 1\r\nB-Second: 2\r\n"), std::string::npos) << request;
}

TEST(HttpGet, FailsWithLibcurlTextForHostThatDoesNotResolveOrRefuses) {
  HttpClient client;
  // The reserved .invalid domain never resolves, and the second URL names a local port expected to
  // refuse; both fail before any HTTP status, so status_code stays 0.
  for (const std::string& url : {std::string("http://no-such-host.invalid/"), "http://127.0.0.1:" + std::to_string(freeTcpPort()) + "/"}) {
    const HttpResponse r = client.get(url);
    EXPECT_FALSE(r.success) << url;
    EXPECT_EQ(r.status_code, 0) << url;
    EXPECT_FALSE(r.error.empty()) << url;
  }
}

TEST(HttpGet, RefusesRepliesAboveOneMebibyteWithOrWithoutStatedLength) {
  // 1 << 20 | 1 is 1048577 bytes, one over the cap; exact is 1048576 bytes and must still pass.
  const std::string big(1 << 20 | 1, 'x');
  const std::string exact(1 << 20, 'y');
  struct Case {
    const char* name;
    std::string reply;
    bool accepted;
  } cases[] = {
      {"stated length", httpReply(200, big), false},
      {"chunked, no length", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n100001\r\n" + big + "\r\n0\r\n\r\n", false},
      {"exactly the cap", httpReply(200, exact), true},
  };
  HttpClient client;
  for (const auto& c : cases) {
    ScriptedServer server([&](auto& conn, const std::string&) { conn.send(c.reply); });
    const HttpResponse r = client.get(server.url());
    EXPECT_EQ(r.success, c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_EQ(r.body.size(), exact.size()) << c.name;
    } else {
      // A refused reply hands back no partial body, and its error says it was refused.
      EXPECT_TRUE(r.body.empty()) << c.name;
      EXPECT_NE(r.error.find("refused"), std::string::npos) << c.name << ": " << r.error;
    }
  }
}

TEST(HttpPost, SendsBodyExactlyAndReportsStatus) {
  // Five bytes with a NUL inside; a body cut at the NUL would end the request after "a".
  const std::string body("a\0b&c", 5);
  ScriptedServer server([](auto& c, const std::string&) { c.send(httpReply(201, "{\"ok\":true}")); });
  HttpClient client;
  const HttpResponse r = client.post(server.url("/submit"), body, {{"Content-Type", "application/json"}});
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.status_code, 201);
  EXPECT_EQ(r.body, "{\"ok\":true}");
  const std::string request = server.requests().at(0);
  // rfind at position 0 checks that the request line starts with the method and path.
  EXPECT_EQ(request.rfind("POST /submit ", 0), 0u);
  EXPECT_NE(request.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(request.substr(request.size() - body.size()), body);
}

TEST(HttpGet, FollowsOnlyHttpAndHttps) {
  ScriptedServer target([](auto& c, const std::string&) { c.send(httpReply(200, "landed")); });
  ScriptedServer redirector([&](auto& c, const std::string& request) {
    const bool toFile = request.find("/to-file") != std::string::npos;
    // Paths containing /to-file redirect to a file: URL, every other path to the target server.
    c.send(httpReply(302, "", "Location: " + (toFile ? std::string("file:///etc/hostname") : target.url("/x")) + "\r\n"));
  });
  HttpClient client;
  EXPECT_EQ(client.get(redirector.url("/to-http")).body, "landed");
  const HttpResponse viaFile = client.get(redirector.url("/to-file"));
  // A redirect to file: fails with an error instead of reading the local file; a direct file: URL
  // fails too and returns no body.
  EXPECT_FALSE(viaFile.success);
  EXPECT_FALSE(viaFile.error.empty());
  const HttpResponse direct = client.get("file:///etc/hostname");
  EXPECT_FALSE(direct.success);
  EXPECT_TRUE(direct.body.empty());
}

TEST(HttpEscape, PercentEncodesAllButUnreserved) {
  // Only A-Z, a-z, 0-9, '-', '_', '.' and '~' stay as they are; every other byte becomes %XX in
  // uppercase hex, a space becomes %20, and é becomes its two UTF-8 bytes %C3%A9.
  EXPECT_EQ(HttpClient::escape("p&ss #1"), "p%26ss%20%231");
  EXPECT_EQ(HttpClient::escape("A-z_0.9~"), "A-z_0.9~");
  EXPECT_EQ(HttpClient::escape("a=b/c?d+é"), "a%3Db%2Fc%3Fd%2B%C3%A9");
}

// ---- HTTPS ----------------------------------------------------------------------------------

class Https : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    makeTestCertificates(dir_->path(), {{"good", "IP:127.0.0.1,DNS:localhost"}, {"wronghost", "DNS:other.example"}});
    // The update service serves this file under /files/app/linux/stable/1.0/app.bin.
    writeFile(dir_->path() / "root" / "app" / "linux" / "stable" / "1.0" / "app.bin", "build bytes");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // A pointer, so the folder is made and removed with the suite, not per test.
  static TempDir* dir_;
};
TempDir* Https::dir_ = nullptr;

TEST_F(Https, VerifiesCertificateAgainstTrustedSetAndHostWithoutRetrying) {
  if (!systemTrustIsTestable()) GTEST_SKIP() << "the system's trust decisions cannot be checked on this platform";
  struct Case {
    const char* name;
    const char* cert;
    bool trustTestCa;
    bool works;
  } cases[] = {
      {"test CA trusted through TR_CA_BUNDLE", "good", true, true},
      {"certificate of an unknown CA", "good", false, false},
      {"certificate for another host", "wronghost", true, false},
  };
  HttpClient client;
  for (const auto& c : cases) {
    const std::string cert = (dir_->path() / (std::string(c.cert) + ".pem")).string();
    const std::string key = (dir_->path() / (std::string(c.cert) + ".key")).string();
    UpdateServiceProcess service(dir_->path() / "root", {"--cert", cert, "--key", key});
    ASSERT_EQ(service.baseUrl().rfind("https://127.0.0.1:", 0), 0u);
    // The test CA is trusted only in the cases that set it; the unknown-CA case leaves
    // TR_CA_BUNDLE unset.
    ScopedEnv bundle("TR_CA_BUNDLE", c.trustTestCa ? std::optional<std::string>((dir_->path() / "ca.pem").string())
                                                   : std::nullopt);
    const HttpResponse r = client.get(service.baseUrl() + "/updates/versions?app_id=app&platform=linux");
    EXPECT_EQ(r.success, c.works) << c.name << ": " << r.error;
    TempDir out;
    const DownloadResult d =
        client.downloadFile(service.baseUrl() + "/files/app/linux/stable/1.0/app.bin", out / "app.bin", nullptr);
    EXPECT_EQ(d.success, c.works) << c.name << ": " << d.error;
    if (c.works) {
      EXPECT_EQ(readFile(out / "app.bin"), "build bytes");
      // Exactly two requests, the check and the download: nothing was retried.
      EXPECT_EQ(service.requestCount(), 2);
    } else {
      EXPECT_EQ(r.status_code, 0);
      EXPECT_FALSE(r.error.empty());
      EXPECT_FALSE(fs::exists(out / "app.bin"));
      EXPECT_FALSE(fs::exists(out / "app.bin.tmp"));
      // Not a single request got through: nothing was retried without verification.
      EXPECT_TRUE(eventually([] { return true; }, 200ms));
      EXPECT_EQ(service.requestCount(), 0) << c.name << "\n" << service.output();
    }
  }
  // The failing cases must have logged their verification failure.
  EXPECT_NE(logFolder->text().find("[ERROR] Certificate verification failed"), std::string::npos);
}

// ---- Downloads from the update service -------------------------------------------------------

class Download : public ::testing::Test {
 protected:
  // Writes the build where the update service looks for that version of app on linux, stable
  // channel.
  fs::path publish(const std::string& version, const std::string& bytes) {
    const fs::path file = root_.path() / "app" / "linux" / "stable" / version / "build.bin";
    writeFile(file, bytes);
    return file;
  }
  std::string fileUrl(const UpdateServiceProcess& s, const std::string& version) {
    return s.baseUrl() + "/files/app/linux/stable/" + version + "/build.bin";
  }
  TempDir root_;
  TempDir out_;
};

// 1,000,000 bytes at 400000 bytes a second take about 2.5 s, long enough for several 250 ms
// progress reports.
TEST_F(Download, ReportsBandedThrottledProgressAndHandsBackTheDigest) {
  const fs::path published = publish("1.0", randomBytes(1'000'000));
  UpdateServiceProcess service(root_.path(), {"--throttle-bytes-per-second", "400000"});
  // An existing destination must be replaced by the download.
  writeFile(out_ / "build.bin", "previous build");

  struct Report {
    int64_t received;
    int64_t total;
    int64_t speed;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Report> reports;
  HttpClient client;
  const auto started = std::chrono::steady_clock::now();
  const DownloadResult r = client.downloadFile(fileUrl(service, "1.0"), out_ / "build.bin", [&](int64_t received, int64_t total, int64_t v) {
    reports.push_back({received, total, v, std::chrono::steady_clock::now()});
  });
  const auto elapsed = std::chrono::steady_clock::now() - started;

  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.status_code, 200);
  EXPECT_EQ(r.bytes, 1'000'000);
  EXPECT_EQ(r.sha256, sha256sum(published));
  EXPECT_EQ(readFile(out_ / "build.bin"), readFile(published));
  EXPECT_FALSE(fs::exists(out_ / "build.bin.tmp"));

  ASSERT_GE(reports.size(), 3u);
  // At most one report per 250 ms, and never one in the first 250 ms.
  EXPECT_LE(static_cast<double>(reports.size()), std::chrono::duration<double>(elapsed).count() * 4);
  // 240 ms rather than 250 ms leaves room for timer jitter.
  EXPECT_GE(reports.front().at - started, 240ms);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].total, 1'000'000);
    EXPECT_GT(reports[i].received, 0);
    EXPECT_LE(reports[i].received, 1'000'000);
    if (i > 0) {
      EXPECT_GE(reports[i].received, reports[i - 1].received);
      EXPECT_GE(reports[i].at - reports[i - 1].at, 240ms);
    }
    // The smoothed rate tracks the service's throttle, not some wild figure.
    EXPECT_GT(reports[i].speed, 100'000) << i;
    EXPECT_LT(reports[i].speed, 1'600'000) << i;
  }
  EXPECT_GT(reports.back().received, 300'000);
}

TEST_F(Download, CancelStopsTransferAndLeavesNothingBehind) {
  publish("1.0", randomBytes(1'000'000));
  // A slower throttle keeps the transfer running when the first report cancels it.
  UpdateServiceProcess service(root_.path(), {"--throttle-bytes-per-second", "200000"});
  CancelToken cancel;
  HttpClient client;
  int reportsAfterCancel = 0;
  const DownloadResult r = client.downloadFile(
      fileUrl(service, "1.0"), out_ / "build.bin",
      [&](int64_t, int64_t, int64_t) {
        if (cancel.cancelled()) ++reportsAfterCancel;
        cancel.cancel();
      },
      &cancel);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Download cancelled");
  EXPECT_LE(reportsAfterCancel, 1);
  EXPECT_FALSE(fs::exists(out_ / "build.bin"));
  EXPECT_FALSE(fs::exists(out_ / "build.bin.tmp"));
}

TEST_F(Download, ErrorStatusIsAFailedDownloadAndIsLogged) {
  UpdateServiceProcess service(root_.path());
  writeFile(out_ / "build.bin", "previous build");
  HttpClient client;
  // Version 9.9 was never published, so the service answers 404.
  const DownloadResult r = client.downloadFile(fileUrl(service, "9.9"), out_ / "build.bin", nullptr);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.status_code, 404);
  EXPECT_EQ(r.error, "HTTP 404");
  // The failed download leaves the previous file untouched.
  EXPECT_EQ(readFile(out_ / "build.bin"), "previous build");
  EXPECT_FALSE(fs::exists(out_ / "build.bin.tmp"));
  EXPECT_NE(logFolder->text().find("[ERROR] Download failed: HTTP 404"), std::string::npos);
}

TEST_F(Download, PlantedLinkAtTemporaryNameDoesNotRedirectTheWrite) {
  publish("1.0", "fresh build");
  UpdateServiceProcess service(root_.path());
  writeFile(out_ / "victim.txt", "precious");
  std::error_code linkError;
  // A symbolic link at the name the download writes to first; the client must not follow it into
  // victim.txt.
  fs::create_symlink(out_ / "victim.txt", out_ / "build.bin.tmp", linkError);
  if (linkError) GTEST_SKIP() << "no symbolic links here: " << linkError.message();
  HttpClient client;
  const DownloadResult r = client.downloadFile(fileUrl(service, "1.0"), out_ / "build.bin", nullptr);
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(readFile(out_ / "victim.txt"), "precious");
  EXPECT_EQ(readFile(out_ / "build.bin"), "fresh build");
  // The finished file is a regular file, not the planted link renamed.
  EXPECT_FALSE(fs::is_symlink(out_ / "build.bin"));
}

TEST_F(Download, WriteFailureEndsTransferWithoutIncompleteFile) {
  // 3,000,000 bytes against a 1,500,000-byte limit, so writing fails about half-way.
  publish("1.0", randomBytes(3'000'000));
  UpdateServiceProcess service(root_.path());
  writeFile(out_ / "build.bin", "previous build");
  // A file-size limit stands in for a full disk: writes past it fail with EFBIG.
  std::string error;
  // Empty when the platform has no such limit; otherwise it holds the lambda's verdict.
  const auto failedAsExpected = runWithFileSizeLimit(
      [&] {
        HttpClient client;
        const DownloadResult r = client.downloadFile(fileUrl(service, "1.0"), out_ / "build.bin", nullptr);
        // Prints an unexpected error, so a failure shows what the client said.
        if (!r.success && r.error.find("Failed to write download file") == std::string::npos)
          std::fprintf(stderr, "unexpected error: %s\n", r.error.c_str());
        return !r.success && r.error.find("Failed to write download file") != std::string::npos;
      },
      1'500'000);
  if (!failedAsExpected) GTEST_SKIP() << "no per-process file-size limit on this platform";
  EXPECT_TRUE(*failedAsExpected);
  EXPECT_EQ(readFile(out_ / "build.bin"), "previous build");
  EXPECT_FALSE(fs::exists(out_ / "build.bin.tmp"));
}

// ---- Downloads from servers that misbehave ---------------------------------------------------

TEST(DownloadMisbehaviour, EveryBrokenTransferFailsAndLeavesDestinationAlone) {
  const std::string half(500, 'h');
  struct Case {
    const char* name;
    ScriptedServer::Script script;
  } cases[] = {
      {"fewer bytes than announced",
       [&](auto& c, const std::string&) { c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + half); }},
      {"connection dropped inside a chunk",
       [&](auto& c, const std::string&) {
         // Chunk size 3e8 is 1000 in hex; only 500 bytes follow.
         c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + half);
       }},
      {"stalls after the first bytes",
       [&](auto& c, const std::string&) {
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + half);
         // 20 s of silence is far past the 2 s stall limit set below.
         c.pause(20s);
       }},
      {"server error page", [&](auto& c, const std::string&) { c.send(httpReply(500, "<h1>oops</h1>")); }},
      {"redirect to another scheme",
       [&](auto& c, const std::string&) { c.send(httpReply(302, "", "Location: ftp://127.0.0.1:1/build.bin\r\n")); }},
  };
  HttpClientOptions options;
  options.stall_limit = 2s;
  options.retry_pauses = {10ms, 10ms, 10ms, 10ms};  // every attempt meets the same fault
  HttpClient client(options);
  for (auto& c : cases) {
    ScriptedServer server(c.script);
    TempDir out;
    writeFile(out / "build.bin", "previous build");
    const DownloadResult r = client.downloadFile(server.url("/build.bin"), out / "build.bin", nullptr);
    EXPECT_FALSE(r.success) << c.name;
    EXPECT_FALSE(r.error.empty()) << c.name;
    EXPECT_EQ(readFile(out / "build.bin"), "previous build") << c.name;
    EXPECT_FALSE(fs::exists(out / "build.bin.tmp")) << c.name;
  }
}

TEST(DownloadMisbehaviour, NonHttpSchemeIsRefusedBeforeAnyConnection) {
  ScriptedServer server([](auto& c, const std::string&) { c.send(httpReply(200, "never")); });
  TempDir out;
  HttpClient client;
  // The ftp URL points at the live server's port, so any connection attempt would show in its
  // count.
  for (const std::string& url : {"ftp://127.0.0.1:" + std::to_string(server.port()) + "/build.bin", std::string("file:///etc/hostname")}) {
    const DownloadResult r = client.downloadFile(url, out / "build.bin", nullptr);
    EXPECT_FALSE(r.success) << url;
    EXPECT_FALSE(fs::exists(out / "build.bin")) << url;
    EXPECT_FALSE(fs::exists(out / "build.bin.tmp")) << url;
  }
  EXPECT_EQ(server.connections(), 0);
}
