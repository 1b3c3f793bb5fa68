// Runs several launcher operations in one process, so that state kept between calls (the cached
// launch path) can be exercised. Reads launcher_config.json beside itself, like the launcher.
//   app-ops-driver STEP...   where STEP is "method" or "method=PARAMS_JSON",
//                            or "@break-config" to make the configuration unreadable.
// Prints one reply per line on standard output; the trace goes to standard error.
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include "api/launcher_api.h"
#include "config/paths.h"
#include "log/trace.h"

int main(int argc, char** argv) {
  tavrin::setTraceStream(stderr);
  tavrin::LauncherAPI api;
  if (!api.initialize()) return 1;
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    if (step == "@break-config") {
      std::ofstream(tavrin::getExecutablePath().parent_path() / "launcher_config.json", std::ios::trunc) << "{ not json";
      continue;
    }
    const auto eq = step.find('=');
    try {
      std::cout << api.handleCall(step.substr(0, eq), eq == std::string::npos ? "" : step.substr(eq + 1)) << std::endl;
    } catch (const std::exception& e) {
      std::cout << "EXCEPTION " << e.what() << std::endl;
    }
  }
  return 0;
}
