// Updates that fetch only what changed since the installed build, and downloads that go on
// after the launcher was stopped, through the headless companion against the reference
// service and against nginx serving the same files as a static site.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

#include "net/http_client.h"
#include "net/servers.h"
#include "update/protocol/build_manifest.h"
#include "update/update_fixtures.h"

namespace tavrin::update_testing {
namespace {

using testing::readFile;
using testing::writeFile;

// A build of a program, a folder of incompressible data files and a few text files; `changes`
// replaces, adds or (with an empty content) removes entries by name.
std::vector<ZipEntry> buildEntries(const std::map<std::string, std::string>& changes = {}) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 24; ++i) files["app/data/part" + std::to_string(i) + ".bin"] = noise(96 * 1024, static_cast<unsigned>(i));
  files["app/README.txt"] = "the build\n";
  files["app/lib/settings.ini"] = "[a]\nb=1\n";
  for (const auto& [name, content] : changes) {
    if (content.empty())
      files.erase(name);
    else
      files[name] = content;
  }
  std::vector<ZipEntry> entries = {directory("app/"), program(exe("app/tavrin_trader"))};
  for (const auto& [name, content] : files) entries.push_back(file(name, content));
  return entries;
}

bool isExecutable(const fs::path& file) {
  return (fs::status(file).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

class DeltaUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!serviceAvailable()) GTEST_SKIP() << "tavrin-update-service was not built";
  }
};

TEST_F(DeltaUpdate, FetchesOnlyWhatChangedAndInstallsExactlyTheNewBuild) {
  testing::TempDir root;
  UpdateService service(root.path());
  LauncherSandbox sandbox;
  const auto first = buildEntries();
  service.publish("1.0.0", "build.zip", zipBytes(first));
  update(sandbox, service.baseUrl());
  ASSERT_TRUE(fs::exists(sandbox.appDir() / "installed_manifest.json")) << sandbox.log();
  EXPECT_EQ(deltaLine(sandbox.log()).first, -1) << "nothing was installed to build on";

  // Two files changed, one added, one removed, one moved under another name.
  std::map<std::string, std::string> changes = {{"app/data/part3.bin", noise(96 * 1024, 300)},
                                                {"app/README.txt", "the build, second edition\n"},
                                                {"app/data/new.bin", noise(50 * 1024, 301)},
                                                {"app/lib/settings.ini", ""},
                                                {"app/data/part7.bin", ""},
                                                {"app/moved/part7.bin", noise(96 * 1024, 7)}};
  const auto second = buildEntries(changes);
  const std::string secondZip = zipBytes(second);
  service.publish("2.0.0", "build.zip", secondZip);
  update(sandbox, service.baseUrl());

  EXPECT_EQ(installedFiles(sandbox), filesOf(second));
  EXPECT_TRUE(isExecutable(sandbox.appDir() / exe("app/tavrin_trader")));
  const auto [fetched, bytes] = deltaLine(sandbox.log());
  EXPECT_EQ(fetched, 3) << sandbox.log();
  EXPECT_GT(bytes, 0);
  EXPECT_LT(bytes, static_cast<long long>(secondZip.size() / 5));

  // The next update builds on this one's manifest as well.
  changes["app/data/part0.bin"] = noise(96 * 1024, 400);
  const auto third = buildEntries(changes);
  service.publish("3.0.0", "build.zip", zipBytes(third));
  update(sandbox, service.baseUrl());
  EXPECT_EQ(installedFiles(sandbox), filesOf(third));
  EXPECT_EQ(deltaLine(sandbox.log()).first, 1);
}

TEST_F(DeltaUpdate, AnInstalledFileChangedSinceTheInstallIsFetchedNotCopied) {
  // Same size, other bytes; and the same with its modification time set back, which only the
  // change time and the file's identity still tell.
  for (const bool timeSetBack : {false, true}) {
    SCOPED_TRACE(timeSetBack ? "modification time set back" : "written");
    testing::TempDir root;
    UpdateService service(root.path());
    LauncherSandbox sandbox;
    service.publish("1.0.0", "build.zip", zipBytes(buildEntries()));
    update(sandbox, service.baseUrl());
    const fs::path changed = sandbox.appDir() / "app/data/part5.bin";
    const auto installedTime = fs::last_write_time(changed);
    writeFile(changed, noise(96 * 1024, 999));
    if (timeSetBack) fs::last_write_time(changed, installedTime);

    const auto second = buildEntries({{"app/README.txt", "second\n"}});
    service.publish("2.0.0", "build.zip", zipBytes(second));
    update(sandbox, service.baseUrl());
    EXPECT_EQ(installedFiles(sandbox), filesOf(second));
    EXPECT_EQ(deltaLine(sandbox.log()).first, 2) << sandbox.log();
  }
}

TEST_F(DeltaUpdate, WithoutAUsableManifestTheWholeBuildIsDownloaded) {
  struct Case {
    const char* name;
    std::function<void(LauncherSandbox&, UpdateService&)> spoil;
    const char* logged;
  } cases[] = {
      {"no manifest of the installed build",
       [](LauncherSandbox& sandbox, UpdateService&) { fs::remove(sandbox.appDir() / "installed_manifest.json"); },
       "Fetching the whole build: no manifest of the installed build"},
      {"the offered manifest describes another build",
       [](LauncherSandbox&, UpdateService& service) {
         const fs::path manifest = service.writeManifest("2.0.0");
         std::string text = readFile(manifest);
         const auto at = text.find("\"build_sha256\"");
         const auto digit = text.find_first_of("0123456789abcdef", text.find(':', at) + 2);
         text[digit] = text[digit] == '0' ? '1' : '0';
         writeFile(manifest, text);
       },
       "The build's manifest is not used: it describes another build"},
  };
  for (const auto& c : cases) {
    testing::TempDir root;
    UpdateService service(root.path());
    LauncherSandbox sandbox;
    service.publish("1.0.0", "build.zip", zipBytes(buildEntries()));
    update(sandbox, service.baseUrl());
    const auto second = buildEntries({{"app/README.txt", "second\n"}});
    service.publish("2.0.0", "build.zip", zipBytes(second));
    c.spoil(sandbox, service);
    update(sandbox, service.baseUrl());
    EXPECT_EQ(installedFiles(sandbox), filesOf(second)) << c.name;
    EXPECT_NE(sandbox.log().find(c.logged), std::string::npos) << c.name << "\n" << sandbox.log();
    EXPECT_EQ(deltaLine(sandbox.log()).first, -1) << c.name;
  }
}

// A manifest of the current format whose entries are `entries` (path, type), each 40 bytes of
// an archive whose central directory follows them.
std::string manifestOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  nlohmann::json list = nlohmann::json::array();
  int64_t offset = 0;
  for (const auto& [path, type] : entries) {
    nlohmann::json entry = {{"path", path}, {"type", type}, {"mode", 420}, {"offset", offset}, {"length", 40},
                            {"raw_sha256", std::string(64, 'c')}};
    if (type == "file") {
      entry["size"] = 1;
      entry["sha256"] = std::string(64, 'a');
    }
    list.push_back(entry);
    offset += 40;
  }
  return nlohmann::json{{"format", "tavrin-build-manifest-2"},
                        {"build_size", offset + 100},
                        {"build_sha256", std::string(64, 'b')},
                        {"piece_size", 65536},
                        {"pieces", {std::string(64, 'd')}},
                        {"directory_offset", offset},
                        {"entries", list}}
      .dump();
}

// Installed files are copied and linked under the manifest's names: a name that leads out of
// the build, or two entries that would be one file, make the whole manifest unusable, and so
// do the launcher's own record files.
TEST(BuildManifestNames, NamesThatLeadOutOfTheBuildOrCollideAreRefused) {
  auto single = [](const std::string& path) { return manifestOf({{path, "file"}}); };
  for (const std::string& good : std::vector<std::string>{"app/run", "app/data/x.bin", "a", "data/installed.json"})
    EXPECT_TRUE(BuildManifest::parse(single(good))) << good;
  for (const std::string& bad : std::vector<std::string>{"../evil", "app/../../evil", "/etc/passwd", "app//x", "app/./x", "C:/x", "app\\..\\x",
                                "./app", "", std::string("app/\0x", 6), "installed.json", "installed_manifest.json",
                                "app/bin/app_update.json"})
    EXPECT_FALSE(BuildManifest::parse(single(bad))) << bad;

  using Entries = std::vector<std::pair<std::string, std::string>>;
  const std::pair<const char*, Entries> collisions[] = {
      {"a name given twice", {{"app/a.txt", "file"}, {"app/a.txt", "file"}}},
      {"a folder given twice", {{"app/", "dir"}, {"app/", "dir"}}},
      {"a file where a folder is", {{"app/a/b", "file"}, {"app/a", "file"}}},
      {"a folder inside a file", {{"app/a", "file"}, {"app/a/b", "file"}}},
      {"a file and a folder of one name", {{"app/a", "file"}, {"app/a/", "dir"}}},
  };
  for (const auto& [name, entries] : collisions) {
    std::string why;
    EXPECT_FALSE(BuildManifest::parse(manifestOf(entries), &why)) << name;
    EXPECT_FALSE(why.empty()) << name;
  }
  EXPECT_TRUE(BuildManifest::parse(manifestOf({{"app/a/b", "file"}, {"app/a/", "dir"}, {"app/", "dir"}})));
}

// ---- A static server: nginx serving the check reply, the builds and their manifests ----------

class StaticSite {
 public:
  explicit StaticSite(const fs::path& root) : root_(root) { fs::create_directories(root_ / "updates"); }

  // Publishes `entries` as the newest build: the archive, its manifest and the check reply.
  std::string publish(const std::string& version, const std::vector<ZipEntry>& entries) {
    const std::string zip = zipBytes(entries);
    const std::string name = "build-" + version + ".zip";
    writeFile(root_ / name, zip);
    const auto run = testing::runProcess({std::string(TAVRIN_BIN_DIR) + "/tavrin-update-service", "--write-manifest",
                                          (root_ / name).string(), (root_ / (name + ".manifest.json")).string()});
    if (run.exit_code != 0) throw std::runtime_error(run.err);
    const nlohmann::json reply = {{"update_available", true},
                                  {"version", version},
                                  {"url", "/" + name},
                                  {"size", zip.size()},
                                  {"sha256", sha256Hex(zip)},
                                  {"manifest_url", "/" + name + ".manifest.json"},
                                  {"manifest_sha256", sha256Hex(readFile(root_ / (name + ".manifest.json")))}};
    writeFile(root_ / "updates" / "check", reply.dump());
    return zip;
  }

 private:
  fs::path root_;
};

// Status and body bytes of each request for `path` in nginx's access log (combined format).
std::vector<std::pair<int, long long>> served(const std::string& accessLog, const std::string& path) {
  std::vector<std::pair<int, long long>> out;
  std::istringstream lines(accessLog);
  std::string line;
  while (std::getline(lines, line)) {
    const auto request = line.find("\"GET " + path + " ");
    if (request == std::string::npos) continue;
    int status = 0;
    long long bytes = 0;
    std::sscanf(line.c_str() + line.find("\" ", request + 1) + 2, "%d %lld", &status, &bytes);
    out.emplace_back(status, bytes);
  }
  return out;
}

class StaticServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::NginxServer::program().empty()) GTEST_SKIP() << "nginx is not installed";
  }
};

TEST_F(StaticServer, DeltaUpdateFromPlainFilesAndRangeRequests) {
  testing::TempDir site;
  StaticSite publisher(site.path());
  testing::NginxServer nginx(site.path());
  LauncherSandbox sandbox;
  publisher.publish("1.0.0", buildEntries());
  update(sandbox, nginx.baseUrl());
  const auto second = buildEntries({{"app/data/part9.bin", noise(96 * 1024, 900)}});
  const std::string zip = publisher.publish("2.0.0", second);
  update(sandbox, nginx.baseUrl());

  EXPECT_EQ(installedFiles(sandbox), filesOf(second));
  EXPECT_EQ(deltaLine(sandbox.log()).first, 1) << sandbox.log();
  long long bytes = 0;
  for (const auto& [status, body] : served(nginx.accessLog(), "/build-2.0.0.zip")) {
    EXPECT_EQ(status, 206);
    bytes += body;
  }
  EXPECT_GT(bytes, 0);
  EXPECT_LT(bytes, static_cast<long long>(zip.size() / 10));
}

TEST_F(StaticServer, AServerThatRefusesRangesGetsAWholeDownload) {
  testing::TempDir site;
  StaticSite publisher(site.path());
  testing::NginxServer nginx(site.path(), "max_ranges 0;");
  LauncherSandbox sandbox;
  publisher.publish("1.0.0", buildEntries());
  update(sandbox, nginx.baseUrl());
  const auto second = buildEntries({{"app/data/part9.bin", noise(96 * 1024, 900)}});
  publisher.publish("2.0.0", second);
  update(sandbox, nginx.baseUrl());
  EXPECT_EQ(installedFiles(sandbox), filesOf(second));
  EXPECT_NE(sandbox.log().find("Downloading the whole build: the server sends no ranges"), std::string::npos)
      << sandbox.log();
}

TEST_F(StaticServer, ADownloadStoppedByKillingTheLauncherGoesOnNextTime) {
  testing::TempDir site;
  StaticSite publisher(site.path());
  // Slow enough to stop it halfway.
  testing::NginxServer nginx(site.path(), "limit_rate 1m;");
  LauncherSandbox sandbox;
  std::vector<ZipEntry> entries = buildEntries();
  entries.push_back(file("app/data/large.bin", noise(3 << 20, 77)));
  const std::string zip = publisher.publish("1.0.0", entries);

  // The archive never reaches the disk: what a stopped run keeps is the files it unpacked.
  const fs::path staging = sandbox.installRoot() / "tavrin_trader.tmp_unpack";
  {
    testing::ChildProcess launcher(sandbox.cliCommand("start_update"), sandbox.environment(nginx.baseUrl()));
    ASSERT_TRUE(testing::eventually([&] { return unpackedBytes(staging) > zip.size() / 3; }, std::chrono::seconds(30)));
    launcher.kill();
  }
  ASSERT_LT(unpackedBytes(staging), zip.size());

  update(sandbox, nginx.baseUrl());
  EXPECT_EQ(installedFiles(sandbox), filesOf(entries));
  const auto requests = served(nginx.accessLog(), "/build-1.0.0.zip");
  ASSERT_GE(requests.size(), 2u) << nginx.accessLog();
  long long bytes = 0;
  for (const auto& [status, length] : requests) {
    EXPECT_EQ(status, 206) << nginx.accessLog();
    bytes += length;
  }
  EXPECT_LE(bytes, static_cast<long long>(zip.size() * 115 / 100)) << nginx.accessLog();
  EXPECT_NE(sandbox.log().find("Resuming the download after"), std::string::npos) << sandbox.log();
}

// A large file stopped halfway goes on inside it: the raw bytes of its range are kept while they
// arrive, and proven again before the next run uses them.
TEST_F(StaticServer, ADownloadKilledInsideALargeFileGoesOnInsideIt) {
  testing::TempDir site;
  StaticSite publisher(site.path());
  testing::NginxServer nginx(site.path(), "limit_rate 16m;");
  LauncherSandbox sandbox;
  std::vector<ZipEntry> entries = buildEntries();
  entries.push_back(file("app/data/huge.bin", noise(72 << 20, 78)));
  const std::string zip = publisher.publish("1.0.0", entries);

  const fs::path unpacking = sandbox.installRoot() / "tavrin_trader.tmp_unpack" / "app" / "data" / "huge.bin";
  {
    testing::ChildProcess launcher(sandbox.cliCommand("start_update"), sandbox.environment(nginx.baseUrl()));
    ASSERT_TRUE(testing::eventually(
        [&] {
          std::error_code ec;
          return fs::file_size(unpacking, ec) > (36u << 20) && !ec;
        },
        std::chrono::seconds(60)));
    launcher.kill();
  }
  update(sandbox, nginx.baseUrl());
  EXPECT_EQ(installedFiles(sandbox), filesOf(entries));
  const auto requests = served(nginx.accessLog(), "/build-1.0.0.zip");
  long long bytes = 0;
  for (const auto& [status, length] : requests) bytes += length;
  EXPECT_LE(bytes, static_cast<long long>(zip.size() * 115 / 100)) << nginx.accessLog();
  EXPECT_NE(sandbox.log().find("Going on inside a large entry after"), std::string::npos) << sandbox.log();
}

// The publisher's own ZIP with a large file in chunks installs whole, and an update that changed
// a little inside that file installs exactly the new build, fetching only that file.
TEST_F(DeltaUpdate, ABuildPublishedWithChunksInstallsWholeAndByDelta) {
  testing::TempDir root;
  UpdateService service(root.path());
  LauncherSandbox sandbox;
  std::string large = noise(3 << 20, 60);
  const auto first = buildEntries({{"app/data/large.bin", large}});
  const std::string manifest = publishWithTool(root.path(), "1.0.0", first, 1 << 20);
  EXPECT_EQ(nlohmann::json::parse(manifest).at("format"), BuildManifest::kFormat);
  update(sandbox, service.baseUrl());
  EXPECT_EQ(installedFiles(sandbox), filesOf(first));

  large.replace(large.size() / 2, 1000, noise(1000, 61));
  const auto second = buildEntries({{"app/data/large.bin", large}});
  publishWithTool(root.path(), "2.0.0", second, 1 << 20);
  update(sandbox, service.baseUrl());
  EXPECT_EQ(installedFiles(sandbox), filesOf(second));
  EXPECT_EQ(deltaLine(sandbox.log()).first, 1) << sandbox.log();
}

// Compressible content: numbered lines of a few words, so that the chunker finds cut points in it.
std::string textLike(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < size) text += "line " + std::to_string(random() % 100000) + " of the settings and the data\n";
  text.resize(size);
  return text;
}

// The chunks of a published build's manifest text for the file at `path`.
std::vector<nlohmann::json> chunksIn(const std::string& manifestText, const std::string& path) {
  const nlohmann::json manifest = nlohmann::json::parse(manifestText);
  for (const auto& entry : manifest.at("entries")) {
    if (entry.at("path") == path && entry.contains("chunks")) return entry.at("chunks").get<std::vector<nlohmann::json>>();
  }
  return {};
}

// "Rebuilt PATH from N chunks: P in place, C from the installation, F fetched (B bytes)".
struct RebuiltLine {
  long long chunks = -1, inPlace = -1, copied = -1, fetched = -1, bytes = -1;
};
RebuiltLine rebuiltLine(const std::string& log, const std::string& path) {
  RebuiltLine line;
  const auto at = log.rfind("Rebuilt " + path + " from ");
  if (at == std::string::npos) return line;
  std::sscanf(log.c_str() + at + 8 + path.size(), " from %lld chunks: %lld in place, %lld from the installation, %lld fetched (%lld bytes)",
              &line.chunks, &line.inPlace, &line.copied, &line.fetched, &line.bytes);
  return line;
}

constexpr const char* kLarge = "app/data/large.bin";

// A large file of which a little changed, was inserted or was removed is rebuilt from the
// chunks the installed one holds and the few fetched around the edit, compressible or not.
TEST_F(DeltaUpdate, ALargeFileThatChangedALittleIsRebuiltFromItsChunks) {
  constexpr std::size_t kSize = 4 << 20;
  constexpr std::size_t kEdit = 64 << 10;
  struct Edit {
    const char* name;
    bool text;
    std::function<void(std::string&, const std::string&)> apply;  // the file, the new bytes
  };
  const Edit edits[] = {
      {"changed in the middle, random", false, [](std::string& f, const std::string& n) { f.replace(f.size() / 2, n.size(), n); }},
      {"inserted near the start, random", false, [](std::string& f, const std::string& n) { f.insert(100 << 10, n); }},
      {"removed, random", false, [](std::string& f, const std::string& n) { f.erase(f.size() / 3, n.size()); }},
      {"changed in the middle, text", true, [](std::string& f, const std::string& n) { f.replace(f.size() / 2, n.size(), n); }},
      {"inserted near the start, text", true, [](std::string& f, const std::string& n) { f.insert(100 << 10, n); }},
      {"removed, text", true, [](std::string& f, const std::string& n) { f.erase(f.size() / 3, n.size()); }},
  };
  for (const Edit& edit : edits) {
    testing::TempDir root;
    UpdateService service(root.path());
    LauncherSandbox sandbox;
    std::string large = edit.text ? textLike(kSize, 70) : noise(kSize, 70);
    publishWithTool(root.path(), "1.0.0", buildEntries({{kLarge, large}}), 1 << 20);
    update(sandbox, service.baseUrl());

    edit.apply(large, edit.text ? textLike(kEdit, 71) : noise(kEdit, 71));
    const auto second = buildEntries({{kLarge, large}});
    publishWithTool(root.path(), "2.0.0", second, 1 << 20);
    update(sandbox, service.baseUrl());

    EXPECT_EQ(installedFiles(sandbox), filesOf(second)) << edit.name;
    const RebuiltLine rebuilt = rebuiltLine(sandbox.log(), kLarge);
    EXPECT_GT(rebuilt.copied, rebuilt.chunks / 2) << edit.name << "\n" << sandbox.log();
    EXPECT_GE(rebuilt.fetched, 0) << edit.name << ": no line tells how the file was rebuilt";
    // The edit and at most a chunk of the largest size on each side of it.
    const auto [files, bytes] = deltaLine(sandbox.log());
    EXPECT_EQ(files, 1) << edit.name;
    EXPECT_LE(bytes, static_cast<long long>(kEdit * 11 / 10 + 2 * ContentChunker::kMaxChunk)) << edit.name;
  }
}

// A mirror that serves other bytes for a chunk than the manifest lists fails the update as a
// damaged download before they are decoded; the installed build stays as it was.
TEST_F(DeltaUpdate, AMirrorServingAWrongChunkFailsTheUpdateAndKeepsTheInstalledBuild) {
  testing::TempDir root;
  UpdateService service(root.path());
  LauncherSandbox sandbox;
  std::string large = noise(4 << 20, 80);
  const auto first = buildEntries({{kLarge, large}});
  const std::string before = publishWithTool(root.path(), "1.0.0", first, 1 << 20);
  update(sandbox, service.baseUrl());

  large.replace(large.size() / 2, 1000, noise(1000, 81));
  const std::string after = publishWithTool(root.path(), "2.0.0", buildEntries({{kLarge, large}}), 1 << 20);
  // The service states the build's digest as it first reads it; the file changes behind it
  // afterwards, its time set back, as a mirror that went wrong would serve it.
  const HttpResponse offer = HttpClient().get(service.baseUrl() +
                                              "/updates/check?app_id=tavrin_trader&platform=linux&channel=stable&current_version=1.0.0");
  ASSERT_EQ(offer.status_code, 200);
  std::set<std::string> held;
  for (const auto& chunk : chunksIn(before, kLarge)) held.insert(chunk.at("sha256").get<std::string>());
  const fs::path zip = root.path() / "tavrin_trader/linux/stable/2.0.0/tavrin_trader-2.0.0.zip";
  const auto written = fs::last_write_time(zip);
  const std::string published = readFile(zip);
  std::string bytes = published;
  bool spoiled = false;
  for (const auto& chunk : chunksIn(after, kLarge)) {
    if (held.count(chunk.at("sha256").get<std::string>())) continue;
    bytes[chunk.at("raw_offset").get<std::size_t>() + 10] ^= 0x5a;
    spoiled = true;
    break;
  }
  ASSERT_TRUE(spoiled);
  writeFile(zip, bytes);
  fs::last_write_time(zip, written);

  const auto run = sandbox.call("start_update", service.baseUrl());
  const PageScripts scripts = parseScripts(run.out);
  ASSERT_EQ(scripts.failures.size(), 1u) << run.err << sandbox.log();
  EXPECT_EQ(scripts.failures[0]["reason"], "checksum_mismatch");
  EXPECT_NE(sandbox.log().find("Checksum mismatch: a fetched chunk of app/data/large.bin"), std::string::npos)
      << sandbox.log();
  EXPECT_EQ(installedFiles(sandbox), filesOf(first));

  // Once the mirror serves the right bytes again, the next run goes on from the chunks the
  // failed one wrote, each hashed where it lies.
  writeFile(zip, published);
  fs::last_write_time(zip, written);
  update(sandbox, service.baseUrl());
  EXPECT_EQ(installedFiles(sandbox), filesOf(buildEntries({{kLarge, large}})));
  const RebuiltLine rebuilt = rebuiltLine(sandbox.log(), kLarge);
  EXPECT_GT(rebuilt.inPlace, rebuilt.chunks / 2) << sandbox.log();
  EXPECT_EQ(rebuilt.copied + rebuilt.inPlace + rebuilt.fetched, rebuilt.chunks);
}

// A manifest whose chunks do not tile their file is not used at all: the build is downloaded
// whole, proven piece by piece, and installed as offered.
TEST_F(DeltaUpdate, ChunksThatDoNotTileTheirFileMakeTheWholeBuildDownloaded) {
  const std::pair<const char*, std::function<void(nlohmann::json&)>> spoils[] = {
      {"overlap", [](nlohmann::json& chunks) { chunks[1]["offset"] = chunks[1]["offset"].get<int64_t>() - 1; }},
      {"gap", [](nlohmann::json& chunks) { chunks[1]["offset"] = chunks[1]["offset"].get<int64_t>() + 1; }},
      {"short", [](nlohmann::json& chunks) { chunks.erase(chunks.size() - 1); }},
  };
  for (const auto& [name, spoil] : spoils) {
    testing::TempDir root;
    UpdateService service(root.path());
    LauncherSandbox sandbox;
    std::string large = noise(4 << 20, 85);
    publishWithTool(root.path(), "1.0.0", buildEntries({{kLarge, large}}), 1 << 20);
    update(sandbox, service.baseUrl());
    large.replace(large.size() / 2, 1000, noise(1000, 86));
    const auto second = buildEntries({{kLarge, large}});
    publishWithTool(root.path(), "2.0.0", second, 1 << 20);
    const fs::path manifestFile = root.path() / "tavrin_trader/linux/stable/2.0.0/tavrin_trader-2.0.0.zip.manifest.json";
    nlohmann::json manifest = nlohmann::json::parse(readFile(manifestFile));
    for (auto& entry : manifest["entries"]) {
      if (entry["path"] == kLarge) spoil(entry["chunks"]);
    }
    writeFile(manifestFile, manifest.dump());
    update(sandbox, service.baseUrl());
    EXPECT_EQ(installedFiles(sandbox), filesOf(second)) << name;
    EXPECT_NE(sandbox.log().find("The build's manifest is not used"), std::string::npos) << name << "\n" << sandbox.log();
    EXPECT_EQ(rebuiltLine(sandbox.log(), kLarge).chunks, -1) << name;
  }
}

// An installed large file that was written since it was installed is not trusted as a whole:
// each of its chunks is hashed as it is read, the ones still intact are used, and the rest are
// fetched.
TEST_F(DeltaUpdate, AnInstalledLargeFileWrittenSinceIsUsedOnlyForTheChunksItStillHolds) {
  testing::TempDir root;
  UpdateService service(root.path());
  LauncherSandbox sandbox;
  std::string large = noise(4 << 20, 90);
  publishWithTool(root.path(), "1.0.0", buildEntries({{kLarge, large}}), 1 << 20);
  update(sandbox, service.baseUrl());
  // Damaged near its start, with its time kept: only the change time tells.
  const fs::path installed = sandbox.appDir() / kLarge;
  const auto written = fs::last_write_time(installed);
  std::string damaged = readFile(installed);
  damaged[1000] ^= 1;
  writeFile(installed, damaged);
  fs::last_write_time(installed, written);

  large.replace(large.size() / 2, 1000, noise(1000, 91));
  const auto second = buildEntries({{kLarge, large}});
  publishWithTool(root.path(), "2.0.0", second, 1 << 20);
  update(sandbox, service.baseUrl());
  EXPECT_EQ(installedFiles(sandbox), filesOf(second));
  const RebuiltLine rebuilt = rebuiltLine(sandbox.log(), kLarge);
  EXPECT_GE(rebuilt.fetched, 2) << sandbox.log();
  EXPECT_GT(rebuilt.copied, rebuilt.chunks / 2) << sandbox.log();
}

// Installed files that went missing are fetched like changed ones, however many they are.
TEST_F(DeltaUpdate, FilesMissingFromTheInstallationAreFetched) {
  testing::TempDir root;
  UpdateService service(root.path());
  LauncherSandbox sandbox;
  service.publish("1.0.0", "build.zip", zipBytes(buildEntries()));
  update(sandbox, service.baseUrl());
  const auto second = buildEntries({{"app/README.txt", "second\n"}});
  service.publish("2.0.0", "build.zip", zipBytes(second));
  fs::remove_all(sandbox.appDir() / "app/data");
  update(sandbox, service.baseUrl());
  EXPECT_EQ(installedFiles(sandbox), filesOf(second));
  const auto [fetched, bytes] = deltaLine(sandbox.log());
  EXPECT_GT(fetched, 1) << sandbox.log();
  EXPECT_GT(bytes, 0);
}

}  // namespace
}  // namespace tavrin::update_testing
