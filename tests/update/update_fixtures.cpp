#include "update/update_fixtures.h"

#include "platform/archive_paths.h"
#include "platform/sha256.h"
#include "platform/utf8_path.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "config/config_manager.h"

namespace tavrin::update_testing {

void writeZip(const fs::path& out, const std::vector<ZipEntry>& entries, const char* options) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (options && archive_write_set_options(a, options) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
  if (archive_write_open_filename(a, out.string().c_str()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    // The launcher's own seam: the bytes as they are here, hostile ones included; the wide
    // name on Windows, where a narrow one would be read in the code page.
    platform::archiveEntrySetPath(entry, platform::pathFromUtf8(e.name));
    switch (e.kind) {
      case ZipEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case ZipEntry::Kind::Directory:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ZipEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case ZipEntry::Kind::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
    }
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    archive_write_header(a, entry);
    if (e.kind == ZipEntry::Kind::File && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

std::string zipBytes(const std::vector<ZipEntry>& entries, const char* options) {
  testing::TempDir dir;
  writeZip(dir / "build.zip", entries, options);
  return testing::readFile(dir / "build.zip");
}

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (!folder.empty() && access((fs::path(folder) / program).string().c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string pythonZipBytes(const std::vector<ZipEntry>& entries, const std::string& compression) {
  static const char* script = R"PY(
import json, stat, sys, zipfile
out, method, entries = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
method = {"stored": zipfile.ZIP_STORED, "deflated": zipfile.ZIP_DEFLATED,
          "bzip2": zipfile.ZIP_BZIP2, "lzma": zipfile.ZIP_LZMA}[method]
with zipfile.ZipFile(out, "w", method) as z:
    for e in entries:
        info = zipfile.ZipInfo(e["name"], date_time=(2024, 5, 6, 7, 8, 10))
        info.create_system = 3
        info.compress_type = method
        kind = {"file": stat.S_IFREG, "dir": stat.S_IFDIR, "link": stat.S_IFLNK}[e["kind"]]
        info.external_attr = (kind | e["mode"]) << 16 | (0x10 if e["kind"] == "dir" else 0)
        z.writestr(info, e["content"].encode())
)PY";
  nlohmann::json listing = nlohmann::json::array();
  for (const auto& e : entries) {
    const char* kind = e.kind == ZipEntry::Kind::Directory ? "dir"
                       : e.kind == ZipEntry::Kind::Symlink ? "link"
                                                           : "file";
    listing.push_back({{"name", e.name}, {"kind", kind}, {"mode", e.mode & 0777}, {"content", e.content}});
  }
  testing::TempDir dir;
  const auto run =
      testing::runProcess({"python3", "-c", script, (dir / "build.zip").string(), compression, listing.dump()});
  if (run.exit_code != 0) throw std::runtime_error("python3 zipfile failed: " + run.err);
  return testing::readFile(dir / "build.zip");
}

std::string withDamage(std::string bytes, const std::string& marker, char replacement) {
  const auto at = bytes.find(marker);
  if (at == std::string::npos) throw std::runtime_error("marker not in archive: " + marker);
  bytes[at] = bytes[at] == replacement ? static_cast<char>(replacement ^ 1) : replacement;
  return bytes;
}

std::string sha256Hex(const std::string& bytes) {
  platform::Sha256 sha;
  (void)sha.update(bytes.data(), bytes.size());
  const auto sum = sha.finish().value();
  const unsigned char* digest = sum.data();
  const unsigned length = static_cast<unsigned>(sum.size());
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

uintmax_t unpackedBytes(const fs::path& root) {
  std::error_code ec;
  uintmax_t bytes = 0;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) bytes += it->file_size(ec);
  }
  return bytes;
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  if (!fs::exists(root)) return files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // "/" between the names on every platform, so that expectations read the same everywhere,
    // and UTF-8 (the plain string form would be the system's code page on Windows).
    const std::u8string generic = it->path().lexically_relative(root).generic_u8string();
    const std::string rel(generic.begin(), generic.end());
    if (it->is_symlink())
      files[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      files[rel] = testing::readFile(it->path());
    else
      files[rel + "/"] = "";
  }
  return files;
}

std::map<std::string, std::string> filesOf(const std::vector<ZipEntry>& entries) {
  std::map<std::string, std::string> files;
  for (const auto& e : entries)
    if (e.kind == ZipEntry::Kind::File) files[e.name] = e.content;
  return files;
}

std::map<std::string, std::string> installedFiles(const LauncherSandbox& sandbox) {
  auto tree = snapshot(sandbox.appDir());
  for (const char* ours : {"installed.json", "installed_manifest.json", "app/app_update.json"}) tree.erase(ours);
  std::erase_if(tree, [](const auto& item) { return item.first.back() == '/'; });  // folders
  return tree;
}

namespace {
fs::path serviceBinary() { return fs::path(TAVRIN_BIN_DIR) / "tavrin-update-service"; }
}  // namespace

bool serviceAvailable() { return fs::exists(serviceBinary()); }

bool publisherAvailable() { return fs::exists(fs::path(TAVRIN_BIN_DIR) / "tavrin-publish"); }

UpdateService::UpdateService(fs::path root, std::vector<std::string> extraArgs, std::map<std::string, std::string> env)
    : root_(std::move(root)) {
  fs::create_directories(root_);
  std::vector<std::string> argv = {serviceBinary().string(), "--root", root_.string(), "--port", "0"};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  const fs::path out = log_dir_ / "service.out";
  process_ = std::make_unique<testing::ChildProcess>(argv, env, out.string());
  const std::string prefix = "Listening on ";
  const bool up = testing::eventually([&] {
    const std::string text = fs::exists(out) ? testing::readFile(out) : "";
    const auto at = text.find(prefix);
    const auto end = text.find('\n', at);
    if (at == std::string::npos || end == std::string::npos) return false;
    base_url_ = text.substr(at + prefix.size(), end - at - prefix.size());
    return true;
  });
  if (!up) throw std::runtime_error("update service did not start");
}

void UpdateService::publish(const std::string& version, const std::string& fileName, const std::string& bytes,
                            const std::string& channel, const std::string& statedSha256, const std::string& appId) {
  const fs::path dir = root_ / appId / "linux" / channel / version;
  fs::create_directories(dir);
  testing::writeFile(dir / fileName, bytes);
  if (!statedSha256.empty()) testing::writeFile(dir / "release.json", nlohmann::json{{"sha256", statedSha256}}.dump());
}

fs::path UpdateService::writeManifest(const std::string& version) const {
  const fs::path dir = root_ / "tavrin_trader/linux/stable" / version;
  const fs::path manifest = dir / "build.zip.manifest.json";
  const auto run = testing::runProcess({std::string(TAVRIN_BIN_DIR) + "/tavrin-update-service", "--write-manifest",
                                        (dir / "build.zip").string(), manifest.string()});
  if (run.exit_code != 0) throw std::runtime_error("--write-manifest failed: " + run.err);
  return manifest;
}

LauncherSandbox::LauncherSandbox(const nlohmann::json& configOverrides) {
  fs::create_directories(launcherDir());
  fs::create_directories(dataDir());
  const fs::path cli = launcherDir() / exe("tavrin-launcher-cli");
  fs::copy_file(fs::path(TAVRIN_BIN_DIR) / exe("tavrin-launcher-cli"), cli);
  writeConfig(configOverrides);
}

void LauncherSandbox::writeConfig(const nlohmann::json& overrides) {
  nlohmann::json config = {{"app_id", app_id_},          {"platform", "linux"},        {"channel", "stable"},
                           {"current_version", "0.0.0"}, {"install_mode", "portable"}, {"portable_subdir", "apps"},
                           {"verify_sha256", true}};
  for (const auto& [key, value] : overrides.items()) config[key] = value;
  app_id_ = config["app_id"];
  testing::writeFile(launcherDir() / "launcher_config.json", config.dump(2));
}

std::string LauncherSandbox::log() const {
  const fs::path file = dataDir() / "TavrinApp" / "launcher.log";
  return fs::exists(file) ? testing::readFile(file) : "";
}

std::map<std::string, std::string> LauncherSandbox::environment(const std::string& baseUrl) const {
  // Short pauses between download attempts: the fault cases run many of them. Every console line,
  // the per-call ones included: tests look for secrets in them too.
  return {{"XDG_DATA_HOME", dataDir().string()},
          {"TAVRIN_LOG_LEVEL", "debug"},
          {"TR_API_BASE_URL", baseUrl},
          {"HOME", root().string()},
          {"TR_DOWNLOAD_RETRY_PAUSE_MS", "20"}};
}

std::vector<std::string> LauncherSandbox::cliCommand(const std::string& method, const std::string& params) const {
  std::vector<std::string> argv = {(launcherDir() / exe("tavrin-launcher-cli")).string(), "call", method};
  if (!params.empty()) argv.push_back(params);
  return argv;
}

testing::RunResult LauncherSandbox::call(const std::string& method, const std::string& baseUrl,
                                         const std::string& params) {
  // The companion writes its answer and traces in text mode; the expectations speak of lines.
  auto run = testing::runProcess(cliCommand(method, params), environment(baseUrl));
  run.out = testing::fromTextMode(run.out);
  run.err = testing::fromTextMode(run.err);
  return run;
}

nlohmann::json companionReply(const testing::RunResult& run) {
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return nlohmann::json::parse(run.out.substr(0, run.out.find('\n')));
}

std::map<std::string, std::string> launcherFiles(const LauncherSandbox& sandbox) {
  auto files = snapshot(sandbox.launcherDir());
  std::erase_if(files, [](const auto& item) {
    return item.first.rfind(".launcher-update", 0) == 0 || item.first.back() == '/';
  });
  return files;
}

std::map<std::string, std::string> LauncherSandbox::outsideInstallRoot() const {
  auto all = snapshot(root());
  std::map<std::string, std::string> outside;
  for (auto& [path, content] : all) {
    if (path.rfind("launcher/apps", 0) == 0 || path.rfind("data", 0) == 0) continue;
    outside[path] = content;
  }
  return outside;
}

PageScripts parseScripts(const std::string& cliStdout) {
  PageScripts scripts;
  std::istringstream lines(cliStdout);
  std::string line;
  const std::string progressCall = "updateProgress(";
  while (std::getline(lines, line)) {
    if (line.rfind("script: ", 0) != 0) continue;
    if (line.find("onUpdateComplete()") != std::string::npos) {
      ++scripts.completions;
      continue;
    }
    const std::string failureCall = "{ onUpdateFailed(";
    if (const auto failed = line.find(failureCall); failed != std::string::npos) {
      const auto start = failed + failureCall.size();
      const auto end = line.rfind("); }");
      scripts.failures.push_back(nlohmann::json::parse(line.substr(start, end - start)));
      continue;
    }
    const auto at = line.find(progressCall);
    if (at == std::string::npos) continue;
    // updateProgress(P, "status", speed); }
    const std::string args = line.substr(at + progressCall.size());
    const int percent = std::stoi(args);
    const auto open = args.find('"');
    const auto close = args.find('"', open + 1);
    scripts.progress.emplace_back(percent, args.substr(open + 1, close - open - 1));
  }
  return scripts;
}

void installPreviousBuild(LauncherSandbox& sandbox, const std::string& version) {
  const fs::path dir = sandbox.appDir();
  fs::create_directories(dir / "lib");
  testing::writeFile(dir / exe("tavrin_trader"), "#!/bin/sh\necho previous-build\n");
  fs::permissions(dir / exe("tavrin_trader"), fs::perms(0755));
  testing::writeFile(dir / "lib" / "data.txt", "previous data");
  const nlohmann::json record = {{"app_id", "tavrin_trader"}, {"base_url", ""},
                                 {"channel", "stable"},       {"launch_path", (dir / exe("tavrin_trader")).string()},
                                 {"platform", "linux"},       {"version", version}};
  testing::writeFile(dir / "installed.json", record.dump(2));
}

void expectPreviousBuildIntact(const LauncherSandbox& sandbox, const std::string& version) {
  const fs::path dir = sandbox.appDir();
  ConfigManager config(sandbox.launcherDir(), sandbox.dataDir() / "TavrinApp");
  const auto loaded = config.loadConfig();
  ASSERT_TRUE(loaded.success) << loaded.error;
  const auto record = config.loadInstalledMeta(loaded.config);
  ASSERT_TRUE(record.success) << record.error;
  EXPECT_EQ(record.meta.version, version);
  EXPECT_EQ(record.meta.launch_path, (dir / exe("tavrin_trader")).string());
  const auto run = testing::runProcess({record.meta.launch_path});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "previous-build\n");
  EXPECT_EQ(testing::readFile(dir / "lib" / "data.txt"), "previous data");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"installed.json", "lib", exe("tavrin_trader")})) << "a mix of builds";
  EXPECT_FALSE(fs::exists(dir.string() + ".old"));
  EXPECT_FALSE(fs::exists(dir.string() + ".install-journal"));
}

std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

void update(LauncherSandbox& sandbox, const std::string& baseUrl) {
  const auto run = sandbox.call("start_update", baseUrl);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_NE(run.err.find("Update complete!"), std::string::npos) << run.err << sandbox.log();
}

std::pair<long long, long long> deltaLine(const std::string& log) {
  const auto at = log.rfind("delta: ");
  if (at == std::string::npos) return {-1, -1};
  long long files = -1, total = -1, bytes = -1, size = -1;
  std::sscanf(log.c_str() + at, "delta: %lld of %lld files, %lld of %lld bytes", &files, &total, &bytes, &size);
  return {files, bytes};
}

// `entries` as a build folder, published by the publisher's tool as the launcher's application
// `version` under `root`, files from `chunkedFrom` bytes on written in chunks; the manifest's text.
std::string publishWithTool(const fs::path& root, const std::string& version, const std::vector<ZipEntry>& entries,
                            int64_t chunkedFrom) {
  testing::TempDir folder;
  for (const ZipEntry& entry : entries) {
    if (entry.kind == ZipEntry::Kind::Directory) {
      fs::create_directories(folder / entry.name);
      continue;
    }
    testing::writeFile(folder / entry.name, entry.content);
    fs::permissions(folder / entry.name, static_cast<fs::perms>(entry.mode));
  }
  const auto run = testing::runProcess({std::string(TAVRIN_BIN_DIR) + "/tavrin-publish", "--root", root.string(), "--app",
                                        "tavrin_trader", "--platform", "linux", "--channel", "stable", "--version", version,
                                        "--chunked-from", std::to_string(chunkedFrom), folder.path().string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return testing::readFile(root / "tavrin_trader/linux/stable" / version / ("tavrin_trader-" + version + ".zip.manifest.json"));
}

}  // namespace tavrin::update_testing
