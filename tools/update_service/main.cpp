// tavrin-update-service: the reference update service. Answers the launcher's check and
// versions questions from a publishing folder and serves the build files themselves.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "build_manifest.h"
#include "connection_threads.h"
#include "event_server.h"
#include "httplib_front.h"
#include "link_token.h"
#include "update_service.h"

namespace {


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
  --host ADDRESS      address to listen on (default 127.0.0.1)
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

struct Options : tavrin::service::ServiceSettings {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string cert;
  std::string key;
  int64_t max_connections = 4096;
};

[[noreturn]] void usageError(const std::string& message) {
  std::cerr << "tavrin-update-service: " << message << "\n\n" << kUsage;
  std::exit(2);
}

Options parseOptions(int argc, char** argv) {
  Options options;
  auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) usageError(std::string("missing value after ") + argv[i]);
    return argv[++i];
  };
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
      if (hours < 1 || hours > 24 * 366) usageError("--statement-hours must be from 1 to 8784");
      options.statement_lifetime_seconds = hours * 3600;
    } else if (arg == "--files-base-url") {
      options.files_base_url = value(i);
      if (const auto refused = tavrin::service::refusedFilesBaseUrl(options.files_base_url))
        usageError("--files-base-url " + options.files_base_url + ": " + *refused);
      options.files_base_url = tavrin::service::trimmedFilesBaseUrl(options.files_base_url);
    } else if (arg == "--max-connections") {
      options.max_connections = number(i);
      if (options.max_connections < 1) usageError("--max-connections must be at least 1");
    } else if (arg == "--throttle-bytes-per-second") {
      options.throttle_bytes_per_second = number(i);
    } else {
      usageError("unknown option " + arg);
    }
  }
  if (options.root.empty()) usageError("--root is required");
  if (options.cert.empty() != options.key.empty()) usageError("--cert and --key go together");
  if (options.admin_password && options.admin_password->empty()) options.admin_password.reset();
  if (options.url_secret.empty()) options.url_secret = tavrin::service::randomLinkSecret();
  if (options.url_secret.empty()) usageError("no random bytes for the link secret; give --url-secret");
  return options;
}

}  // namespace

// The listening socket, as the TLS server made it (see tuneForManyConnections).
int listeningSocket = -1;

// The TLS front end's library serves a connection on one thread for as long as the client keeps
// it: every open connection gets a thread (an idle one never holds up another client), a
// connection stays open for many questions, and replies leave at once (no wait for the
// client's delayed acknowledgement between the head and the body).
void tuneForManyConnections(httplib::Server& server, const Options& options) {
  server.set_tcp_nodelay(true);  // accepted connections inherit it from the listening socket
  server.set_keep_alive_max_count(100'000);
  const auto limit = static_cast<std::size_t>(options.max_connections);
  server.new_task_queue = [limit] { return new tavrin::service::ConnectionThreads(limit); };
  server.set_socket_options([](int socket) {
    int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listeningSocket = socket;
  });
}

// Stop signals are taken by one thread of our own, so that stopping never runs inside a signal
// handler.
sigset_t blockStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return stopSignals;
}

void stopOnSignal(sigset_t stopSignals, std::function<void()> stop) {
  std::thread([stopSignals, stop = std::move(stop)] {
    int received = 0;
    sigwait(&stopSignals, &received);
    stop();
  }).detach();
}

void announce(const Options& options, bool tls, int port) {
  std::cout << "Listening on " << (tls ? "https" : "http") << "://" << options.host << ":" << port << std::endl;
}

void writeLogLine(const tavrin::service::ServiceRequest& request, int status) {
  const std::string line = tavrin::service::UpdateService::logLine(request, status);
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

int servePlain(const Options& options, tavrin::service::UpdateService& service, sigset_t stopSignals) {
  using tavrin::service::EventServer;
  EventServer::Settings settings;
  settings.host = options.host;
  settings.port = options.port;
  settings.max_connections = options.max_connections;
  auto started = EventServer::start(
      settings, [&service](const tavrin::service::ServiceRequest& request) { return service.answer(request); },
      writeLogLine);
  if (!started) {
    std::cerr << "tavrin-update-service: " << started.message() << "\n";
    return 1;
  }
  EventServer& server = **started;
  announce(options, false, server.port());
  stopOnSignal(stopSignals, [&server] { server.stop(); });
  server.run();
  return 0;
}

int serveTls(const Options& options, tavrin::service::UpdateService& service, sigset_t stopSignals) {
  httplib::SSLServer server(options.cert.c_str(), options.key.c_str());
  if (!server.is_valid()) {
    std::cerr << "tavrin-update-service: cannot use the certificate or key\n";
    return 1;
  }
  tavrin::service::serveThroughHttplib(server, service);
  tuneForManyConnections(server, options);
  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port(options.host);
  } else if (!server.bind_to_port(options.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "tavrin-update-service: cannot listen on " << options.host << ":" << options.port << "\n";
    return 1;
  }
  // The library listens with a backlog of 5: a burst of new connections would be dropped and
  // retried by their clients a second later. Listening again only lengthens the queue.
  if (listeningSocket >= 0) ::listen(listeningSocket, SOMAXCONN);
  announce(options, true, port);
  stopOnSignal(stopSignals, [&server] { server.stop(); });
  return server.listen_after_bind() ? 0 : 1;
}

// Writes the manifest of one build next to nothing else: what a publisher runs for a static
// server. Written under a hidden name and renamed, so no server ever serves half of it.
int writeManifest(int argc, char** argv) {
  if (argc != 4) usageError("--write-manifest takes BUILD.zip OUT.json");
  const std::filesystem::path out = argv[3];
  const tavrin::service::MadeManifest manifest = tavrin::service::makeBuildManifest(argv[2]);
  if (!manifest) {
    std::cerr << "tavrin-update-service: no manifest for " << argv[2] << ": " << manifest.message() << "\n";
    return 1;
  }
  const std::filesystem::path part = out.parent_path() / ("." + out.filename().string() + ".part");
  {
    std::ofstream file(part, std::ios::binary | std::ios::trunc);
    file << manifest.value();
    file.close();
    if (!file) {
      std::cerr << "tavrin-update-service: cannot write " << part.string() << "\n";
      std::error_code ignored;
      std::filesystem::remove(part, ignored);
      return 1;
    }
  }
  std::error_code ec;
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
    std::cout << tavrin::service::OfferSigner::makeKeyFile(argv[2]) << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "tavrin-update-service: " << e.what() << "\n";
    return 1;
  }
}

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--write-manifest") return writeManifest(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "--make-timestamp-key") return makeTimestampKey(argc, argv);
  const Options options = parseOptions(argc, argv);
  if (!std::filesystem::is_directory(options.root)) usageError("not a folder: " + options.root);
  const sigset_t stopSignals = blockStopSignals();
  // Every open connection is a file descriptor.
  struct rlimit files {};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  std::unique_ptr<tavrin::service::UpdateService> service;
  try {
    service = std::make_unique<tavrin::service::UpdateService>(static_cast<const tavrin::service::ServiceSettings&>(options));
  } catch (const std::exception& e) {
    usageError(e.what());
  }
  return options.cert.empty() ? servePlain(options, *service, stopSignals) : serveTls(options, *service, stopSignals);
}
