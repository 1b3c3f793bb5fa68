#pragma once

// What the fault cases share: an update service that misbehaves on request, a capped file
// system, a launcher run killed at a chosen trace line, and the checks every case ends with.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/servers.h"
#include "update/update_fixtures.h"

namespace tavrin::fault_testing {

namespace fs = std::filesystem;
using update_testing::LauncherSandbox;

enum class Endpoint { Check, Versions, Download };

enum class Misbehaviour {
  None,
  DropAtStart,       // headers announcing the whole body, then the connection closes
  DropAtHalf,        // half the body, then close
  DropOneShort,      // all but the last byte, then close
  LengthTooHigh,     // Content-Length above the body, which is sent whole
  LengthTooLow,      // Content-Length below the body, which is sent whole
  LengthMissing,     // no Content-Length; the whole body, ended by closing
  LengthMissingCut,  // no Content-Length; half the body, ended by closing
  Status404,
  Status500,
  Status503,
  RedirectLoop,       // every answer redirects to the same place
  StallHandshake,     // the address is https; the TLS handshake is never answered
  StallAfterHeaders,  // headers, then silence
  StallMidBody,       // half the body, then silence
};

const char* endpointName(Endpoint endpoint);
const char* misbehaviourName(Misbehaviour how);

// The build every case tries to install, version 2.0.0: a program printing "new-build", a
// data file and enough incompressible bytes for a transfer that takes several writes.
std::string newBuildZip();
// A ZIP whose one large entry has the given content (for filling a disk at a chosen stage).
std::string buildZipWithPayload(const std::string& payload);
std::string randomBytes(std::size_t size, unsigned seed = 7);

// An update service on 127.0.0.1 that answers the check, the versions query and the build
// download like the reference service, except for the one endpoint told to misbehave.
class FaultServer {
 public:
  explicit FaultServer(std::string build, bool stateChecksum = true);
  ~FaultServer();

  void misbehave(Endpoint where, Misbehaviour how);
  void heal() { misbehave(Endpoint::Check, Misbehaviour::None); }
  void setBuild(std::string build);

  // https for a check that stalls in the handshake; the server never speaks TLS.
  std::string baseUrl() const;
  // Build downloads asked for so far.
  int downloadRequests() const;

 private:
  void serve(testing::ScriptedServer::Connection& connection, const std::string& request);
  std::string checkReply(const std::string& target) const;

  mutable std::mutex lock_;
  Endpoint faulty_ = Endpoint::Check;
  Misbehaviour how_ = Misbehaviour::None;
  std::string build_;
  bool state_checksum_;
  std::unique_ptr<testing::ScriptedServer> server_;  // last: its threads use the members above
};

enum class Outcome { Previous, New, Either };
const char* outcomeName(Outcome outcome);

// Which whole installation the sandbox holds. Adds a failure unless it is exactly the
// previous build or exactly the new one, recorded, executable and starting.
Outcome installedBuild(const LauncherSandbox& sandbox);
void expectNewBuildWhole(const LauncherSandbox& sandbox);
void expectOutcome(Outcome expected, Outcome got);

// The install root holds the installation, its lock file and, when allowed, only the two
// working folders that the next update removes: no backup, journal or stray temporary file.
void expectNothingStray(const LauncherSandbox& sandbox, bool workingFoldersAllowed);

// A following launcher call answers, and sees the application as installed or not.
void expectServing(LauncherSandbox& sandbox, const std::string& baseUrl, bool installed);

// An update against the healed server installs the new build whole and leaves nothing behind.
void expectNextRunSettles(LauncherSandbox& sandbox, FaultServer& server,
                          const std::vector<std::string>& commandPrefix = {});

// The test name of an event-step parameter: its letters and digits, after its index.
std::string eventStepName(const ::testing::TestParamInfo<const char*>& info);

// Runs the companion with `argv` and kills it with SIGKILL as soon as `logFile` gets the named
// `event` (a line "[...] [LEVEL] [event] ..."). False when the process ended without it;
// `logSeen` gets the lines this run wrote.
bool killAtLogEvent(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    const std::filesystem::path& logFile, const std::string& event, std::string* logSeen = nullptr);

// Caps the space below a folder: a small tmpfs mounted on it when this process may mount
// (root), otherwise a per-file size limit put on every launcher run through prlimit.
class CappedDisk {
 public:
  CappedDisk(fs::path dir, uint64_t bytes);
  ~CappedDisk();
  CappedDisk(const CappedDisk&) = delete;
  CappedDisk& operator=(const CappedDisk&) = delete;

  bool isTmpfs() const { return mounted_; }
  // What to put before a launcher command so that it runs under the cap.
  std::vector<std::string> prefix() const;

 private:
  fs::path dir_;
  uint64_t bytes_;
  bool mounted_ = false;
  struct sigaction saved_ {};
};

}  // namespace tavrin::fault_testing
