// Releases made by tavrin-publish and served the way a publisher runs them: the files on a
// static nginx mirror, several update services behind one address, a release published while
// launchers ask, a publisher that dies half-way, and a mirror that goes away mid-download.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "net/servers.h"
#include "support/test_support.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace testing;
using namespace std::chrono_literals;

constexpr const char* kAdminPassword = "beta pass";
constexpr const char* kUrlSecret = "mirror-secret-7";

std::map<std::string, std::string> guardedEnv() {
  return {{"TR_SERVICE_ADMIN_PASSWORD", kAdminPassword}, {"TR_SERVICE_URL_SECRET", kUrlSecret}};
}

std::string sha256sum(const fs::path& file) { return runProcess({"sha256sum", file.string()}).out.substr(0, 64); }

// What a published release is on disk, read independently of the service.
struct Release {
  std::string sha256;
  int64_t size = 0;
  std::string manifest_sha256;
};

std::vector<std::string> publisherArgs(const fs::path& root, const std::string& channel, const std::string& platform,
                                       std::vector<std::string> args) {
  std::vector<std::string> argv{std::string(TAVRIN_BIN_DIR) + "/tavrin-publish", "--root", root.string(),
                                "--app", "app", "--platform", platform, "--channel", channel};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

RunResult publishTool(const fs::path& root, const std::string& channel, std::vector<std::string> args,
                      const std::string& platform = "linux") {
  return runProcess(publisherArgs(root, channel, platform, std::move(args)));
}

// Publishes `build` as `version` (on the mirror at `filesBaseUrl`, if given) and reads back
// what the release's ZIP and manifest are.
Release publish(const fs::path& root, const std::string& channel, const std::string& version, const fs::path& build,
                const std::string& filesBaseUrl = "", const std::string& platform = "linux") {
  std::vector<std::string> args{"--version", version};
  if (!filesBaseUrl.empty()) args.insert(args.end(), {"--files-base-url", filesBaseUrl});
  args.push_back(build.string());
  const RunResult run = publishTool(root, channel, args, platform);
  if (run.exit_code != 0) throw std::runtime_error("tavrin-publish " + version + " failed: " + run.err);
  const fs::path zip = root / "app" / platform / channel / version / ("app-" + version + ".zip");
  return {sha256sum(zip), static_cast<int64_t>(fs::file_size(zip)), sha256sum(zip.string() + ".manifest.json")};
}

// A small build that differs by `marker`, with `randomKb` KiB of data that does not compress.
fs::path makeBuild(const fs::path& at, const std::string& marker, std::size_t randomKb = 0, unsigned seed = 1) {
  writeFile(at / "app" / "bin" / "app", "#!/bin/sh\necho " + marker + "\n");
  fs::permissions(at / "app" / "bin" / "app", fs::perms::owner_exec, fs::perm_options::add);
  writeFile(at / "app" / "data" / "marker.txt", marker);
  if (randomKb > 0) writeFile(at / "app" / "data" / "blob.bin", randomBytes(randomKb * 1024, seed));
  return at;
}

std::string checkTarget(const std::string& channel, const std::string& platform = "linux") {
  std::string target = "/updates/check?app_id=app&platform=" + platform + "&channel=" + channel + "&current_version=0";
  if (channel == "beta") target += "&admin_password=" + HttpClient::escape(kAdminPassword);
  return target;
}

json check(const std::string& baseUrl, const std::string& channel, const std::string& platform = "linux") {
  HttpClient client;
  const HttpResponse reply = client.get(baseUrl + checkTarget(channel, platform));
  EXPECT_EQ(reply.status_code, 200) << reply.error << reply.body;
  return reply.success ? json::parse(reply.body, nullptr, false) : json();
}

// Problems with an offer as a whole: its version, links, digests and size must all name the
// one release `release`; empty when they do.
std::string wholeOfferProblems(const json& offer, const std::string& version, const Release& release,
                               const std::string& linkPrefix = "/files/app/linux/stable/") {
  std::ostringstream problems;
  const std::string url = linkPrefix + version + "/app-" + version + ".zip";
  if (!offer.is_object() || offer.value("update_available", false) != true) return "no offer: " + offer.dump();
  if (offer.value("url", "") != url) problems << "url " << offer.value("url", "") << "; ";
  if (offer.value("sha256", "") != release.sha256) problems << "sha256 " << offer.value("sha256", "") << "; ";
  if (offer.value("size", int64_t{-1}) != release.size) problems << "size " << offer.value("size", int64_t{-1}) << "; ";
  if (offer.value("manifest_url", "") != url + ".manifest.json")
    problems << "manifest_url " << offer.value("manifest_url", "") << "; ";
  if (offer.value("manifest_sha256", "") != release.manifest_sha256)
    problems << "manifest_sha256 " << offer.value("manifest_sha256", "") << "; ";
  const std::string text = problems.str();
  return text.empty() ? text : "offer of " + version + ": " + text;
}

// nginx's secure_link over a location of the mirror, with the services' secret.
std::string secureLinkConfig() {
  return std::string("secure_link $arg_md5,$arg_expires;\n"
                     "      secure_link_md5 \"$secure_link_expires$uri ") + kUrlSecret + "\";\n"
                     "      if ($secure_link = \"\") { return 403; }\n"
                     "      if ($secure_link = \"0\") { return 403; }\n";
}

// The file at `url` as the launcher downloads it, checked against the offer's digest and size.
void expectDownloadMatches(const std::string& url, const std::string& sha256, std::optional<int64_t> size = {}) {
  TempDir out;
  HttpClient client;
  const DownloadResult r = client.downloadFile(url, out / "file", nullptr);
  ASSERT_TRUE(r.success) << url << ": " << r.status_code << " " << r.error;
  EXPECT_EQ(r.sha256, sha256) << url;
  if (size) {
    EXPECT_EQ(r.bytes, *size) << url;
  }
}

// The mirror serves the publishing folder under a path of its own, /builds, so that a link
// or a token made over the service's /files path instead of the mirror's is not honoured.
TEST(Mirror, ChecksLinkToTheReleasesMirrorWhichServesTheStatedBytes) {
  if (NginxServer::program().empty()) GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh)";
  TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root);
  const std::string rootPath = fs::absolute(root).string();
  NginxServer mirror(root, "location /builds/ { alias " + rootPath + "/; }\n    location /builds/app/linux/beta/ {\n" +
                               "      alias " + rootPath + "/app/linux/beta/;\n      " + secureLinkConfig() + "    }");
  const std::string mirrorBase = mirror.baseUrl() + "/builds";
  std::map<std::string, Release> released;
  released["stable"] = publish(root, "stable", "1.0.1", makeBuild(dir / "stable", "stable"), mirrorBase);
  released["beta"] = publish(root, "beta", "2.0.0", makeBuild(dir / "beta", "beta"), mirrorBase);
  // Published without a mirror of its own: the service's default mirror is linked.
  publish(root, "stable", "1.0.0", makeBuild(dir / "win", "win"), "", "win");
  UpdateServiceProcess service(root, {"--files-base-url", "http://mirror.invalid/default/"}, guardedEnv());
  HttpClient client;

  for (const std::string channel : {"stable", "beta"}) {
    SCOPED_TRACE(channel);
    const bool guarded = channel == "beta";
    const json offer = check(service.baseUrl(), channel);
    const std::string version = offer.value("version", "");
    // The tokens differ from link to link; the rest of the offer is the release's.
    json untokened = offer;
    for (const char* link : {"url", "manifest_url"}) {
      const std::string value = offer.value(link, "");
      EXPECT_EQ(value.find("?md5=") != std::string::npos, guarded) << value;
      untokened[link] = value.substr(0, value.find('?'));
    }
    const std::string linkPrefix = mirrorBase + "/app/linux/" + channel + "/";
    EXPECT_EQ(wholeOfferProblems(untokened, version, released[channel], linkPrefix), "");

    expectDownloadMatches(offer.value("url", ""), offer.value("sha256", ""), offer.value("size", int64_t{0}));
    expectDownloadMatches(offer.value("manifest_url", ""), offer.value("manifest_sha256", ""));
    if (!guarded) continue;
    std::string tampered = offer.value("url", "");
    const auto md5 = tampered.find("md5=") + 4;
    tampered[md5] = tampered[md5] == 'A' ? 'B' : 'A';
    for (const std::string& refused : {untokened.value("url", ""), untokened.value("manifest_url", ""), tampered})
      EXPECT_EQ(client.get(refused).status_code, 403) << refused << "\n" << mirror.accessLog();
  }
  EXPECT_EQ(service.requestCount("/files/"), 0) << service.output();

  const json win = check(service.baseUrl(), "stable", "win");
  EXPECT_EQ(win.value("url", ""), "http://mirror.invalid/default/app/win/stable/1.0.0/app-1.0.0.zip");
}

// Two services with the same secret and password over one publishing folder, behind nginx as
// the one address launchers ask.
class MirrorBalancer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (NginxServer::program().empty()) GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh)";
    fs::create_directories(root_);
    std::string upstream = "upstream update_services {\n";
    for (auto& service : services_) {
      service = std::make_unique<UpdateServiceProcess>(root_, std::vector<std::string>{}, guardedEnv());
      upstream += "    server " + service->baseUrl().substr(std::string("http://").size()) + ";\n";
    }
    balancer_ =
        std::make_unique<NginxServer>(root_, "location / { proxy_pass http://update_services; }", upstream + "  }");
  }

  // Asks the balancer `count` times and answers the problems with the offers: each must be
  // the whole release `version`.
  std::vector<std::string> askThroughBalancer(int count, const std::string& version, const Release& release) {
    std::vector<std::string> problems;
    for (int i = 0; i < count; ++i) {
      const std::string problem = wholeOfferProblems(check(balancer_->baseUrl(), "stable"), version, release);
      if (!problem.empty()) problems.push_back(problem);
    }
    return problems;
  }

  TempDir dir_;
  fs::path root_ = dir_ / "root";
  std::unique_ptr<UpdateServiceProcess> services_[2];
  std::unique_ptr<NginxServer> balancer_;
};

TEST_F(MirrorBalancer, EveryServiceOffersANewReleaseAsSoonAsItIsPublished) {
  const Release first = publish(root_, "stable", "1.0.1", makeBuild(dir_ / "b1", "1.0.1"));
  EXPECT_EQ(askThroughBalancer(20, "1.0.1", first), std::vector<std::string>{});
  for (const auto& service : services_)
    EXPECT_GT(service->requestCount("/updates/check"), 0) << "nginx did not balance";

  const Release second = publish(root_, "stable", "1.0.2", makeBuild(dir_ / "b2", "1.0.2"));
  const int before[2] = {services_[0]->requestCount("/updates/check"), services_[1]->requestCount("/updates/check")};
  EXPECT_EQ(askThroughBalancer(20, "1.0.2", second), std::vector<std::string>{});
  for (int i = 0; i < 2; ++i) EXPECT_GT(services_[i]->requestCount("/updates/check"), before[i]) << "service " << i;
}

TEST_F(MirrorBalancer, AGuardedLinkOfOneServiceIsServedByTheOther) {
  const Release beta = publish(root_, "beta", "2.0.0", makeBuild(dir_ / "beta", "beta"));
  for (int from = 0; from < 2; ++from) {
    SCOPED_TRACE("link from service " + std::to_string(from));
    const UpdateServiceProcess& other = *services_[1 - from];
    const json offer = check(services_[from]->baseUrl(), "beta");
    const std::string url = offer.value("url", "");
    ASSERT_NE(url.find("?md5="), std::string::npos) << offer.dump();
    const int served = other.requestCount("/files/");
    expectDownloadMatches(other.baseUrl() + url, beta.sha256, beta.size);
    expectDownloadMatches(other.baseUrl() + offer.value("manifest_url", ""), beta.manifest_sha256);
    EXPECT_EQ(other.requestCount("/files/"), served + 2);
  }
}

// Launchers keep asking while releases come and go: every reply is one whole release, never
// parts of two, never an error, and no launcher sees an older state after a newer one.
TEST(MirrorPublishing, EveryReplyWhileReleasesChangeIsOneWholeRelease) {
  TempDir dir;
  const fs::path root = dir / "root";
  std::map<std::string, Release> released;
  // Builds large enough that reading and hashing a new release takes a while, each of another
  // size, so that a size from one release beside the digest of another shows.
  auto publishVersion = [&](const std::string& version, unsigned seed) {
    released[version] = publish(root, "stable", version, makeBuild(dir / version, version, 1024 + 16 * seed, seed));
  };
  publishVersion("1.0.1", 1);
  UpdateServiceProcess service(root);

  // Each asker keeps its replies (status, body or error) in order, judged once all have stopped.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::vector<std::pair<int, std::string>>> replies(4);
  std::vector<std::thread> askers;
  for (auto& mine : replies) {
    askers.emplace_back([&] {
      HttpClient client;
      while (!stop) {
        const HttpResponse reply = client.get(service.baseUrl() + checkTarget("stable"));
        mine.emplace_back(reply.status_code, reply.body.empty() ? reply.error : reply.body);
        ++answered;
      }
    });
  }
  // Each change is followed by enough questions that the askers see it.
  auto thenAsked = [&](const std::function<void()>& change) {
    const int before = answered;
    change();
    EXPECT_TRUE(eventually([&] { return answered >= before + 40; }, 30s));
  };
  thenAsked([] {});
  thenAsked([&] { publishVersion("1.0.2", 2); });
  thenAsked([&] { publishVersion("1.0.3", 3); });
  thenAsked([&] { EXPECT_EQ(publishTool(root, "stable", {"--withdraw", "1.0.3"}).exit_code, 0); });
  thenAsked([&] { publishVersion("1.0.4", 4); });
  stop = true;
  for (auto& t : askers) t.join();

  const std::vector<std::string> history{"1.0.1", "1.0.2", "1.0.3", "1.0.2", "1.0.4"};
  for (std::size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE("asker " + std::to_string(i));
    std::vector<std::string> problems;
    std::vector<std::string> seen;  // the versions offered, each run of one version once
    for (const auto& [status, body] : replies[i]) {
      const json offer = json::parse(body, nullptr, false);
      const std::string version = offer.is_object() ? offer.value("version", "") : "";
      if (status != 200 || !released.count(version)) {
        problems.push_back(std::to_string(status) + " " + body);
        continue;
      }
      if (std::string problem = wholeOfferProblems(offer, version, released.at(version)); !problem.empty())
        problems.push_back(problem);
      if (seen.empty() || seen.back() != version) seen.push_back(version);
    }
    EXPECT_TRUE(problems.empty()) << problems.size() << " of " << replies[i].size()
                                  << " replies, the first: " << problems.front();
    // What it saw, in order, follows the channel's history.
    std::size_t at = 0;
    for (const std::string& version : seen) {
      while (at < history.size() && history[at] != version) ++at;
      EXPECT_LT(at, history.size()) << "went back to " << version << " in " << ::testing::PrintToString(seen);
    }
    EXPECT_EQ(seen.empty() ? "" : seen.back(), "1.0.4");
  }
}

// Names in the channel folder that only a publisher in progress or killed leaves.
std::vector<fs::path> stagingFolders(const fs::path& channel) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(channel, ec))
    if (entry.path().filename().string().rfind(".publishing-", 0) == 0) found.push_back(entry.path());
  return found;
}

TEST(MirrorPublishing, AKilledPublisherLeavesTheOfferedReleaseWhole) {
  TempDir dir;
  const fs::path root = dir / "root";
  const fs::path channel = root / "app" / "linux" / "stable";
  const Release first = publish(root, "stable", "1.0.0", makeBuild(dir / "first", "1.0.0"));
  UpdateServiceProcess service(root);
  EXPECT_EQ(wholeOfferProblems(check(service.baseUrl(), "stable"), "1.0.0", first), "");

  // A build large enough that compressing it takes seconds: data that does not compress, in
  // several files (deflate looks back 32 KiB, so one random block written again stays random).
  const fs::path big = makeBuild(dir / "big", "2.0.0");
  const std::string block = randomBytes(8 << 20, 11);
  for (int i = 0; i < 25; ++i)
    writeFile(big / "app" / "data" / ("part-" + std::to_string(i) + ".bin"), std::to_string(i) + block);
  ChildProcess publisher(publisherArgs(root, "stable", "linux", {"--version", "2.0.0", big.string()}), {},
                         (dir / "publish.out").string());
  // Killed once the ZIP is being written in its staging folder.
  const bool writing = eventually([&] {
    for (const fs::path& staging : stagingFolders(channel)) {
      std::error_code ec;
      if (fs::file_size(staging / "app-2.0.0.zip", ec) > (1 << 20)) return true;
    }
    return false;
  }, 60s);
  ASSERT_TRUE(writing) << readFile(dir / "publish.out");
  EXPECT_EQ(wholeOfferProblems(check(service.baseUrl(), "stable"), "1.0.0", first), "") << "while publishing";
  publisher.kill();
  ASSERT_EQ(publisher.wait(10s).value_or(-1), 128 + 9)
      << "the publisher finished before it was killed: " << readFile(dir / "publish.out");

  EXPECT_EQ(wholeOfferProblems(check(service.baseUrl(), "stable"), "1.0.0", first), "") << "after the kill";
  EXPECT_FALSE(fs::exists(channel / "2.0.0"));
  EXPECT_EQ(publishTool(root, "stable", {"--list"}).out, "1.0.0  (offered)\n");
  // Gone before the next publisher flushes the disks, which would write it out first.
  fs::remove_all(big);

  // A small build, as the kill is what this case is about, not the size.
  const Release again = publish(root, "stable", "2.0.0", makeBuild(dir / "again", "2.0.0 again"));
  EXPECT_EQ(wholeOfferProblems(check(service.baseUrl(), "stable"), "2.0.0", again), "");
  EXPECT_EQ(publishTool(root, "stable", {"--list"}).out, "1.0.0\n2.0.0  (offered)\n");
  EXPECT_TRUE(stagingFolders(channel).empty()) << "the killed publisher's staging folder is cleared by the next one";
}

// The launcher's download from a mirror that stops mid-transfer keeps what it stored, and a
// later download from the mirror started again goes on from there: nginx's validator comes from
// the file's size and modification time, the same on the new server.
TEST(MirrorDownload, ADownloadCutByTheMirrorGoesOnWhenItAnswersAgain) {
  if (NginxServer::program().empty()) GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh)";
  TempDir site;
  TempDir out;
  writeFile(site / "app-1.0.0.zip", randomBytes(8 << 20, 12));
  const std::string expected = sha256sum(site / "app-1.0.0.zip");
  auto mirror = std::make_unique<NginxServer>(site.path(), "limit_rate 1m;");
  const std::string path = "/app-1.0.0.zip";

  HttpClientOptions options;
  options.retry_pauses = {};  // the first download fails with the mirror instead of waiting for it
  HttpClient client(options);
  std::string validator;
  DownloadPlan plan;
  plan.keep_partial = true;
  plan.on_reply = [&](const std::string& v, int64_t) { validator = v; };
  DownloadResult first;
  std::thread downloading(
      [&] { first = client.downloadFile(mirror->baseUrl() + path, out / "build.zip", nullptr, nullptr, plan); });
  const bool started = eventually([&] {
    std::error_code ec;
    return fs::file_size(out / "build.zip.tmp", ec) >= (1 << 20) && !ec;
  }, 30s);
  mirror.reset();
  downloading.join();
  ASSERT_TRUE(started);
  ASSERT_FALSE(first.success) << "the mirror stopped before the download ended";
  ASSERT_GT(first.kept_bytes, 0) << first.error;
  ASSERT_FALSE(validator.empty());

  NginxServer again(site.path());
  DownloadPlan next;
  next.resume = {first.kept_bytes, validator};
  const DownloadResult second = client.downloadFile(again.baseUrl() + path, out / "build.zip", nullptr, nullptr, next);
  ASSERT_TRUE(second.success) << second.error;
  EXPECT_EQ(second.sha256, expected);
  EXPECT_EQ(sha256sum(out / "build.zip"), expected);
  EXPECT_EQ(second.transferred, static_cast<int64_t>(8 << 20) - first.kept_bytes);
  EXPECT_NE(again.accessLog().find("\"GET " + path + " HTTP/1.1\" 206"), std::string::npos) << again.accessLog();
}

}  // namespace
}  // namespace tavrin
