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

// Printed after every usage error and, alone, for --help.
constexpr const char* kUsage =
    "usage: tavrin-publish --root DIR --app ID --platform P --channel C --version V\n"
    "                      [--files-base-url URL] [--signing-key KEY.pem [--signature-ttl SECONDS]]\n"
    "                      [--rollout PERCENT] [--chunked-from BYTES] BUILD_FOLDER\n"
    "       tavrin-publish --root DIR --app ID --platform P --channel C --rollout V PERCENT\n"
    "       tavrin-publish --root DIR --app ID --platform P --channel C --halt V\n"
    "       tavrin-publish --root DIR --app ID --platform P --channel C --list\n"
    "       tavrin-publish --root DIR --app ID --platform P --channel C --withdraw V\n"
    "       tavrin-publish --root DIR --app ID --platform P --channel C --sign V --signing-key KEY.pem\n"
    "                      [--signature-ttl SECONDS]\n";

// Command-line mistakes exit with 2 and the usage text.
int usageError(const std::string& why) {
  std::cerr << "tavrin-publish: " << why << "\n" << kUsage;
  return 2;
}

// An action that was tried and failed exits with 1, without the usage text.
int failed(const std::string& why) {
  std::cerr << "tavrin-publish: " << why << "\n";
  return 1;
}

// "10", "12.5": a share per ten thousand as a percentage.
std::string percentText(int share) {
  // Worked: 1250 gives "12" and hundredths 50, shortened to "5", so "12.5 %"; 1205 gives "12" plus
  // "0" and "5", so "12.05 %"; 1000 gives "10 %".
  std::string text = std::to_string(share / 100);
  if (share % 100 != 0) {
    const int hundredths = share % 100;
    text += "." + std::string(hundredths < 10 ? "0" : "") +
            std::to_string(hundredths % 10 == 0 ? hundredths / 10 : hundredths);
  }
  return text + " %";
}

// Withdrawn wins over an unreadable release.json, which wins over halted; a release not currently
// offered gets no note, and a current one below the whole share of 10000 shows its percentage.
std::string listedState(const tavrin::publish::ListedRelease& release) {
  if (release.withdrawn) return "  (withdrawn)";
  if (release.held_back) return "  (held back: its release.json cannot be read)";
  if (release.halted) return "  (halted)";
  if (!release.current) return "";
  if (release.share < 10000) return "  (offered to " + percentText(release.share) + ")";
  return "  (offered)";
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
  // With --version, --rollout takes the share the new release starts at; without, a version
  // already published and its new share.
  bool publishing = false;
  // A first pass is needed because --rollout may come before --version, and what --rollout
  // consumes depends on whether --version appears anywhere.
  for (int i = 1; i < argc; ++i) publishing = publishing || std::string(argv[i]) == "--version";
  std::string rolloutVersion;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--list") {
      list = true;
    } else if (arg == "--rollout") {
      // Publishing, --rollout takes one value (the percentage); otherwise two, the version and
      // then the percentage; i + values >= argc means too few arguments remain.
      const int values = publishing ? 1 : 2;
      if (i + values >= argc)
        return usageError(publishing ? "--rollout needs a percentage" : "--rollout needs a version and a percentage");
      if (!publishing) rolloutVersion = argv[++i];
      // The percentage is stored under "--rollout" in both forms, so parseShare below fills
      // details.rollout_share either way.
      options[arg] = argv[++i];
    } else if (arg == "--root" || arg == "--app" || arg == "--platform" || arg == "--channel" || arg == "--version" ||
               arg == "--withdraw" || arg == "--files-base-url" || arg == "--signing-key" || arg == "--signature-ttl" ||
               arg == "--sign" || arg == "--halt" || arg == "--chunked-from") {
      if (i + 1 >= argc) return usageError(arg + " needs a value");
      // A repeated option keeps its last value.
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
  const bool changeRollout = !rolloutVersion.empty();
  // Exactly one action must be chosen; --rollout given with --version counts only as publishing,
  // since rolloutVersion stays empty then.
  const int actions = (list ? 1 : 0) + (options.count("--withdraw") ? 1 : 0) + (options.count("--version") ? 1 : 0) +
                      (options.count("--sign") ? 1 : 0) + (options.count("--halt") ? 1 : 0) + (changeRollout ? 1 : 0);
  if (actions != 1) return usageError("give one of --version, --list, --withdraw, --sign, --rollout V P and --halt");
  ReleaseDetails details;
  details.files_base_url = options["--files-base-url"];
  details.signing_key = options["--signing-key"];
  if (options.count("--rollout")) {
    // parseShare gives a share per ten thousand: "12.5" becomes 1250.
    const auto share = parseShare(options["--rollout"]);
    if (!share) return usageError("--rollout takes a percentage from 0 to 100 (at most two decimals)");
    details.rollout_share = *share;
  }
  if (options.count("--signature-ttl")) {
    const std::string& ttl = options["--signature-ttl"];
    // At most nine digits, so stoll cannot overflow and the value fits the field.
    if (ttl.empty() || ttl.size() > 9 || ttl.find_first_not_of("0123456789") != std::string::npos)
      return usageError("--signature-ttl takes a number of seconds");
    details.signature_ttl_seconds = std::stoll(ttl);
  }
  // Files from this size on are written in chunks a launcher can fetch alone (default 4 MiB).
  if (options.count("--chunked-from")) {
    const std::string& size = options["--chunked-from"];
    // At most fifteen digits, well inside the range of a 64-bit size.
    if (size.empty() || size.size() > 15 || size.find_first_not_of("0123456789") != std::string::npos)
      return usageError("--chunked-from takes a number of bytes");
    details.chunked_file_size = std::stoll(size);
  }

  // Only one branch can run, because of the action count above; without --list, --rollout V P,
  // --halt, --withdraw or --sign the command publishes.
  if (list) {
    for (const ListedRelease& release : listReleases(channel))
      std::cout << release.version << listedState(release) << "\n";
    return 0;
  }
  if (changeRollout) {
    if (auto changed = setRollout(channel, rolloutVersion, details.rollout_share); !changed)
      return failed(changed.message());
    std::cout << "Rolled " << channel.app << " " << rolloutVersion << " on " << channel.channel << " out to "
              << percentText(details.rollout_share) << "\n";
    return 0;
  }
  if (options.count("--halt")) {
    const std::string& version = options["--halt"];
    if (auto halted = haltRelease(channel, version); !halted) return failed(halted.message());
    std::cout << "Halted " << channel.app << " " << version << " on " << channel.channel << "\n";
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
  // Only publishing needs the build folder; the other actions accept one and do not use it.
  if (buildFolder.empty()) return usageError("the build folder is missing");
  const std::string& version = options["--version"];
  const auto published = publishRelease(channel, version, buildFolder, details);
  if (!published) return failed(published.message());
  // published->build is the path of the ZIP in its version folder.
  std::cout << "Published " << channel.app << " " << version << " on " << channel.channel << ": "
            << published->build.string() << "\n";
  return 0;
}
