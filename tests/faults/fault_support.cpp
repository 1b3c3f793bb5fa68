/*
 * Supplies the shared support for the fault tests: deterministic test archives, a scripted HTTP
 * update service that can be told to misbehave, checks on which installation the sandbox holds, a
 * launcher run killed at a named log line, and a folder whose space is capped. FaultServer's
 * handler runs on the ScriptedServer's threads. It reads faulty_, how_ and build_ under lock_,
 * which misbehave and setBuild also take, so a test can switch the fault or the build between
 * launcher runs. installedBuild dispatches to expectNewBuildWhole or the previous-build check.
 * expectNextRunSettles chains heal, a fresh start_update run and the stray and serving checks. A
 * CappedDisk must outlive the runs it caps, because its destructor unmounts the tmpfs or restores
 * the SIGXFSZ disposition.
 */
#include "faults/fault_support.h"

#include <cctype>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <fstream>
#include <iterator>
#include <thread>

#include "config/config_manager.h"

// killAtLogEvent builds the child's environment from this process's own environment, read through
// this pointer.
extern char** environ;

namespace tavrin::fault_testing {

using update_testing::file;
using update_testing::program;
using update_testing::zipBytes;

const char* endpointName(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::Check: return "check";
    case Endpoint::Versions: return "versions";
    case Endpoint::Download: return "download";
  }
  // Reached only for a value outside the enumerators, such as an integer cast to Endpoint.
  return "?";
}

const char* misbehaviourName(Misbehaviour how) {
  switch (how) {
    case Misbehaviour::None: return "none";
    case Misbehaviour::DropAtStart: return "drop_at_0";
    case Misbehaviour::DropAtHalf: return "drop_at_50";
    case Misbehaviour::DropOneShort: return "drop_one_byte_short";
    case Misbehaviour::LengthTooHigh: return "length_too_high";
    case Misbehaviour::LengthTooLow: return "length_too_low";
    case Misbehaviour::LengthMissing: return "length_missing";
    case Misbehaviour::LengthMissingCut: return "length_missing_cut";
    case Misbehaviour::Status404: return "status_404";
    case Misbehaviour::Status500: return "status_500";
    case Misbehaviour::Status503: return "status_503";
    case Misbehaviour::RedirectLoop: return "redirect_loop";
    case Misbehaviour::StallHandshake: return "stall_in_handshake";
    case Misbehaviour::StallAfterHeaders: return "stall_after_headers";
    case Misbehaviour::StallMidBody: return "stall_mid_body";
  }
  return "?";
}

const char* outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Previous: return "previous build";
    case Outcome::New: return "new build";
    case Outcome::Either: return "either build";
  }
  return "?";
}

// Deterministic for a given seed: each byte is the low 8 bits of one mt19937 output. The same size
// and seed always give the same bytes, so content built here can be compared later.
std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(generator() & 0xff);
  return bytes;
}

namespace {

const std::string& newBuildBlob() {
  // Built once per process, so the archive and the later comparison in expectNewBuildWhole see the
  // same bytes.
  static const std::string blob = randomBytes(256 * 1024);
  return blob;
}

std::vector<update_testing::ZipEntry> newBuildEntries() {
  std::vector<update_testing::ZipEntry> entries = {
      file("tavrin_trader", "#!/bin/sh\necho new-build\n", 0755),
      file("lib/data.txt", "new data"),
      file("assets/blob.bin", newBuildBlob()),
  };
  // Many small entries make extraction and placement last long enough to be interrupted.
  for (int i = 0; i < 300; ++i) entries.push_back(file("assets/parts/p" + std::to_string(i) + ".txt", std::string(512, 'p')));
  return entries;
}

}  // namespace

std::string newBuildZip() {
  // Zipped once and cached; every call returns a copy of the same archive.
  static const std::string zip = zipBytes(newBuildEntries());
  return zip;
}

std::string buildZipWithPayload(const std::string& payload) {
  // Uses the same start script as the new build, so expectNewBuildWhole's run check passes. It has
  // no lib folder, so that function skips the data-file checks.
  return zipBytes({file("tavrin_trader", "#!/bin/sh\necho new-build\n", 0755), file("payload.bin", payload)});
}

// ---------------------------------------------------------------------------------------------

FaultServer::FaultServer(std::string build, bool stateChecksum)
    : build_(std::move(build)), state_checksum_(stateChecksum) {
  // The handler captures this, so the server is started only after every other member has been
  // initialised.
  server_ = std::make_unique<testing::ScriptedServer>(
      [this](testing::ScriptedServer::Connection& c, const std::string& request) { serve(c, request); });
}

// Stops the server, and with it the handler threads that touch this object's members, before any
// other member is destroyed.
FaultServer::~FaultServer() { server_.reset(); }

void FaultServer::misbehave(Endpoint where, Misbehaviour how) {
  std::lock_guard guard(lock_);
  faulty_ = where;
  how_ = how;
}

void FaultServer::setBuild(std::string build) {
  std::lock_guard guard(lock_);
  build_ = std::move(build);
}

std::string FaultServer::baseUrl() const {
  std::lock_guard guard(lock_);
  // Only a stalling check gets an https address. The client then sends a TLS hello instead of "GET
  // ", which serve never answers.
  const bool tls = faulty_ == Endpoint::Check && how_ == Misbehaviour::StallHandshake;
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(server_->port());
}

// Counts every recorded request under /files/, including those answered with 404.
int FaultServer::downloadRequests() const {
  int count = 0;
  for (const auto& request : server_->requests())
    if (request.rfind("GET /files/", 0) == 0) ++count;
  return count;
}

// Called by serve with lock_ held. A query that already reports 2.0.0 gets "no update", so a run
// after the new build is installed settles.
std::string FaultServer::checkReply(const std::string& target) const {
  if (target.find("current_version=2.0.0") != std::string::npos)
    return nlohmann::json{{"update_available", false}, {"message", "Everything is up to date"}}.dump();
  // A download that stalls in the handshake is the only one sent to an https address.
  const bool tls = faulty_ == Endpoint::Download && how_ == Misbehaviour::StallHandshake;
  nlohmann::json reply = {{"update_available", true},
                          {"version", "2.0.0"},
                          {"url", tls ? "https://127.0.0.1:" + std::to_string(server_->port()) + "/files/build.zip"
                                      : "/files/build.zip"},
                          {"size", build_.size()}};
  if (state_checksum_) reply["sha256"] = update_testing::sha256Hex(build_);
  return reply.dump();
}

void FaultServer::serve(testing::ScriptedServer::Connection& c, const std::string& request) {
  // Bounds every pause, so a stalled connection cannot hold a test longer than a minute.
  constexpr auto kStall = std::chrono::seconds(60);  // ends early when the server stops
  // A TLS client hello: never answered.
  if (request.rfind("GET ", 0) != 0) {
    c.pause(kStall);
    return;
  }
  // The request target between "GET " and the next space, e.g. "GET /updates/check?v=1 HTTP/1.1"
  // gives "/updates/check?v=1". Without a space, find returns npos and substr takes the rest.
  const std::string target = request.substr(4, request.find(' ', 4) - 4);
  // Any path other than check or versions counts as Download, so a download fault also applies to
  // unknown paths.
  Endpoint endpoint = Endpoint::Download;
  if (target.rfind("/updates/check", 0) == 0) endpoint = Endpoint::Check;
  else if (target.rfind("/updates/versions", 0) == 0) endpoint = Endpoint::Versions;

  std::string body;
  Misbehaviour how = Misbehaviour::None;
  {
    std::lock_guard guard(lock_);
    if (endpoint == Endpoint::Check) body = checkReply(target);
    else if (endpoint == Endpoint::Versions)
      body = R"({"stable":{"available":true,"version":"2.0.0","requires_admin_password":false},)"
             R"("beta":{"available":false,"version":"","requires_admin_password":true}})";
    else if (target == "/files/build.zip") body = build_;
    // The body and fault are copied under the lock and sent after it is released, so misbehave and
    // setBuild never wait behind a slow or stalled send.
    if (endpoint == faulty_) how = how_;
  }
  // An empty download body means an unknown path or an empty build, answered with 404 even when no
  // fault is set.
  if (endpoint == Endpoint::Download && body.empty()) {
    c.send(testing::httpReply(404, "no such file", "", "Not Found"));
    return;
  }

  const std::size_t n = body.size();
  // Every 200 reply closes the connection, so a body without Content-Length ends where the socket
  // closes.
  auto head = [&](std::optional<std::size_t> length) {
    std::string h = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
    if (length) h += "Content-Length: " + std::to_string(*length) + "\r\n";
    return h + "\r\n";
  };
  auto errorPage = [&](int status, const char* reason, const std::string& extra = "") {
    c.send(testing::httpReply(status, "<html><body>" + std::string(reason) + "</body></html>",
                              "Content-Type: text/html\r\n" + extra, reason));
  };
  switch (how) {
    case Misbehaviour::None:
    // A handshake stall only happens through the https address. If a plain GET still reaches the
    // faulty endpoint, it is answered normally.
    case Misbehaviour::StallHandshake:  // the other endpoints answer normally
      c.send(head(n) + body);
      break;
    case Misbehaviour::DropAtStart: c.send(head(n)); break;
    case Misbehaviour::DropAtHalf: c.send(head(n) + body.substr(0, n / 2)); break;
    case Misbehaviour::DropOneShort: c.send(head(n) + body.substr(0, n - 1)); break;
    case Misbehaviour::LengthTooHigh: c.send(head(n + 4096) + body); break;
    // Subtracts the smaller of 4096 and half the body, so the length never wraps: n=10000 gives
    // 5904, n=3000 gives 1500, and n=0 gives 0.
    case Misbehaviour::LengthTooLow: c.send(head(n - std::min<std::size_t>(4096, n / 2)) + body); break;
    case Misbehaviour::LengthMissing: c.send(head(std::nullopt) + body); break;
    case Misbehaviour::LengthMissingCut: c.send(head(std::nullopt) + body.substr(0, n / 2)); break;
    case Misbehaviour::Status404: errorPage(404, "Not Found"); break;
    case Misbehaviour::Status500: errorPage(500, "Internal Server Error"); break;
    case Misbehaviour::Status503: errorPage(503, "Service Unavailable", "Retry-After: 1\r\n"); break;
    case Misbehaviour::RedirectLoop:
      // Redirects to the very target that was asked for, so a client following redirects never
      // gets anything else.
      c.send("HTTP/1.1 302 Found\r\nLocation: " + target + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    case Misbehaviour::StallAfterHeaders:
      c.send(head(n));
      c.pause(kStall);
      break;
    case Misbehaviour::StallMidBody:
      c.send(head(n) + body.substr(0, n / 2));
      c.pause(kStall);
      break;
  }
}

// ---------------------------------------------------------------------------------------------

namespace {

// The outcome of reading installed.json, reduced to what the checks need.
struct Record {
  bool ok = false;
  InstalledMeta meta;
  std::string error;
};

Record loadRecord(const LauncherSandbox& sandbox) {
  // Reads the same launcher configuration and data folder that the launcher under test uses.
  ConfigManager config(sandbox.launcherDir(), sandbox.dataDir() / "TavrinApp");
  // An unreadable configuration leaves the defaults, which is what the update pipeline uses.
  const auto loaded = config.loadConfig();
  const auto record = config.loadInstalledMeta(loaded.config);
  return {record.success, record.meta, record.error};
}

std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  // A missing folder yields an empty set, so checks that iterate over its names pass for it.
  if (!fs::is_directory(dir)) return out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
  return out;
}

}  // namespace

void expectNewBuildWhole(const LauncherSandbox& sandbox) {
  const fs::path dir = sandbox.appDir();
  const Record record = loadRecord(sandbox);
  ASSERT_TRUE(record.ok) << record.error;
  EXPECT_EQ(record.meta.version, "2.0.0");
  ASSERT_EQ(record.meta.launch_path, (dir / "tavrin_trader").string());
  // Checks the file the record points at, so the exec bit must be on the recorded path itself.
  const auto perms = fs::status(record.meta.launch_path).permissions();
  EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none) << "installed program is not executable";
  const auto run = testing::runProcess({record.meta.launch_path});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "new-build\n");
  // Builds other than the standard one (the full-disk payloads) carry no data files.
  if (fs::exists(dir / "lib")) {
    EXPECT_EQ(testing::readFile(dir / "lib" / "data.txt"), "new data");
    EXPECT_TRUE(testing::readFile(dir / "assets" / "blob.bin") == newBuildBlob()) << "blob.bin differs";
    std::size_t parts = 0;
    std::error_code ec;
    // The error_code form stops counting instead of throwing. A missing parts folder gives 0 and
    // fails the next check with its message.
    for (fs::directory_iterator it(dir / "assets" / "parts", ec), end; !ec && it != end; it.increment(ec)) ++parts;
    EXPECT_EQ(parts, 300u) << "a partly placed build";
    // An exact set: any extra entry, such as a leftover temporary file, fails.
    EXPECT_EQ(names(dir), (std::set<std::string>{"app_update.json", "assets", "installed.json", "lib", "tavrin_trader"}));
  }
  // A backup or journal left beside the installation would mean the swap did not finish.
  EXPECT_FALSE(fs::exists(dir.string() + ".old"));
  EXPECT_FALSE(fs::exists(dir.string() + ".install-journal"));
}

Outcome installedBuild(const LauncherSandbox& sandbox) {
  const Record record = loadRecord(sandbox);
  if (!record.ok) {
    ADD_FAILURE() << "no readable installed.json: " << record.error;
    // Either is returned once a failure is already recorded, so expectOutcome adds no second,
    // misleading one.
    return Outcome::Either;
  }
  if (record.meta.version == "1.0.0") {
    update_testing::expectPreviousBuildIntact(sandbox);
    return Outcome::Previous;
  }
  if (record.meta.version == "2.0.0") {
    expectNewBuildWhole(sandbox);
    return Outcome::New;
  }
  ADD_FAILURE() << "unexpected recorded version " << record.meta.version;
  return Outcome::Either;
}

void expectOutcome(Outcome expected, Outcome got) {
  // An expected Either accepts whatever was found; installedBuild has already checked its
  // contents.
  if (expected == Outcome::Either) return;
  // Compares names rather than enum values, so the failure message reads "previous build" against
  // "new build".
  EXPECT_EQ(outcomeName(got), std::string(outcomeName(expected)));
}

void expectNothingStray(const LauncherSandbox& sandbox, bool workingFoldersAllowed) {
  std::set<std::string> allowed = {"tavrin_trader", "tavrin_trader.lock"};
  // Only the two working folders of an interrupted update may remain; expectNextRunSettles passes
  // false after a full run.
  if (workingFoldersAllowed) allowed.insert({"tavrin_trader.tmp", "tavrin_trader.tmp_unpack"});
  for (const auto& name : names(sandbox.installRoot()))
    EXPECT_TRUE(allowed.count(name)) << "left behind in the install root: " << name;
  // An atomic save that was cut short must not leave its temporary file beside the record.
  for (const auto& name : names(sandbox.appDir()))
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << "left behind in the installation: " << name;
  // The launcher folder may hold only the apps folder, the CLI and its configuration.
  for (const auto& name : names(sandbox.launcherDir()))
    EXPECT_TRUE(name == "apps" || name == "tavrin-launcher-cli" || name == "launcher_config.json")
        << "left behind beside the launcher: " << name;
}

void expectServing(LauncherSandbox& sandbox, const std::string& baseUrl, bool installed) {
  const auto run = sandbox.call("check_app_installed", baseUrl);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Parses only the first output line, without exceptions. Bad JSON yields a discarded value,
  // which fails the is_object check instead of throwing.
  const auto reply = nlohmann::json::parse(run.out.substr(0, run.out.find('\n')), nullptr, false);
  ASSERT_TRUE(reply.is_object()) << run.out;
  // The default is the opposite of the expected value, so a reply without "installed" fails.
  EXPECT_EQ(reply.value("installed", !installed), installed) << run.out;
}

void expectNextRunSettles(LauncherSandbox& sandbox, FaultServer& server, const std::vector<std::string>& prefix) {
  // Clears any fault set earlier; heal sets Check with None, which affects no reply.
  server.heal();
  std::vector<std::string> argv = prefix;
  const auto cli = sandbox.cliCommand("start_update");
  argv.insert(argv.end(), cli.begin(), cli.end());
  const auto run = testing::runProcess(argv, sandbox.environment(server.baseUrl()));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The first output line must be exactly this object; any other reply means the run did not start
  // an update.
  EXPECT_EQ(run.out.substr(0, run.out.find('\n')), R"({"started":true})");
  // Keeps the last 1500 characters of the run's stderr on every failure inside this scope.
  SCOPED_TRACE("after the next update run, whose trace ends:\n" + run.err.substr(run.err.size() > 1500 ? run.err.size() - 1500 : 0));
  expectNewBuildWhole(sandbox);
  expectNothingStray(sandbox, false);
  expectServing(sandbox, server.baseUrl(), true);
}

// ---------------------------------------------------------------------------------------------

std::string eventStepName(const ::testing::TestParamInfo<const char*>& info) {
  // Keeps only ASCII letters and digits: index 2 with "update.failed" gives "2_updatefailed".
  std::string name;
  for (const char* p = info.param; *p; ++p)
    if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
  return std::to_string(info.index) + "_" + name;
}

bool killAtLogEvent(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    const fs::path& logFile, const std::string& event, std::string* logSeen) {
  std::vector<std::string> envs;
  // Inherits this process's environment, minus each variable that env overrides; env's pairs are
  // then appended.
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    if (!env.count(entry.substr(0, entry.find('=')))) envs.push_back(entry);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<std::string> args = argv;
  std::vector<char*> a, e;
  // args is a mutable copy, so data() yields the char* that posix_spawn takes.
  for (auto& s : args) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : envs) e.push_back(s.data());
  e.push_back(nullptr);

  // Only this run's lines count: the log keeps the earlier runs' before them.
  std::error_code ec;
  // Bytes already in the log before this run; reading starts after them. A missing log counts as
  // 0.
  const auto before = fs::exists(logFile, ec) ? fs::file_size(logFile, ec) : 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's output goes to /dev/null, since nothing reads it and an unread pipe could block
  // the child.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  const int rc = posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));

  // The log is written a whole line at a time and flushed, so the named line is complete once
  // its name is there.
  const std::string marker = "] [" + event + "] ";
  std::string text;
  bool seen = false;
  bool ended = false;
  int status = 0;
  // Bounds the wait for the event, so a run that never logs it is still killed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!seen && !ended && std::chrono::steady_clock::now() < deadline) {
    // Exit is checked before reading, so lines written just before the child exited are still read
    // on this pass.
    ended = waitpid(pid, &status, WNOHANG) == pid;
    std::ifstream in(logFile, std::ios::binary);
    // Each pass reads only what was appended since the last one, starting at before plus what is
    // already held.
    if (in && in.seekg(static_cast<std::streamoff>(before + text.size()))) {
      text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      seen = text.find(marker) != std::string::npos;
    }
    if (!seen && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // An exited child has already been reaped by waitpid with WNOHANG; only a live one is killed and
  // then waited for.
  if (!ended) {
    kill(pid, SIGKILL);  // also when the event never came: the run must not outlive the case
    waitpid(pid, &status, 0);
  }
  if (logSeen) *logSeen = text;
  return seen;
}

// ---------------------------------------------------------------------------------------------

CappedDisk::CappedDisk(fs::path dir, uint64_t bytes) : dir_(std::move(dir)), bytes_(bytes) {
  // The mount point must exist before the tmpfs can be mounted on it.
  fs::create_directories(dir_);
  const std::string options = "size=" + std::to_string(bytes_) + ",mode=0755";
  // TAVRIN_FAULTS_DISK=fsize runs the file-size variant on a machine where mounting works too.
  const char* mode = std::getenv("TAVRIN_FAULTS_DISK");
  const bool fileSizeOnly = mode && std::string(mode) == "fsize";
  // Mounting needs privilege. When the mount fails, or fsize is requested, the cap falls back to
  // the per-file limit set up below.
  mounted_ = !fileSizeOnly &&
             ::mount("tavrin-faults", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  if (!mounted_) {
    // With only a file-size limit, a write past it raises SIGXFSZ, which would end the launcher
    // instead of failing the write as a full disk does. An ignored signal stays ignored across
    // exec, so the launcher inherits this.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    // saved_ keeps the previous disposition so the destructor can put it back.
    sigaction(SIGXFSZ, &ignore, &saved_);
  }
}

CappedDisk::~CappedDisk() {
  if (mounted_) {
    // A plain unmount fails while something still uses the folder; the lazy detach then removes it
    // from view anyway.
    if (::umount2(dir_.c_str(), 0) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
  } else {
    sigaction(SIGXFSZ, &saved_, nullptr);
  }
}

std::vector<std::string> CappedDisk::prefix() const {
  if (mounted_) return {};
  // prlimit caps each file's size, not the total space: a single file larger than bytes_ makes the
  // writes to it fail.
  return {"prlimit", "--fsize=" + std::to_string(bytes_)};
}

}  // namespace tavrin::fault_testing
