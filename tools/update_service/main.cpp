// tavrin-update-service: the reference update service. Answers the launcher's check and
// versions questions from a publishing folder and serves the build files themselves.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "build_manifest.h"
#include "http_front.h"
#include "link_token.h"
#include "password_attempts.h"
#include "update_service.h"

namespace {


// Printed by --help and after every usage error.
constexpr const char* kUsage = R"(Usage: tavrin-update-service --root DIR [options]
       tavrin-update-service --write-manifest BUILD.zip OUT.json
       tavrin-update-service --make-timestamp-key KEY.pem

Serves builds published under DIR to the Tavrin Launcher. The second form writes the manifest
the service would publish beside BUILD.zip (for a static web server) and exits. The third makes
the service's own timestamp key (see --timestamp-key): it writes the private key to KEY.pem,
readable by its owner only and never over an existing file, and prints the public key for the
launcher's update_timestamp_key.

Options:
  --root DIR          publishing folder: DIR/<app_id>/<platform>/<channel>/<version>/<build file>
  --host ADDRESS      address to listen on, IPv4 or IPv6 (default 127.0.0.1)
  --port N            port to listen on; 0 (the default) takes any free port
  --cert FILE --key FILE
                      serve HTTPS with this PEM certificate (chain) and private key
  --admin-password P  guard the "beta" channel with this password; prefer the environment
                      variable TR_SERVICE_ADMIN_PASSWORD, which other users cannot see in ps.
                      The channel's file links then carry a token good for one to two hours
  --url-secret S      the secret of those tokens (nginx secure_link compatible); prefer the
                      environment variable TR_SERVICE_URL_SECRET; random at start when not given
  --signing-key FILE  sign every offered update with this Ed25519 private key (PEM, e.g. from
                      "openssl genpkey -algorithm ed25519"); offers then carry "expires" and
                      "signature"
  --signature-ttl SECONDS
                      how long a signed offer stays valid (default 604800, 7 days)
  --timestamp-key FILE
                      the service's online Ed25519 key (PEM, from --make-timestamp-key): check
                      replies then carry a "statement", signed with it, of the release each
                      channel offers now; launchers with update_timestamp_key take only offers
                      a fresh statement names
  --statement-hours N how long a statement stays fresh (default 24)
  --files-base-url URL
                      where a static mirror serves the published files (e.g.
                      https://cdn.example.com/files): check replies link there; a release's
                      own address (tavrin-publish --files-base-url) comes first
  --max-connections N connections served at once (default 4096); more wait to be served
  --head-timeout SECONDS
                      a request head must be complete this long after the connection starts
                      waiting for it (default 10); a late one gets 408 and the connection closes
  --waiting-connections N
                      connections that may wait for a request head at once (default a quarter
                      of --max-connections); past that the one waiting longest is closed
  --connections-per-address N
                      connections one client address may hold at once (default no cap; mind
                      clients that share an address behind NAT); further ones are closed
  --throttle-bytes-per-second N
                      test hook: send build files no faster than N bytes per second
  --help              show this text

Endpoints:
  GET /updates/check?app_id=&platform=&channel=&current_version=[&admin_password=]
  GET /updates/versions?app_id=&platform=
  GET /files/<app_id>/<platform>/<channel>/<version>/<file>   (Range and If-Range; also HEAD)
  GET /files/<app_id>/<platform>/<channel>/<version>/<file>.manifest.json
      (a guarded channel's files only with the ?md5=&expires= token of the check reply)

The first line on standard output is "Listening on http(s)://HOST:PORT". One line per request
goes to standard error (passwords masked). SIGTERM or SIGINT stops the service.
)";

// Extends the service's own settings with the front end's; main hands the ServiceSettings part to
// UpdateService, and frontSettings reads the rest.
struct Options : tavrin::service::ServiceSettings {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string cert;
  std::string key;
  int64_t max_connections = 4096;
  int64_t head_timeout_seconds = 10;
  // 0 leaves HttpFront to pick a quarter of the connections.
  int64_t waiting_connections = 0;
  int64_t connections_per_address = 0;
};

// Usage errors exit with status 2; failures while running return 1.
[[noreturn]] void usageError(const std::string& message) {
  std::cerr << "tavrin-update-service: " << message << "\n\n" << kUsage;
  std::exit(2);
}

Options parseOptions(int argc, char** argv) {
  Options options;
  // Consumes the following argument by advancing `i`, so the loop does not read it again as an
  // option.
  auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) usageError(std::string("missing value after ") + argv[i]);
    return argv[++i];
  };
  // The whole text must parse and be non-negative: "12x" and "-3" are refused, and an out-of-range
  // value's exception is caught too.
  auto number = [&](int& i) -> int64_t {
    const std::string text = value(i);
    try {
      std::size_t used = 0;
      const long long n = std::stoll(text, &used);
      if (used != text.size() || n < 0) throw std::invalid_argument(text);
      return n;
    } catch (const std::exception&) {
      usageError("not a non-negative number: " + text);
    }
  };
  // The environment is read before the arguments, so a flag given on the command line overrides
  // it; an empty variable counts as unset.
  if (const char* env = std::getenv("TR_SERVICE_ADMIN_PASSWORD"); env && *env) options.admin_password = env;
  if (const char* env = std::getenv("TR_SERVICE_URL_SECRET"); env && *env) options.url_secret = env;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else if (arg == "--root") {
      options.root = value(i);
    } else if (arg == "--host") {
      options.host = value(i);
    } else if (arg == "--port") {
      const int64_t port = number(i);
      if (port > 65535) usageError("port out of range");
      options.port = static_cast<int>(port);
    } else if (arg == "--cert") {
      options.cert = value(i);
    } else if (arg == "--key") {
      options.key = value(i);
    } else if (arg == "--admin-password") {
      options.admin_password = value(i);
    } else if (arg == "--url-secret") {
      options.url_secret = value(i);
    } else if (arg == "--signing-key") {
      options.signing_key = value(i);
    } else if (arg == "--signature-ttl") {
      options.signature_ttl_seconds = number(i);
    } else if (arg == "--timestamp-key") {
      options.timestamp_key = value(i);
    } else if (arg == "--statement-hours") {
      const int64_t hours = number(i);
      // 24 * 366 = 8784 hours.
      if (hours < 1 || hours > 24 * 366) usageError("--statement-hours must be from 1 to 8784");
      options.statement_lifetime_seconds = hours * 3600;
    } else if (arg == "--files-base-url") {
      options.files_base_url = value(i);
      // The address is checked before its trailing slashes are trimmed.
      if (const auto refused = tavrin::service::refusedFilesBaseUrl(options.files_base_url))
        usageError("--files-base-url " + options.files_base_url + ": " + *refused);
      options.files_base_url = tavrin::service::trimmedFilesBaseUrl(options.files_base_url);
    } else if (arg == "--max-connections") {
      options.max_connections = number(i);
      if (options.max_connections < 1) usageError("--max-connections must be at least 1");
    } else if (arg == "--head-timeout") {
      options.head_timeout_seconds = number(i);
      if (options.head_timeout_seconds < 1) usageError("--head-timeout must be at least 1");
    } else if (arg == "--waiting-connections") {
      options.waiting_connections = number(i);
      if (options.waiting_connections < 1) usageError("--waiting-connections must be at least 1");
    } else if (arg == "--connections-per-address") {
      // 0 is allowed here and means no cap.
      options.connections_per_address = number(i);
    } else if (arg == "--throttle-bytes-per-second") {
      options.throttle_bytes_per_second = number(i);
    } else {
      usageError("unknown option " + arg);
    }
  }
  if (options.root.empty()) usageError("--root is required");
  if (options.cert.empty() != options.key.empty()) usageError("--cert and --key go together");
  // An empty password, from a flag or the environment, leaves the channel unguarded.
  if (options.admin_password && options.admin_password->empty()) options.admin_password.reset();
  // A random secret differs on every start, so tokens handed out before a restart no longer
  // validate.
  if (options.url_secret.empty()) options.url_secret = tavrin::service::randomLinkSecret();
  if (options.url_secret.empty()) usageError("no random bytes for the link secret; give --url-secret");
  return options;
}

}  // namespace

// Stop signals are taken by one thread of our own, so that stopping never runs inside a signal
// handler.
sigset_t blockStopSignals() {
  // The mask is inherited by threads created later, so main calls this before any other thread
  // starts; only sigwait in the stopping thread then takes these signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A write to a connection the client has closed then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  return stopSignals;
}

void stopOnSignal(sigset_t stopSignals, std::function<void()> stop) {
  // Detached: the thread waits for the first SIGTERM or SIGINT and runs `stop` on an ordinary
  // thread.
  std::thread([stopSignals, stop = std::move(stop)] {
    int received = 0;
    sigwait(&stopSignals, &received);
    stop();
  }).detach();
}

void writeLogLine(const tavrin::service::ServiceRequest& request, int status) {
  const std::string line = tavrin::service::UpdateService::logLine(request, status);
  // One write call per line, its result ignored: a failed log write does not affect the reply.
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

std::optional<std::string> readWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  // An unopenable file leaves the ifstream failed and gives nullopt; a readable empty file gives
  // an empty string.
  if (!file) return std::nullopt;
  return text.str();
}

// The service's answer, unless the client has had too many admin passwords judged lately:
// then 429, and how long to wait. Only the verdict is limited; every other question is
// answered as usual.
tavrin::service::ServiceReply answerLimited(tavrin::service::UpdateService& service,
                                            tavrin::service::PasswordAttempts& attempts,
                                            const tavrin::service::ServiceRequest& request) {
  using Clock = tavrin::service::PasswordAttempts::Clock;
  // Requests that judge no password skip the limiter entirely.
  if (!service.judgesPassword(request)) return service.answer(request);
  // While the client is held off its password is not judged and no attempt is recorded.
  if (const auto wait = attempts.admit(request.client, Clock::now())) {
    tavrin::service::ServiceReply reply;
    reply.status = 429;
    reply.content_type = "application/json";
    reply.body = R"({"update_available":false,"error":"too_many_attempts","message":"Too many admin password attempts; try again later"})";
    reply.headers.emplace_back("Retry-After", std::to_string(*wait));
    return reply;
  }
  // The verdict is recorded before the answer is built.
  attempts.judged(request.client, service.passwordAccepted(request), Clock::now());
  return service.answer(request);
}

tavrin::service::HttpFront::Settings frontSettings(const Options& options) {
  tavrin::service::HttpFront::Settings settings;
  settings.host = options.host;
  settings.port = options.port;
  settings.max_connections = options.max_connections;
  // Whole seconds become the front's millisecond deadline.
  settings.head_deadline = std::chrono::seconds(options.head_timeout_seconds);
  settings.waiting_budget = options.waiting_connections;
  settings.per_address = options.connections_per_address;
  // The throttle test hook paces replies by sleeping, so it needs a thread per connection.
  settings.thread_per_connection = options.throttle_bytes_per_second > 0;
  if (!options.cert.empty()) {
    const auto cert = readWhole(options.cert);
    const auto key = readWhole(options.key);
    // Names whichever file failed, the certificate first.
    if (!cert || !key) usageError("cannot read " + (cert ? options.key : options.cert));
    settings.cert_pem = *cert;
    settings.key_pem = *key;
  }
  return settings;
}

int serve(const Options& options, tavrin::service::UpdateService& service, sigset_t stopSignals) {
  using tavrin::service::HttpFront;
  // Declared before `started`, so it is destroyed after the front that calls the handler.
  tavrin::service::PasswordAttempts attempts;
  auto started = HttpFront::start(
      frontSettings(options),
      [&service, &attempts](const tavrin::service::ServiceRequest& request) { return answerLimited(service, attempts, request); },
      writeLogLine);
  if (!started) {
    std::cerr << "tavrin-update-service: " << started.message() << "\n";
    return 1;
  }
  HttpFront& front = **started;
  // endl flushes, so a parent reading standard output sees the address at once.
  std::cout << "Listening on " << front.url() << std::endl;
  stopOnSignal(stopSignals, [&front] { front.stop(); });
  front.run();
  return 0;
}

// Writes the manifest of one build next to nothing else: what a publisher runs for a static
// server. Written under a hidden name and renamed, so no server ever serves half of it.
int writeManifest(int argc, char** argv) {
  // argv[1] is the flag, argv[2] the build, argv[3] the output.
  if (argc != 4) usageError("--write-manifest takes BUILD.zip OUT.json");
  const std::filesystem::path out = argv[3];
  const tavrin::service::MadeManifest manifest = tavrin::service::makeBuildManifest(argv[2]);
  if (!manifest) {
    std::cerr << "tavrin-update-service: no manifest for " << argv[2] << ": " << manifest.message() << "\n";
    return 1;
  }
  // "site/app.json" becomes "site/.app.json.part", in the same folder so the rename stays on one
  // filesystem.
  const std::filesystem::path part = out.parent_path() / ("." + out.filename().string() + ".part");
  {
    std::ofstream file(part, std::ios::binary | std::ios::trunc);
    file << manifest.value();
    // Closing first makes a failed flush show on the stream before the check.
    file.close();
    if (!file) {
      std::cerr << "tavrin-update-service: cannot write " << part.string() << "\n";
      std::error_code ignored;
      std::filesystem::remove(part, ignored);
      return 1;
    }
  }
  std::error_code ec;
  // Replaces any existing manifest in one step.
  std::filesystem::rename(part, out, ec);
  if (ec) {
    std::cerr << "tavrin-update-service: cannot write " << out.string() << ": " << ec.message() << "\n";
    std::filesystem::remove(part, ec);
    return 1;
  }
  return 0;
}

// Makes the service's timestamp key: the private half into a new file, the public half, for the
// launchers' configuration, on standard output.
int makeTimestampKey(int argc, char** argv) {
  if (argc != 3) usageError("--make-timestamp-key takes KEY.pem");
  try {
    // makeKeyFile throws on any failure; what it returns is the public key to print.
    std::cout << tavrin::service::OfferSigner::makeKeyFile(argv[2]) << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "tavrin-update-service: " << e.what() << "\n";
    return 1;
  }
}

int main(int argc, char** argv) {
  // These modes are recognised only as the first argument, ahead of parseOptions, which would
  // refuse them as unknown options.
  if (argc >= 2 && std::string(argv[1]) == "--write-manifest") return writeManifest(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "--make-timestamp-key") return makeTimestampKey(argc, argv);
  const Options options = parseOptions(argc, argv);
  if (!std::filesystem::is_directory(options.root)) usageError("not a folder: " + options.root);
  const sigset_t stopSignals = blockStopSignals();
  // Every open connection is a file descriptor.
  struct rlimit files {};
  // Raises the soft limit on open descriptors to the hard limit; if that fails the front end
  // serves fewer connections.
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  std::unique_ptr<tavrin::service::UpdateService> service;
  try {
    // The constructor's exceptions, such as a bad key or settings, are reported as usage errors.
    service = std::make_unique<tavrin::service::UpdateService>(static_cast<const tavrin::service::ServiceSettings&>(options));
  } catch (const std::exception& e) {
    usageError(e.what());
  }
  return serve(options, *service, stopSignals);
}
