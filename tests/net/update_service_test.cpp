/*
 * Tests the update service binary end to end: each test starts it as a child process through
 * UpdateServiceProcess over a temporary root laid out as app/platform/channel/version/file, then
 * talks to it over HTTP. The fixture publishes builds into that tree, and check and getJson build
 * and send queries to /updates/check and /updates/versions. Replies are compared against external
 * tools (sha256sum, zip, curl, openssl) rather than against the service's own code. Several tests
 * publish or rewrite files while the service runs, so each question must see the tree as it is at
 * that moment. Helpers further down parse HEAD output and tokened links and build ZIP archives.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include <chrono>

#include <nlohmann/json.hpp>

#include <ctime>
#include <iterator>
#include <sstream>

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
  // Writes bytes to root/app/linux/<channel>/<version>/<name> and returns that path; the name
  // defaults to app.zip, which is what most offer URLs in the tests expect.
  fs::path publish(const std::string& channel, const std::string& version, const std::string& bytes,
                   const std::string& name = "app.zip") {
    const fs::path file = root_.path() / "app" / "linux" / channel / version / name;
    writeFile(file, bytes);
    return file;
  }
  // A failed request is only an EXPECT failure, so the body is still parsed; if that body is not
  // JSON, json::parse throws and the test fails there.
  json getJson(const UpdateServiceProcess& s, const std::string& pathAndQuery) {
    const HttpResponse r = client_.get(s.baseUrl() + pathAndQuery);
    EXPECT_TRUE(r.success) << pathAndQuery << " " << r.status_code;
    return json::parse(r.body);
  }
  // The password is escaped and appended only when it is non-empty, so the default leaves out
  // admin_password altogether rather than sending it empty.
  std::string check(const std::string& channel, const std::string& current, const std::string& password = "") {
    std::string q = "/updates/check?app_id=app&platform=linux&channel=" + channel + "&current_version=" + current;
    if (!password.empty()) q += "&admin_password=" + HttpClient::escape(password);
    return q;
  }
  TempDir root_;
  HttpClient client_;
};

}  // namespace

// Each case gets its own TempDir and service, so versions published for one case never leak into
// the next.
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
      // The launcher's own version order: a letter suffix after its number, pre-releases in
      // numeric order before their release.
      {{"1.9", "1.10", "1.10a"}, "1.9", "1.10a"},
      {{"1.10"}, "1.10a", std::nullopt},
      {{"2.0.0-rc2", "2.0.0-rc10", "1.9"}, "1.9", "2.0.0-rc10"},
      {{"2.0.0"}, "2.0.0-rc10", "2.0.0"},
  };
  // Published builds hold "build <version>" so they are non-empty files; the content itself is
  // never checked here.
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
      // An up-to-date reply must be exactly this object, with no other fields such as version or
      // url left over.
      EXPECT_EQ(reply, json({{"update_available", false}, {"message", "Everything is up to date"}})) << c.current;
    }
  }
}

TEST_F(UpdateService, StatesSizeAndDigestAndHonoursReleaseFile) {
  // The 70'000-byte file has a space in its name, to check both the stated size and the escaping
  // of the URL.
  const fs::path file = publish("stable", "1.0", std::string(70'000, 'z'), "my build.zip");
  UpdateServiceProcess service(root_.path());
  json reply = getJson(service, check("stable", "0.0.0"));
  EXPECT_EQ(reply.at("size"), 70'000);
  // sha256sum prints the hex digest followed by the file name, so only the first 64 characters are
  // compared.
  EXPECT_EQ(reply.at("sha256"), runProcess({"sha256sum", file.string()}).out.substr(0, 64));
  EXPECT_EQ(reply.at("url"), "/files/app/linux/stable/1.0/my%20build.zip");
  // Downloading through the stated URL must give a file whose digest matches the stated sha256.
  const DownloadResult d = client_.downloadFile(service.baseUrl() + reply.at("url").get<std::string>(),
                                                root_ / "copy.zip", nullptr);
  EXPECT_EQ(d.sha256, reply.at("sha256"));

  // Published while running: the next question sees it, with the stated checksum.
  publish("stable", "1.1", "newer");
  // A release.json beside the build overrides the computed digest: the reply must state "00ff"
  // even though the file "newer" hashes to something else.
  writeFile(root_.path() / "app" / "linux" / "stable" / "1.1" / "release.json", R"({"sha256": "00ff"})");
  reply = getJson(service, check("stable", "1.0"));
  EXPECT_EQ(reply.at("version"), "1.1");
  EXPECT_EQ(reply.at("sha256"), "00ff");
}

TEST_F(UpdateService, SaysNoBuildsForUnknownOrUnsafeNames) {
  publish("stable", "1.0", "x");
  // The empty 3.0 directory must not count, so the final check still offers 1.0 and not 3.0.
  fs::create_directories(root_.path() / "app" / "linux" / "stable" / "3.0");  // empty: not a build
  UpdateServiceProcess service(root_.path());
  for (const std::string& query :
       {std::string("/updates/check?app_id=other&platform=linux&channel=stable&current_version=0"),
        std::string("/updates/check?app_id=app&platform=win&channel=stable&current_version=0"),
        "/updates/check?app_id=" + HttpClient::escape("../app/linux") + "&platform=linux&channel=stable&current_version=0",
        std::string("/updates/check?platform=linux&channel=stable")}) {
    // Unknown app or platform, an escaped "../app/linux" app_id and a missing app_id all get the
    // same "No builds published" reply rather than an error status.
    EXPECT_EQ(getJson(service, query), json({{"update_available", false}, {"message", "No builds published"}})) << query;
  }
  EXPECT_EQ(getJson(service, check("stable", "0.9")).at("version"), "1.0");
}

TEST_F(UpdateService, GuardsBetaWithTheAdminPassword) {
  publish("stable", "1.0", "s");
  publish("beta", "2.0", "b");
  // The password holds '&', a space and '#', which must survive query escaping; the prefix "p&ss"
  // is tried as well and must be refused.
  const std::string password = "p&ss #1";
  const json invalid = {{"update_available", false}, {"error", "invalid_admin_password"}, {"message", "Invalid admin password"}};
  // The same password is given once through the environment and once through --admin-password, and
  // both services must behave the same.
  for (const bool viaEnvironment : {true, false}) {
    auto service = viaEnvironment
                       ? std::make_unique<UpdateServiceProcess>(root_.path(), std::vector<std::string>{},
                                                                std::map<std::string, std::string>{{"TR_SERVICE_ADMIN_PASSWORD", password}})
                       : std::make_unique<UpdateServiceProcess>(root_.path(), std::vector<std::string>{"--admin-password", password});
    EXPECT_EQ(getJson(*service, check("beta", "0.0.0")), invalid);
    EXPECT_EQ(getJson(*service, check("beta", "0.0.0", "p&ss")), invalid);
    EXPECT_EQ(getJson(*service, check("beta", "0.0.0", password)).at("version"), "2.0");
    EXPECT_EQ(getJson(*service, check("stable", "0.0.0")).at("version"), "1.0");
    // The versions listing marks beta as needing the password without asking for it, and it still
    // reports beta's version.
    EXPECT_EQ(getJson(*service, "/updates/versions?app_id=app&platform=linux"),
              json::parse(R"({"stable": {"available": true, "version": "1.0", "requires_admin_password": false},
                              "beta": {"available": true, "version": "2.0", "requires_admin_password": true}})"));
    // The password must not show up anywhere in the service's output, where the access log is
    // written.
    EXPECT_EQ(service->output().find(password), std::string::npos) << "the access log shows the password";
  }
  // Without an admin password the beta channel is open to anyone.
  UpdateServiceProcess open(root_.path());
  EXPECT_EQ(getJson(open, check("beta", "0.0.0")).at("version"), "2.0");
  const json versions = getJson(open, "/updates/versions?app_id=app&platform=mac");
  // An unpublished channel is listed with available false and an empty version, and without a
  // password configured it never requires one.
  EXPECT_EQ(versions.at("beta"), json({{"available", false}, {"version", ""}, {"requires_admin_password", false}}));
}

// The served file is "0123456789abcdef", 16 bytes, so byte 10 is 'a' and ranges map onto readable
// letters.
TEST_F(UpdateService, ServesFileRangesAndNothingOutsideTheRoot) {
  publish("stable", "1.0", "0123456789abcdef");
  writeFile(root_.path() / "app" / "linux" / "stable" / "1.0" / "release.json", "{}");
  TempDir outside;
  writeFile(outside / "secret.txt", "secret");
  fs::create_directories(root_.path() / "app" / "linux" / "stable" / "1.1");
  std::error_code linkError;
  fs::create_symlink(outside / "secret.txt", root_.path() / "app" / "linux" / "stable" / "1.1" / "secret.txt", linkError);
  // Where symbolic links cannot be made, the whole test is skipped rather than run without the
  // outside-the-root case.
  if (linkError) GTEST_SKIP() << "no symbolic links here: " << linkError.message();
  UpdateServiceProcess service(root_.path());
  const std::string file = service.baseUrl() + "/files/app/linux/stable/1.0/app.zip";

  // bytes=10-13 is inclusive at both ends: 4 bytes, "abcd", with total length 16 in Content-Range.
  HttpResponse r = client_.get(file, {{"Range", "bytes=10-13"}});
  EXPECT_EQ(r.status_code, 206);
  EXPECT_EQ(r.body, "abcd");
  EXPECT_EQ(r.headers["Content-Range"], "bytes 10-13/16");
  r = client_.get(file, {{"Range", "bytes=12-"}});
  EXPECT_EQ(r.body, "cdef");
  r = client_.get(file);
  EXPECT_EQ(r.status_code, 200);
  EXPECT_EQ(r.headers["Content-Length"], "16");
  // An end past the file is clamped: 14-99 becomes 14-15, giving "ef".
  r = client_.get(file, {{"Range", "bytes=14-99"}});
  EXPECT_EQ(r.body, "ef");
  EXPECT_EQ(r.headers["Content-Range"], "bytes 14-15/16");
  // A suffix range -3 means the last three bytes, "def"; a start at 100, beyond all 16 bytes, gets
  // 416.
  EXPECT_EQ(client_.get(file, {{"Range", "bytes=-3"}}).body, "def");
  EXPECT_EQ(client_.get(file, {{"Range", "bytes=100-200"}}).status_code, 416);

  // Each path must give 404 without leaking content: the release.json metadata, a symlink pointing
  // outside the root, escaped dot segments climbing out, a version directory, and a path that
  // continues below a file.
  for (const std::string path : {"/files/app/linux/stable/1.0/release.json", "/files/app/linux/stable/1.1/secret.txt",
                                 "/files/app/linux/stable/1.0/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
                                 "/files/app/linux/stable/1.0", "/files/app/linux/stable/1.0/app.zip/x"}) {
    r = client_.get(service.baseUrl() + path);
    EXPECT_EQ(r.status_code, 404) << path;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << path;
  }
}

// The head of a HEAD request, through curl: status line and header fields, no body.
struct Head {
  std::string status;
  std::map<std::string, std::string> headers;
  std::string rest;  // anything after the head
};
// Runs curl with -I (a HEAD request) and -i (include the head in the output), then splits the
// output into status line, header map and whatever follows the head.
Head headOf(const std::string& url) {
  const RunResult r = runProcess({"curl", "-s", "-i", "-I", url});
  Head head;
  std::istringstream lines(r.out);
  std::string line;
  std::getline(lines, head.status);
  // getline strips only '\n', so the empty line that ends the head arrives as "\r"; header values
  // lose their leading spaces and trailing '\r'. A repeated header keeps its last value.
  while (std::getline(lines, line) && line != "\r") {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (!value.empty() && value.back() == '\r') value.pop_back();
    head.headers[line.substr(0, colon)] = value;
  }
  // Whatever remains after the blank line goes into rest; a HEAD reply must leave it empty.
  head.rest.assign(std::istreambuf_iterator<char>(lines), std::istreambuf_iterator<char>());
  return head;
}

TEST_F(UpdateService, HonoursIfRangeOnlyForTheCurrentFile) {
  const fs::path file = publish("stable", "1.0", "first version of the build");
  // The mtime is moved two hours back so that rewriting the file surely changes Last-Modified,
  // which is only as precise as whole seconds.
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(2));
  UpdateServiceProcess service(root_.path());
  const std::string url = service.baseUrl() + "/files/app/linux/stable/1.0/app.zip";
  HttpResponse r = client_.get(url);
  const std::string oldTag = r.headers["ETag"];
  const std::string oldDate = r.headers["Last-Modified"];

  // Republished under the same name: the old validators are stale now.
  writeFile(file, "0123456789abcdef");
  r = client_.get(url);
  const std::string tag = r.headers["ETag"];
  const std::string date = r.headers["Last-Modified"];
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');
  EXPECT_NE(tag, oldTag);
  // The sample string is used only for its length: an HTTP date in this format always has the same
  // width.
  EXPECT_EQ(date.size(), std::string("Sun, 13 Dec 2026 05:32:42 GMT").size()) << date;
  EXPECT_NE(date, oldDate);

  struct Case {
    std::string ifRange;  // empty: none
    int status;
  } cases[] = {{"", 206},      {tag, 206},     {oldTag, 200}, {date, 206},
               {oldDate, 200}, {"W/" + tag, 200}, {"\"other\"", 200}, {"garbage", 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE("If-Range: " + c.ifRange);
    std::map<std::string, std::string> headers{{"Range", "bytes=10-"}};
    if (!c.ifRange.empty()) headers["If-Range"] = c.ifRange;
    r = client_.get(url, headers);
    EXPECT_EQ(r.status_code, c.status);
    EXPECT_EQ(r.body, c.status == 206 ? "abcdef" : "0123456789abcdef");
    EXPECT_EQ(r.headers["ETag"], tag);
    // Content-Range appears only on 206; the full replies must not carry it.
    EXPECT_EQ(r.headers.count("Content-Range"), c.status == 206 ? 1u : 0u);
  }

  Head head = headOf(url);
  EXPECT_NE(head.status.find(" 200"), std::string::npos) << head.status;
  EXPECT_EQ(head.headers["Content-Length"], "16");
  EXPECT_EQ(head.headers["ETag"], tag);
  EXPECT_EQ(head.headers["Last-Modified"], date);
  EXPECT_EQ(head.headers["Accept-Ranges"], "bytes");
  // A HEAD reply states the full file's headers but no body bytes follow the head.
  EXPECT_EQ(head.rest, "");
  // A missing file answers HEAD with 404 as well.
  EXPECT_NE(headOf(service.baseUrl() + "/files/app/linux/stable/1.0/other.zip").status.find(" 404"), std::string::npos);
}

namespace {
// A ZIP of `files` (name -> content) made by Info-ZIP.
std::string zipOf(const std::map<std::string, std::string>& files) {
  // Files are staged under a temporary folder so that the archive's entry names are exactly the
  // map's keys, with directories added by zip.
  TempDir stage;
  for (const auto& [name, content] : files) writeFile(stage / name, content);
  // The folder goes as an argument of its own, which the Windows build's runner translates.
  const RunResult r = runProcess({"bash", "-c", "cd \"$1\" && zip -q -r -X - .", "zip", stage.path().string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

std::string sha256Of(const std::string& bytes) {
  // Feeds the bytes to sha256sum on stdin with a 60 s limit and keeps the 64 hex characters of the
  // digest.
  return runProcess({"sha256sum"}, {}, std::chrono::seconds(60), bytes).out.substr(0, 64);
}

// The service binary itself; its --write-manifest option writes a manifest without starting a
// server.
const std::string kWriteManifest = std::string(TAVRIN_BIN_DIR) + "/tavrin-update-service";
}  // namespace

TEST_F(UpdateService, PublishesAManifestBesideEachZipBuild) {
  const std::string zip = zipOf({{"app/run", "#!/bin/sh\n"}, {"app/data.txt", std::string(3000, 'd')}});
  const fs::path build = publish("stable", "1.0", zip);
  UpdateServiceProcess service(root_.path());

  json reply = getJson(service, check("stable", "0"));
  // The manifest is offered as the build's URL with ".manifest.json" appended, and its digest is
  // stated beside the build's.
  EXPECT_EQ(reply.at("manifest_url"), "/files/app/linux/stable/1.0/app.zip.manifest.json");
  HttpResponse served = client_.get(service.baseUrl() + reply.at("manifest_url").get<std::string>());
  ASSERT_EQ(served.status_code, 200);
  EXPECT_EQ(served.headers["Content-Type"], "application/json");
  EXPECT_EQ(reply.at("manifest_sha256"), sha256Of(served.body));
  const json manifest = json::parse(served.body);
  EXPECT_EQ(manifest.at("build_sha256"), reply.at("sha256"));
  EXPECT_EQ(manifest.at("build_size"), zip.size());
  // Three entries, because zip -r also records the app/ directory.
  EXPECT_EQ(manifest.at("entries").size(), 3u);  // app/, app/data.txt, app/run

  // The static servers' form writes the same bytes.
  const RunResult written = runProcess({kWriteManifest, "--write-manifest", build.string(), (root_ / "out.json").string()});
  EXPECT_EQ(written.exit_code, 0) << written.err;
  EXPECT_EQ(readFile(root_ / "out.json"), served.body);

  // Republished in place: the cached manifest is not served for the new file.
  writeFile(build, zipOf({{"app/run", "#!/bin/sh\nexit 1\n"}}));
  json again = getJson(service, check("stable", "0"));
  EXPECT_NE(again.at("manifest_sha256"), reply.at("manifest_sha256"));
  served = client_.get(service.baseUrl() + again.at("manifest_url").get<std::string>());
  EXPECT_EQ(again.at("manifest_sha256"), sha256Of(served.body));
  EXPECT_EQ(json::parse(served.body).at("build_sha256"), again.at("sha256"));

  // Not a ZIP, or a damaged one: offered as before, without a manifest.
  for (const auto& [version, bytes] : {std::pair<std::string, std::string>{"2.0", "an executable"},
                                       {"3.0", zip.substr(0, zip.size() - 30)},
                                       {"4.0", "PK\x05\x06" + zip.substr(4)}}) {
    SCOPED_TRACE(version);
    publish("stable", version, bytes);
    reply = getJson(service, check("stable", "0"));
    EXPECT_EQ(reply.at("version"), version);
    EXPECT_FALSE(reply.contains("manifest_url") || reply.contains("manifest_sha256")) << reply.dump();
    EXPECT_EQ(client_.get(service.baseUrl() + "/files/app/linux/stable/" + version + "/app.zip.manifest.json").status_code, 404);
    const RunResult refused = runProcess(
        {kWriteManifest, "--write-manifest", (root_.path() / "app/linux/stable" / version / "app.zip").string(),
         (root_ / "refused.json").string()});
    // The offline tool must fail with exit code 1, say "no manifest" on stderr and create no
    // output file.
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("no manifest"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(root_ / "refused.json"));
  }

  // A manifest the publisher put beside the build is served instead, and is not a second build.
  publish("stable", "5.0", zip);
  // A publisher's own manifest is served byte for byte and its digest stated, and the check still
  // offers app.zip as the build rather than the .manifest.json file.
  const std::string own = R"({"format": "tavrin-build-manifest-1", "entries": []})";
  writeFile(root_.path() / "app/linux/stable/5.0/app.zip.manifest.json", own);
  reply = getJson(service, check("stable", "0"));
  EXPECT_EQ(reply.at("version"), "5.0");
  EXPECT_EQ(reply.at("url"), "/files/app/linux/stable/5.0/app.zip");
  EXPECT_EQ(reply.at("manifest_sha256"), sha256Of(own));
  EXPECT_EQ(client_.get(service.baseUrl() + reply.at("manifest_url").get<std::string>()).body, own);
}

TEST_F(UpdateService, SignsTheManifestDigestWithTheOffer) {
  TempDir keys;
  // A fresh ed25519 key pair per run; the service signs with the private key and openssl verifies
  // with the public one.
  ASSERT_EQ(runProcess({"openssl", "genpkey", "-algorithm", "ed25519", "-out", (keys / "key.pem").string()}).exit_code, 0);
  ASSERT_EQ(runProcess({"openssl", "pkey", "-in", (keys / "key.pem").string(), "-pubout", "-out",
                        (keys / "pub.pem").string()})
                .exit_code,
            0);
  publish("stable", "1.0", zipOf({{"app/run", "x"}}));
  UpdateServiceProcess service(root_.path(), {"--signing-key", (keys / "key.pem").string()});
  const json reply = getJson(service, check("stable", "0"));
  ASSERT_TRUE(reply.contains("manifest_sha256")) << reply.dump();
  // The signed text rebuilt from the reply's own fields: one key=value line each, in this order,
  // each ending in '\n', including the last.
  const std::string text = "tavrin-update-offer-v1\napp_id=app\nplatform=linux\nchannel=stable\nversion=1.0\nurl=" +
                           reply.at("url").get<std::string>() + "\nsha256=" + reply.at("sha256").get<std::string>() +
                           "\nsize=" + std::to_string(reply.at("size").get<int64_t>()) + "\nmanifest_sha256=" +
                           reply.at("manifest_sha256").get<std::string>() + "\nexpires=" +
                           reply.at("expires").get<std::string>() + "\n";
  writeFile(keys / "text", text);
  // The signature arrives as one-line base64; -A decodes it without needing line breaks.
  ASSERT_EQ(runProcess({"openssl", "base64", "-d", "-A", "-out", (keys / "sig").string()}, {}, std::chrono::seconds(30),
                       reply.at("signature").get<std::string>())
                .exit_code,
            0);
  auto verify = [&] {
    // -rawin makes pkeyutl verify the text itself, as ed25519 requires, instead of a digest of it.
    return runProcess({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", (keys / "pub.pem").string(), "-rawin", "-in",
                       (keys / "text").string(), "-sigfile", (keys / "sig").string()});
  };
  const RunResult verified = verify();
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
  // The same text with another manifest digest is not what was signed.
  std::string other = text;
  // "manifest_sha256=" is 16 characters, so this flips the lowest bit of the digest's first
  // character; the text differs by that one byte and verification must fail.
  other[other.find("manifest_sha256=") + 16] ^= 1;
  writeFile(keys / "text", other);
  EXPECT_NE(verify().exit_code, 0);
}

namespace {
// A link of a check reply taken apart: its path and the token of its query.
struct Link {
  std::string path;
  std::string md5;
  std::string expires;
};
// Splits at the first '?'; with no query, substr(0, npos) keeps the whole URL as path and md5 and
// expires stay empty. Values are taken as written, not unescaped, and a pair without '=' gets an
// empty value.
Link linkOf(const std::string& url) {
  Link link;
  const auto question = url.find('?');
  link.path = url.substr(0, question);
  if (question == std::string::npos) return link;
  std::istringstream query(url.substr(question + 1));
  for (std::string pair; std::getline(query, pair, '&');) {
    const auto eq = pair.find('=');
    const std::string name = pair.substr(0, eq), value = eq == std::string::npos ? "" : pair.substr(eq + 1);
    if (name == "md5") link.md5 = value;
    if (name == "expires") link.expires = value;
  }
  return link;
}
std::string withToken(const std::string& path, const std::string& md5, const std::string& expires) {
  return path + "?md5=" + md5 + "&expires=" + expires;
}
// The expiry a link handed out at `now` must carry: the end of the next hour.
int64_t nextHourEnd(int64_t now) { return (now / 3600 + 2) * 3600; }
}  // namespace

// The files of the password-protected channel need the short-lived token of a check reply;
// the check itself and the stable channel are as before.
TEST_F(UpdateService, GuardedChannelFilesNeedTheTokenOfTheCheckReply) {
  // The beta build is a real ZIP, so its reply has a manifest link that must carry its own token.
  const std::string betaZip = zipOf({{"app/run", "#!/bin/sh\n"}, {"app/data.txt", std::string(5000, 'b')}});
  publish("stable", "1.0", "stable build");
  publish("beta", "2.0", betaZip, "beta build.zip");
  const std::string secret = "s3cret-for-links";
  const std::string password = "pw";
  for (const bool viaEnvironment : {true, false}) {
    SCOPED_TRACE(viaEnvironment ? "secret from the environment" : "secret from the option");
    std::map<std::string, std::string> env{{"TR_SERVICE_ADMIN_PASSWORD", password}};
    std::vector<std::string> args;
    // The secret is given either through the environment or through --url-secret, while the admin
    // password always comes from the environment.
    if (viaEnvironment) env["TR_SERVICE_URL_SECRET"] = secret;
    else args = {"--url-secret", secret};
    UpdateServiceProcess service(root_.path(), args, env);

    // Times are taken before and after both checks, because an hour boundary may fall between them
    // and either expiry is then acceptable.
    const int64_t before = std::time(nullptr);
    const json reply = getJson(service, check("beta", "0", password));
    const json again = getJson(service, check("beta", "0", password));
    const int64_t after = std::time(nullptr);
    const Link build = linkOf(reply.at("url"));
    const Link manifest = linkOf(reply.at("manifest_url"));
    const std::string decodedBuild = "/files/app/linux/beta/2.0/beta build.zip";
    EXPECT_EQ(build.path, "/files/app/linux/beta/2.0/beta%20build.zip");
    EXPECT_EQ(manifest.path, build.path + ".manifest.json");
    // Rounded to the hour, so that checks within an hour state the same link (a resumed
    // download goes on from the same URL).
    EXPECT_TRUE(build.expires == std::to_string(nextHourEnd(before)) || build.expires == std::to_string(nextHourEnd(after)))
        << build.expires;
    EXPECT_EQ(manifest.expires, build.expires);
    // Two checks made within the same hour must give identical replies, link and token included;
    // across an hour boundary the expiry differs, so the comparison is skipped.
    if (nextHourEnd(before) == nextHourEnd(after)) {
      EXPECT_EQ(again, reply);
    }
    // nginx's formula over the decoded path.
    EXPECT_EQ(build.md5, secureLinkMd5(build.expires, decodedBuild, secret));
    EXPECT_EQ(manifest.md5, secureLinkMd5(build.expires, decodedBuild + ".manifest.json", secret));

    // With the reply's links: the build, a range of it and the manifest.
    HttpResponse r = client_.get(service.baseUrl() + reply.at("url").get<std::string>());
    EXPECT_EQ(r.status_code, 200);
    EXPECT_EQ(r.body, betaZip);
    // A range request with the same token works, since a resumed download reuses the link.
    r = client_.get(service.baseUrl() + reply.at("url").get<std::string>(), {{"Range", "bytes=10-19"}});
    EXPECT_EQ(r.status_code, 206);
    EXPECT_EQ(r.body, betaZip.substr(10, 10));
    r = client_.get(service.baseUrl() + reply.at("manifest_url").get<std::string>());
    EXPECT_EQ(r.status_code, 200);
    EXPECT_EQ(sha256Of(r.body), reply.at("manifest_sha256"));

    // Without a token, or with one that is altered, expired or made for another file: 403.
    std::string alteredMd5 = build.md5;
    // Changes the fourth character to 'A', or to 'B' if it already was 'A', so the altered token
    // surely differs.
    alteredMd5[3] = alteredMd5[3] == 'A' ? 'B' : 'A';
    const std::string past = std::to_string(before - 60);
    // Each case must get 403: no token, a token whose md5 or expiry was changed, an expired but
    // otherwise correct one (60 s before the checks), the manifest's token reused on the build,
    // one made with another secret, md5 without expires, and an unpublished path.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"no token", build.path},
        {"manifest without token", manifest.path},
        {"md5 altered", withToken(build.path, alteredMd5, build.expires)},
        {"expiry moved", withToken(build.path, build.md5, std::to_string(std::stoll(build.expires) + 3600))},
        {"expired", withToken(build.path, secureLinkMd5(past, decodedBuild, secret), past)},
        {"another file's token", withToken(build.path, manifest.md5, manifest.expires)},
        {"another secret", withToken(build.path, secureLinkMd5(build.expires, decodedBuild, "other"), build.expires)},
        {"md5 only", build.path + "?md5=" + build.md5},
        {"not published, no token", "/files/app/linux/beta/9.9/none.zip"},
    };
    for (const auto& [label, path] : refused) {
      r = client_.get(service.baseUrl() + path);
      EXPECT_EQ(r.status_code, 403) << label;
      EXPECT_EQ(r.body.find("PK"), std::string::npos) << label;
    }
    // A HEAD request without a token is refused the same way as GET.
    EXPECT_NE(headOf(service.baseUrl() + build.path).status.find(" 403"), std::string::npos);

    // The stable channel: links without a token, served to anyone.
    const json stable = getJson(service, check("stable", "0"));
    EXPECT_EQ(stable.at("url"), "/files/app/linux/stable/1.0/app.zip");
    EXPECT_EQ(client_.get(service.baseUrl() + "/files/app/linux/stable/1.0/app.zip").body, "stable build");
  }

  // Without an admin password nothing is guarded; without a secret each service makes its own.
  UpdateServiceProcess open(root_.path());
  const json reply = getJson(open, check("beta", "0"));
  EXPECT_EQ(reply.at("url"), "/files/app/linux/beta/2.0/beta%20build.zip");
  EXPECT_EQ(client_.get(open.baseUrl() + reply.at("url").get<std::string>()).status_code, 200);
  std::string first, second;
  // Two services with a password but no configured secret each choose their own, so their tokens
  // for the same link differ.
  for (std::string* md5 : {&first, &second}) {
    UpdateServiceProcess guarded(root_.path(), {}, {{"TR_SERVICE_ADMIN_PASSWORD", password}});
    *md5 = linkOf(getJson(guarded, check("beta", "0", password)).at("url")).md5;
  }
  EXPECT_FALSE(first.empty());
  EXPECT_NE(first, second) << "two services made the same secret";
}

// A signed offer of the guarded channel signs its link as stated, token included.
TEST_F(UpdateService, SignsTheGuardedLinkWithItsToken) {
  TempDir keys;
  ASSERT_EQ(runProcess({"openssl", "genpkey", "-algorithm", "ed25519", "-out", (keys / "key.pem").string()}).exit_code, 0);
  ASSERT_EQ(runProcess({"openssl", "pkey", "-in", (keys / "key.pem").string(), "-pubout", "-out", (keys / "pub.pem").string()})
                .exit_code,
            0);
  publish("beta", "2.0", "beta build");
  // The beta channel here is guarded, so the offer's url carries a token, and the signature must
  // cover the URL with that token included.
  UpdateServiceProcess service(root_.path(), {"--signing-key", (keys / "key.pem").string()},
                               {{"TR_SERVICE_ADMIN_PASSWORD", "pw"}});
  const json reply = getJson(service, check("beta", "0", "pw"));
  const std::string url = reply.at("url");
  ASSERT_NE(url.find("?md5="), std::string::npos) << url;
  // size=10 is the length of "beta build"; the text has no manifest_sha256 line because the build
  // is not a ZIP.
  writeFile(keys / "text", "tavrin-update-offer-v1\napp_id=app\nplatform=linux\nchannel=beta\nversion=2.0\nurl=" + url +
                               "\nsha256=" + reply.at("sha256").get<std::string>() + "\nsize=10\nexpires=" +
                               reply.at("expires").get<std::string>() + "\n");
  ASSERT_EQ(runProcess({"openssl", "base64", "-d", "-A", "-out", (keys / "sig").string()}, {}, std::chrono::seconds(30),
                       reply.at("signature").get<std::string>())
                .exit_code,
            0);
  const RunResult verified = runProcess({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", (keys / "pub.pem").string(),
                                         "-rawin", "-in", (keys / "text").string(), "-sigfile", (keys / "sig").string()});
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
}

// The service's statement of each channel's current release: signed with the key its own tool
// made (the documented text, checked with the openssl tool), on offers and on "nothing newer"
// replies, lasting --statement-hours; none for what is not published, none without the key.
TEST_F(UpdateService, StatesEachChannelsCurrentReleaseWithItsTimestampKey) {
  // The key file's mode and the openssl and sh tools it is checked with are Linux's.
  if (!tavrin::testing::programSuffix().empty()) GTEST_SKIP() << "the key is checked with Linux tools";
  TempDir keys;
  // The service binary also creates timestamp keys with --make-timestamp-key.
  const std::string tool = std::string(TAVRIN_BIN_DIR) + "/tavrin-update-service";
  const RunResult made = runProcess({tool, "--make-timestamp-key", (keys / "stamp.pem").string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // The key file must be readable and writable by its owner only, with no other permission bits.
  EXPECT_EQ(fs::status(keys / "stamp.pem").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string pem = readFile(keys / "stamp.pem");
  // A second make over an existing file must fail and leave the first key untouched.
  EXPECT_NE(runProcess({tool, "--make-timestamp-key", (keys / "stamp.pem").string()}).exit_code, 0);
  EXPECT_EQ(readFile(keys / "stamp.pem"), pem) << "a key was replaced";
  // The last 32 bytes of an ed25519 public key in DER form are the raw key; base64 of them must
  // equal what the tool printed on making the key.
  const RunResult publicHalf = runProcess(
      {"sh", "-c", "openssl pkey -in '" + (keys / "stamp.pem").string() + "' -pubout -outform DER | tail -c 32 | base64"});
  EXPECT_EQ(made.out, publicHalf.out);
  ASSERT_EQ(runProcess({"openssl", "pkey", "-in", (keys / "stamp.pem").string(), "-pubout", "-out", (keys / "pub.pem").string()})
                .exit_code,
            0);

  publish("stable", "1.0", "stable build", "app.bin");
  publish("beta", "2.0", "beta build", "app.bin");
  // --statement-hours 2 sets the statement's lifetime, checked below as exactly 7200 s between
  // issued and expires.
  UpdateServiceProcess service(root_.path(), {"--timestamp-key", (keys / "stamp.pem").string(), "--statement-hours", "2"});
  const json offer = getJson(service, check("stable", "0"));
  const json upToDate = getJson(service, check("stable", "1.0"));
  for (const json* reply : {&offer, &upToDate}) {
    ASSERT_TRUE(reply->contains("statement")) << reply->dump();
    const json& statement = reply->at("statement");
    const std::string issued = statement.at("issued"), expires = statement.at("expires");
    // UTC times as the statement writes them, in seconds (the C library's parsers differ by system).
    const auto seconds = [](const std::string& text) -> long long {
      int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
      if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%dZ", &y, &mo, &d, &h, &mi, &se) != 6) return -1;
      const std::chrono::sys_days day{std::chrono::year{y} / mo / d};
      return day.time_since_epoch().count() * 86400LL + h * 3600LL + mi * 60LL + se;
    };
    ASSERT_GE(seconds(issued), 0) << issued;
    ASSERT_GE(seconds(expires), 0) << expires;
    EXPECT_EQ(seconds(expires) - seconds(issued), 2 * 3600);
    const json& beta = statement.at("channels").at("beta");
    const json& stable = statement.at("channels").at("stable");
    // The statement covers every published channel, stable and beta, whichever channel was asked
    // about.
    EXPECT_EQ(statement.at("channels").size(), 2u);
    EXPECT_EQ(stable.at("version"), "1.0");
    EXPECT_EQ(stable.at("sha256"), offer.at("sha256"));
    EXPECT_EQ(beta.at("version"), "2.0");
    EXPECT_FALSE(stable.contains("manifest_sha256"));  // not a ZIP: no manifest
    // Channels appear in the signed text in name order, beta before stable, each as channel,
    // version and sha256 lines.
    writeFile(keys / "text", "tavrin-release-statement-v1\napp_id=app\nplatform=linux\nissued=" + issued + "\nexpires=" +
                                 expires + "\nchannel=beta\nversion=2.0\nsha256=" + beta.at("sha256").get<std::string>() +
                                 "\nchannel=stable\nversion=1.0\nsha256=" + stable.at("sha256").get<std::string>() + "\n");
    ASSERT_EQ(runProcess({"openssl", "base64", "-d", "-A", "-out", (keys / "sig").string()}, {}, std::chrono::seconds(30),
                         statement.at("signature").get<std::string>())
                  .exit_code,
              0);
    const RunResult verified = runProcess({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", (keys / "pub.pem").string(),
                                           "-rawin", "-in", (keys / "text").string(), "-sigfile", (keys / "sig").string()});
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
  }
  // An unknown app gets no statement, and a service started without a timestamp key gives none
  // either.
  EXPECT_FALSE(getJson(service, "/updates/check?app_id=none&platform=linux&channel=stable&current_version=0")
                   .contains("statement"));
  UpdateServiceProcess unkeyed(root_.path());
  EXPECT_FALSE(getJson(unkeyed, check("stable", "0")).contains("statement"));
}

TEST(UpdateServiceProcessTest, PrintsListeningLineHelpAndStopsOnTerm) {
  TempDir root;
  const RunResult help = runProcess({std::string(TAVRIN_BIN_DIR) + "/tavrin-update-service", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  // Each option and environment variable must be named in the help text.
  for (const char* option : {"--root", "--host", "--port", "--cert", "--key", "--admin-password",
                             "TR_SERVICE_ADMIN_PASSWORD", "--url-secret", "TR_SERVICE_URL_SECRET",
                             "--throttle-bytes-per-second", "--write-manifest", "--timestamp-key",
                             "--statement-hours", "--make-timestamp-key"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  // Started without any arguments, the service must exit with a failure code.
  EXPECT_NE(runProcess({std::string(TAVRIN_BIN_DIR) + "/tavrin-update-service"}).exit_code, 0);

  const int port = freeTcpPort();
  TempDir logs;
  // The child's stdout goes to logs/out, so the listening line can be read from the file.
  ChildProcess child({std::string(TAVRIN_BIN_DIR) + "/tavrin-update-service", "--root", root.path().string(), "--port",
                      std::to_string(port)},
                     {}, (logs / "out").string());
  // Waits for the first complete line; the file must then hold exactly that one line, naming the
  // loopback address and the chosen port.
  ASSERT_TRUE(eventually([&] { return readFile(logs / "out").find('\n') != std::string::npos; }));
  EXPECT_EQ(readFile(logs / "out"), "Listening on http://127.0.0.1:" + std::to_string(port) + "\n");
  child.stop();  // a polite stop (SIGTERM) first
  // After SIGTERM the service must exit with status 0 within 5 s.
  EXPECT_EQ(child.wait(std::chrono::seconds(5)), 0);
}
