#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tavrin::update_testing {

namespace fs = std::filesystem;

struct ZipEntry {
  enum class Kind { File, Directory, Symlink, Hardlink };
  std::string name;
  std::string content;  // file bytes, or the link target
  int mode = 0644;
  Kind kind = Kind::File;
};

inline ZipEntry file(std::string name, std::string content = "data", int mode = 0644) {
  return {std::move(name), std::move(content), mode, ZipEntry::Kind::File};
}
inline ZipEntry program(std::string name) { return file(std::move(name), "#!/bin/sh\nexit 0\n", 0755); }
// `name` as a program's file name on this platform (".exe" added on Windows). Programs are shell
// scripts on every platform: under Wine the test helpers run them through /bin/sh.
inline std::string exe(const std::string& name) { return name + testing::programSuffix(); }
inline ZipEntry directory(std::string name) { return {std::move(name), "", 0755, ZipEntry::Kind::Directory}; }
inline ZipEntry symlink(std::string name, std::string target) {
  return {std::move(name), std::move(target), 0777, ZipEntry::Kind::Symlink};
}

// Writes a ZIP archive holding `entries`, names taken verbatim (also hostile ones), with
// libarchive's ZIP writer; `options` are its write options (e.g. "zip:compression=store").
void writeZip(const fs::path& out, const std::vector<ZipEntry>& entries, const char* options = nullptr);
std::string zipBytes(const std::vector<ZipEntry>& entries, const char* options = nullptr);

// True when `program` is found on PATH.
bool onPath(const std::string& program);

// The same archive as Python's zipfile writes it, the way publishers' scripts make builds: names
// outside ASCII flagged as UTF-8, Unix permission bits, links as Info-ZIP stores them.
// `compression` is "stored", "deflated", "bzip2" or "lzma". Throws when Python fails.
std::string pythonZipBytes(const std::vector<ZipEntry>& entries, const std::string& compression = "deflated");

// `bytes` with the first occurrence of `marker` changed in its first byte (which must exist):
// damage inside a stored entry's data, or a name.
std::string withDamage(std::string bytes, const std::string& marker, char replacement = 'X');

std::string sha256Hex(const std::string& bytes);

// `size` bytes that do not compress, the same for the same seed.
std::string noise(std::size_t size, unsigned seed);

// The bytes of every file below `root` (0 when it is not there): what a run has unpacked so far.
uintmax_t unpackedBytes(const fs::path& root);

// Every file below `root` with its content (links as "-> target"), for before/after checks.
std::map<std::string, std::string> snapshot(const fs::path& root);

// The files a build's entries hold, by name.
std::map<std::string, std::string> filesOf(const std::vector<ZipEntry>& entries);

class LauncherSandbox;
// The files of the installation as snapshot() shows them, without the launcher's own records
// and without folders: what filesOf() of the installed build must equal.
std::map<std::string, std::string> installedFiles(const LauncherSandbox& sandbox);

// The reference update service on 127.0.0.1, stopped on destruction.
class UpdateService {
 public:
  explicit UpdateService(fs::path root, std::vector<std::string> extraArgs = {},
                         std::map<std::string, std::string> env = {});
  const std::string& baseUrl() const { return base_url_; }
  const fs::path& root() const { return root_; }
  // Publishes one build; `statedSha256` (when given) is what the service announces instead.
  void publish(const std::string& version, const std::string& fileName, const std::string& bytes,
               const std::string& channel = "stable", const std::string& statedSha256 = "",
               const std::string& appId = "tavrin_trader");
  // Writes the manifest of build.zip published as `version` (stable) beside it, as the service
  // makes it; its path. Throws when the service's tool fails.
  fs::path writeManifest(const std::string& version) const;

 private:
  fs::path root_;
  testing::TempDir log_dir_;
  std::unique_ptr<testing::ChildProcess> process_;
  std::string base_url_;
};

bool serviceAvailable();
// The publisher's tool, a Linux program: a Windows test run has none.
bool publisherAvailable();

// A launcher installation in a temporary folder: the headless companion copied beside its own
// launcher_config.json, installing into <launcher>/apps/<app_id>, with its own data folder.
class LauncherSandbox {
 public:
  explicit LauncherSandbox(const nlohmann::json& configOverrides = {});
  fs::path launcherDir() const { return dir_ / "launcher"; }
  fs::path dataDir() const { return dir_ / "data"; }
  fs::path installRoot() const { return launcherDir() / "apps"; }
  fs::path appDir() const { return installRoot() / app_id_; }
  const fs::path& root() const { return dir_.path(); }
  std::string log() const;
  fs::path logFile() const { return dataDir() / "TavrinApp" / "launcher.log"; }

  void writeConfig(const nlohmann::json& overrides);
  std::map<std::string, std::string> environment(const std::string& baseUrl) const;
  // `tavrin-launcher-cli call METHOD [PARAMS]`.
  testing::RunResult call(const std::string& method, const std::string& baseUrl, const std::string& params = "");
  std::vector<std::string> cliCommand(const std::string& method, const std::string& params = "") const;

  // Everything outside the install root and the data folder, which an update must not change.
  std::map<std::string, std::string> outsideInstallRoot() const;

 private:
  testing::TempDir dir_;
  std::string app_id_ = "tavrin_trader";
};

// Lines of the companion's output that carry scripts, parsed into (percent, status) or
// "complete".
struct PageScripts {
  std::vector<std::pair<int, std::string>> progress;
  int completions = 0;
  std::vector<nlohmann::json> failures;  // the details of each onUpdateFailed(...)
};
PageScripts parseScripts(const std::string& cliStdout);

// The companion's answer (its first line of output), parsed; the run must have succeeded.
nlohmann::json companionReply(const testing::RunResult& run);

// The launcher's program folder without the launcher update's own folder, and without folders
// (a folder a launcher build brought may stay behind, empty, when its files go).
std::map<std::string, std::string> launcherFiles(const LauncherSandbox& sandbox);

// start_update in the sandbox against `baseUrl`, which must complete.
void update(LauncherSandbox& sandbox, const std::string& baseUrl);
// "delta: N of M files, X of Y bytes" of the launcher's last install: N and X, or -1 when absent.
std::pair<long long, long long> deltaLine(const std::string& log);

// An installed build recorded in installed.json, for checking that failures leave it alone.
void installPreviousBuild(LauncherSandbox& sandbox, const std::string& version = "1.0.0");
// The previous build is complete, launchable and recorded.
void expectPreviousBuildIntact(const LauncherSandbox& sandbox, const std::string& version = "1.0.0");

// `entries` as a build folder, published by the publisher's tool as the launcher's application
// `version` under `root`, files from `chunkedFrom` bytes on written in chunks; the manifest's text.
std::string publishWithTool(const fs::path& root, const std::string& version, const std::vector<ZipEntry>& entries,
                            int64_t chunkedFrom);

}  // namespace tavrin::update_testing
