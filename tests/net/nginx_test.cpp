// A static web server in place of the reference service: Debian's nginx answers the resumed
// and partial downloads the launcher makes (Range with If-Range) the same way.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <ctime>

#include "net/http_client.h"
#include "net/servers.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::testing;

TEST(Nginx, AnswersRangeAndIfRangeAsTheLauncherUsesThem) {
  // The test is skipped rather than failed when no nginx program is found.
  if (NginxServer::program().empty()) GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh)";
  TempDir site;
  std::string bytes;
  // The file is 20,000 bytes of the repeating alphabet, so the tail asked for from offset 12000 is
  // 8,000 known bytes.
  for (int i = 0; i < 20'000; ++i) bytes += static_cast<char>('a' + i % 26);
  writeFile(site / "app" / "linux" / "stable" / "1.0" / "app.zip", bytes);
  NginxServer nginx(site.path());
  HttpClient client;
  const std::string url = nginx.baseUrl() + "/app/linux/stable/1.0/app.zip";

  const HttpResponse whole = client.get(url);
  ASSERT_EQ(whole.status_code, 200);
  EXPECT_EQ(whole.body, bytes);
  // The ETag and Last-Modified of the full answer serve below as If-Range values that match the
  // file; at() fails the test if nginx sent neither.
  const std::string etag = whole.headers.at("ETag");
  const std::string lastModified = whole.headers.at("Last-Modified");
  ASSERT_FALSE(etag.empty());
  // rfind with start 0 returns 0 only when the tag begins with "W/", so this requires a strong
  // tag.
  EXPECT_NE(etag.rfind("W/", 0), 0u) << "a weak tag cannot carry a resume";

  struct Case {
    std::string ifRange;  // empty: none
    int status;
  } cases[] = {{"", 206}, {etag, 206}, {lastModified, 206}, {"\"0-0\"", 200}, {"Thu, 01 Jan 1970 00:00:00 GMT", 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE("If-Range: " + c.ifRange);
    std::map<std::string, std::string> headers{{"Range", "bytes=12000-"}};
    if (!c.ifRange.empty()) headers["If-Range"] = c.ifRange;
    HttpResponse r = client.get(url, headers);
    EXPECT_EQ(r.status_code, c.status);
    EXPECT_EQ(r.body, c.status == 206 ? bytes.substr(12000) : bytes);
    // 19999 is the last byte index, size minus one; on a 200 the header is absent, and operator[]
    // then yields an empty string.
    EXPECT_EQ(r.headers["Content-Range"], c.status == 206 ? "bytes 12000-19999/20000" : "");
  }
  EXPECT_NE(nginx.accessLog().find("\"GET /app/linux/stable/1.0/app.zip HTTP/1.1\" 206"), std::string::npos);
}

// The links the service hands out for a password-protected channel are nginx secure_link
// links: a static mirror configured with the same secret serves them and refuses a tampered one.
TEST(Nginx, HonoursTheServicesGuardedLinks) {
  if (NginxServer::program().empty()) GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh)";
  TempDir site;
  const std::string secret = "mirror-secret-42";
  std::string bytes;
  for (int i = 0; i < 5'000; ++i) bytes += static_cast<char>('a' + i % 26);
  writeFile(site / "files" / "app" / "linux" / "beta" / "2.0" / "beta build.bin", bytes);
  UpdateServiceProcess service(site / "files", {"--url-secret", secret}, {{"TR_SERVICE_ADMIN_PASSWORD", "pw"}});
  // secure_link_md5 hashes the expiry, the URI and the secret; an empty $secure_link means a
  // missing or wrong hash, and "0" means the link has expired; both are refused with 403.
  NginxServer nginx(site.path(), "location /files/ {\n"
                                 "      secure_link $arg_md5,$arg_expires;\n"
                                 "      secure_link_md5 \"$secure_link_expires$uri " + secret + "\";\n"
                                 "      if ($secure_link = \"\") { return 403; }\n"
                                 "      if ($secure_link = \"0\") { return 403; }\n"
                                 "    }");
  HttpClient client;
  const HttpResponse check =
      client.get(service.baseUrl() + "/updates/check?app_id=app&platform=linux&channel=beta&current_version=0&admin_password=pw");
  ASSERT_EQ(check.status_code, 200);
  // The link is a path with its query, appended to the mirror's base URL.
  const std::string url = nlohmann::json::parse(check.body).at("url");
  ASSERT_NE(url.find("?md5="), std::string::npos) << url;

  HttpResponse r = client.get(nginx.baseUrl() + url);
  EXPECT_EQ(r.status_code, 200) << nginx.accessLog();
  EXPECT_EQ(r.body, bytes);
  r = client.get(nginx.baseUrl() + url, {{"Range", "bytes=4000-"}});
  EXPECT_EQ(r.status_code, 206);
  EXPECT_EQ(r.body, bytes.substr(4000));

  std::string tampered = url;
  const auto md5 = tampered.find("md5=") + 4;
  // The first hash character is always changed: 'A' becomes 'B', and anything else becomes 'A'.
  tampered[md5] = tampered[md5] == 'A' ? 'B' : 'A';
  const std::string path = url.substr(0, url.find('?'));
  const std::string past = std::to_string(std::time(nullptr) - 60);
  for (const std::string& refused :
       {tampered, path, path + "?md5=" + secureLinkMd5(past, "/files/app/linux/beta/2.0/beta build.bin", secret) + "&expires=" + past}) {
    EXPECT_EQ(client.get(nginx.baseUrl() + refused).status_code, 403) << refused;
    EXPECT_EQ(client.get(service.baseUrl() + refused).status_code, 403) << refused;
  }
}
