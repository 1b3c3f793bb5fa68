// tavrin-publish: turns a build folder into a release of the update service's publishing
// folder, lists a channel's releases, or withdraws one.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

#include "publisher.h"

namespace {

constexpr const char* kUsage =
    "usage: tavrin-publish --root DIR --app ID --platform P --channel C --version V\n"
    "                      [--files-base-url URL] [--signing-key KEY.pem [--signature-ttl SECONDS]]\n"
    "                      BUILD_FOLDER\n"
    "       tavrin-publish --root DIR --app ID --platform P --channel C --list\n"
    "       tavrin-publish --root DIR --app ID --platform P --channel C --withdraw V\n"
    "       tavrin-publish --root DIR --app ID --platform P --channel C --sign V --signing-key KEY.pem\n"
    "                      [--signature-ttl SECONDS]\n";

int usageError(const std::string& why) {
  std::cerr << "tavrin-publish: " << why << "\n" << kUsage;
  return 2;
}

int failed(const std::string& why) {
  std::cerr << "tavrin-publish: " << why << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavrin::publish;
  // A ZIP states local times; in UTC the same files give the same bytes on every machine.
  setenv("TZ", "UTC0", 1);
  tzset();
  std::map<std::string, std::string> options;
  std::string buildFolder;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--list") {
      list = true;
    } else if (arg == "--root" || arg == "--app" || arg == "--platform" || arg == "--channel" || arg == "--version" ||
               arg == "--withdraw" || arg == "--files-base-url" || arg == "--signing-key" ||
               arg == "--signature-ttl" || arg == "--sign") {
      if (i + 1 >= argc) return usageError(arg + " needs a value");
      options[arg] = argv[++i];
    } else if (arg.rfind("--", 0) == 0) {
      return usageError("unknown option " + arg);
    } else if (buildFolder.empty()) {
      buildFolder = arg;
    } else {
      return usageError("one build folder only");
    }
  }
  for (const char* required : {"--root", "--app", "--platform", "--channel"}) {
    if (!options.count(required)) return usageError(std::string(required) + " is required");
  }
  const Channel channel{options["--root"], options["--app"], options["--platform"], options["--channel"]};
  const int actions = (list ? 1 : 0) + (options.count("--withdraw") ? 1 : 0) + (options.count("--version") ? 1 : 0) +
                      (options.count("--sign") ? 1 : 0);
  if (actions != 1) return usageError("give one of --version, --list, --withdraw and --sign");
  ReleaseDetails details{options["--files-base-url"], options["--signing-key"]};
  if (options.count("--signature-ttl")) {
    const std::string& ttl = options["--signature-ttl"];
    if (ttl.empty() || ttl.size() > 9 || ttl.find_first_not_of("0123456789") != std::string::npos)
      return usageError("--signature-ttl takes a number of seconds");
    details.signature_ttl_seconds = std::stoll(ttl);
  }

  if (list) {
    for (const ListedRelease& release : listReleases(channel))
      std::cout << release.version << (release.current ? "  (offered)" : release.withdrawn ? "  (withdrawn)" : "") << "\n";
    return 0;
  }
  if (options.count("--withdraw")) {
    const std::string& version = options["--withdraw"];
    if (auto withdrawn = withdrawRelease(channel, version); !withdrawn) return failed(withdrawn.message());
    std::cout << "Withdrew " << channel.app << " " << version << " from " << channel.channel << "\n";
    return 0;
  }
  if (options.count("--sign")) {
    const std::string& version = options["--sign"];
    if (auto signedAgain = resignRelease(channel, version, details); !signedAgain) return failed(signedAgain.message());
    std::cout << "Signed " << channel.app << " " << version << " on " << channel.channel << " again\n";
    return 0;
  }
  if (buildFolder.empty()) return usageError("the build folder is missing");
  const std::string& version = options["--version"];
  const auto published = publishRelease(channel, version, buildFolder, details);
  if (!published) return failed(published.message());
  std::cout << "Published " << channel.app << " " << version << " on " << channel.channel << ": "
            << published->build.string() << "\n";
  return 0;
}
