// Redirects from https: nginx with TLS on 127.0.0.1 sends the launcher elsewhere, and a plain
// server on 127.0.0.1 notes every connection it gets.
#include <gtest/gtest.h>

#include "net/http_client.h"
#include "net/servers.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::testing;

namespace {

// nginx serving one file over plain HTTP and over TLS, its /away/ paths redirecting to `target`
// (the request's path and query kept) and its /elsewhere/ paths to the file over TLS.
class RedirectingNginx {
 public:
  explicit RedirectingNginx(const std::string& target) {
    makeTestCertificates(dir_.path(), {{"server", "IP:127.0.0.1"}});
    writeFile(dir_ / "site" / "build.bin", "build bytes");
    tls_port_ = freeTcpPort();
    const std::string tls = "https://127.0.0.1:" + std::to_string(tls_port_);
    nginx_ = std::make_unique<NginxServer>(
        dir_ / "site", "listen 127.0.0.1:" + std::to_string(tls_port_) + " ssl;\n    ssl_certificate " +
                           (dir_ / "server.pem").string() + ";\n    ssl_certificate_key " +
                           (dir_ / "server.key").string() + ";\n    location /away/ { return 302 " + target +
                           "$request_uri; }\n    location /elsewhere/ { return 302 " + tls + "/build.bin; }");
    if (!waitForPort(tls_port_, std::chrono::seconds(10))) throw std::runtime_error("nginx does not listen for TLS");
  }
  std::string httpsUrl(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(tls_port_) + path; }
  std::string httpUrl(const std::string& path) const { return nginx_->baseUrl() + path; }
  fs::path caBundle() const { return dir_ / "ca.pem"; }

 private:
  TempDir dir_;
  int tls_port_ = 0;
  std::unique_ptr<NginxServer> nginx_;
};

}  // namespace

// An https request follows redirects to https only: a check with the admin password in its query
// that is sent on to a plain (or another scheme's) address fails with the reason, and the plain
// server never even sees a connection. Plain requests and https-to-https redirects are followed
// as before.
TEST(RedirectPolicy, HttpsIsNeverSentOnToAnotherScheme) {
  if (NginxServer::program().empty()) GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh)";
  ScriptedServer plain([](auto& c, const std::string&) { c.send(httpReply(200, "build bytes")); });
  const std::string plainBase = "http://127.0.0.1:" + std::to_string(plain.port());
  const RedirectingNginx toPlain(plainBase);
  const RedirectingNginx toFtp("ftp://127.0.0.1:" + std::to_string(plain.port()));
  const std::string query = "/away/updates/check?app_id=app&channel=beta&admin_password=s3cret";
  struct Case {
    const char* name;
    std::string url;
    const RedirectingNginx& site;
    bool followed;
    const char* refusal;  // what the error names when not followed
  } cases[] = {
      {"https to http", toPlain.httpsUrl(query), toPlain, false, "Refused a redirect from https to http:"},
      {"https to ftp", toFtp.httpsUrl(query), toFtp, false, "Refused a redirect from https to ftp:"},
      {"https to https", toPlain.httpsUrl("/elsewhere/x"), toPlain, true, ""},
      {"http to http", toPlain.httpUrl(query), toPlain, true, ""},
  };
  HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv bundle("TR_CA_BUNDLE", c.site.caBundle().string());
    const int before = plain.connections();
    const HttpResponse got = client.get(c.url);
    TempDir out;
    const DownloadResult downloaded = client.downloadFile(c.url, out / "build.bin", nullptr);
    EXPECT_EQ(got.success, c.followed) << got.error;
    EXPECT_EQ(downloaded.success, c.followed) << downloaded.error;
    if (c.followed) {
      EXPECT_EQ(got.body, "build bytes");
      EXPECT_EQ(readFile(out / "build.bin"), "build bytes");
      continue;
    }
    EXPECT_EQ(got.error.rfind(c.refusal, 0), 0u) << got.error;
    EXPECT_EQ(downloaded.error.rfind(c.refusal, 0), 0u) << downloaded.error;
    EXPECT_FALSE(fs::exists(out / "build.bin"));
    EXPECT_EQ(plain.connections(), before) << "the plain server was reached";
  }
  // Whatever reached the plain server came from the plain request.
  for (const std::string& request : plain.requests())
    EXPECT_EQ(request.rfind("GET /away/updates/check?", 0), 0u) << request;
}
