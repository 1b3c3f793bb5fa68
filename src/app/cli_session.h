#pragma once

#include <cstdio>
#include <istream>

namespace tavrin {

class LauncherAPI;

// The companion's session mode: one request per input line ({"method": ..., "params": ...},
// as the page's bridge sends it), one line of output for each, and every script the launcher
// sends to the page as a line of its own. Output lines are JSON objects:
//   {"method":"start_update","reply":{...}}   the operation's reply
//   {"error":"...","line":N}                  a line that was not answered (N counts from 1)
//   {"script":"..."}                          what an operation sent to the page
// A script sent while a request is being answered follows that request's reply; one sent by a
// running update goes out when it is sent, so the next request can be read meanwhile (a cancel).
class CliSession {
 public:
  CliSession(LauncherAPI& api, std::FILE* out) : api_(api), out_(out) {}

  // Answers the lines of `in` until it ends, then waits for a running update to finish. False
  // when any line was not answered.
  [[nodiscard]] bool run(std::istream& in);

 private:
  LauncherAPI& api_;
  std::FILE* out_;
};

}  // namespace tavrin
