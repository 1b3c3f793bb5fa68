// tavrin-update-service: the reference update service. Answers the launcher's check and
// versions questions from a publishing folder and serves the build files themselves.
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "build_manifest.h"
#include "catalog.h"
#include "connection_threads.h"
#include "link_token.h"
#include "update/offer_text.h"
#include "update/version_order.h"

namespace {

using nlohmann::json;
using tavrin::service::Build;
using tavrin::service::Catalog;

constexpr const char* kUsage = R"(Usage: tavrin-update-service --root DIR [options]
       tavrin-update-service --write-manifest BUILD.zip OUT.json

Serves builds published under DIR to the Tavrin Launcher. The second form writes the manifest
the service would publish beside BUILD.zip (for a static web server) and exits.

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

struct Options {
  std::string root;
  std::string host = "127.0.0.1";
  int port = 0;
  std::string cert;
  std::string key;
  std::optional<std::string> admin_password;
  std::string url_secret;
  int64_t throttle_bytes_per_second = 0;
  std::string signing_key;
  int64_t signature_ttl_seconds = 7 * 24 * 3600;
  std::string files_base_url;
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

bool passwordMatches(const std::string& expected, const std::string& given) {
  return expected.size() == given.size() && CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

std::string percentEncodeSegment(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0x0f]);
    }
  }
  return out;
}

void replyJson(httplib::Response& res, const json& body) { res.set_content(body.dump(), "application/json"); }

// The validators of a build file as it is on disk now: a strong entity tag from size and
// modification time, and the modification time as an HTTP date.
struct Validators {
  std::string etag;
  std::string last_modified;
};

Validators validatorsOf(const struct stat& info) {
  const auto mtimeNs = static_cast<unsigned long long>(info.st_mtim.tv_sec) * 1'000'000'000ULL +
                       static_cast<unsigned long long>(info.st_mtim.tv_nsec);
  char etag[64];
  std::snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(info.st_size), mtimeNs);
  std::tm utc{};
  gmtime_r(&info.st_mtim.tv_sec, &utc);
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return {etag, date};
}

// If-Range holds when it names the current entity tag (strong comparison: a weak tag never
// matches) or is exactly the Last-Modified date; otherwise the whole file is sent.
bool ifRangeHolds(std::string value, const Validators& current) {
  const auto first = value.find_first_not_of(" \t");
  const auto last = value.find_last_not_of(" \t");
  value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
  if (value.rfind("W/", 0) == 0) return false;
  if (!value.empty() && value.front() == '"') return value == current.etag;
  return value == current.last_modified;
}

std::string param(const httplib::Request& req, const char* name) {
  return req.has_param(name) ? req.get_param_value(name) : std::string();
}

// The request as the access log shows it, with every password replaced.
std::string loggedTarget(const httplib::Request& req) {
  std::string line = req.path;
  char separator = '?';
  for (const auto& [name, value] : req.params) {
    line += separator;
    line += name + "=" + (name == "admin_password" ? std::string("***") : value);
    separator = '&';
  }
  return line;
}

// The publisher's Ed25519 key, read once at start.
class OfferSigner {
 public:
  explicit OfferSigner(const std::string& pemFile) {
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(pemFile.c_str(), "rb"), &std::fclose);
    if (!file) usageError("cannot read the signing key " + pemFile);
    key_.reset(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
    if (!key_ || EVP_PKEY_id(key_.get()) != EVP_PKEY_ED25519) usageError("not an Ed25519 private key: " + pemFile);
  }

  std::string sign(const std::string& text) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), signature, &length, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size()) != 1)
      return {};
    return base64(signature, length);
  }

  static std::string expiresIn(int64_t seconds) {
    const std::time_t at = std::time(nullptr) + static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&at, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
  }

 private:
  static std::string base64(const unsigned char* data, std::size_t length) {
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(length));
    out.resize(static_cast<std::size_t>(written));
    return out;
  }

  struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
};

class UpdateService {
 public:
  UpdateService(const Options& options) : options_(options), catalog_(options.root), tokens_(options.url_secret) {
    if (!options.signing_key.empty()) signer_.emplace(options.signing_key);
  }

  void install(httplib::Server& server) {
    server.Get("/updates/check", [this](const httplib::Request& req, httplib::Response& res) { check(req, res); });
    server.Get("/updates/versions", [this](const httplib::Request& req, httplib::Response& res) { versions(req, res); });
    server.Get("/files/(.+)", [this](const httplib::Request& req, httplib::Response& res) { file(req, res); });
    server.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
      std::lock_guard guard(log_lock_);
      std::fprintf(stderr, "%s %s %d\n", req.method.c_str(), loggedTarget(req).c_str(), res.status);
      std::fflush(stderr);
    });
  }

 private:
  void check(const httplib::Request& req, httplib::Response& res) {
    const std::string appId = param(req, "app_id");
    const std::string platform = param(req, "platform");
    const std::string channel = param(req, "channel");
    const std::string current = param(req, "current_version");
    if (guarded(channel) && !passwordMatches(*options_.admin_password, param(req, "admin_password"))) {
      replyJson(res, {{"update_available", false}, {"error", "invalid_admin_password"}, {"message", "Invalid admin password"}});
      return;
    }
    const auto release = catalog_.offered(appId, platform, channel);
    if (!release) {
      replyJson(res, {{"update_available", false}, {"message", "No builds published"}});
      return;
    }
    const Build& build = release->build;
    if (tavrin::compareVersions(build.version, current) <= 0) {
      replyJson(res, {{"update_available", false}, {"message", "Everything is up to date"}});
      return;
    }
    const std::string& digest = release->sha256;
    if (digest.empty()) {
      res.status = 500;
      replyJson(res, {{"error", "unreadable_build"}, {"message", "The build file cannot be read"}});
      return;
    }
    const std::string url = fileLink(build, channel, "");
    const auto& manifest = release->manifest;
    json offer = {{"update_available", true},
                  {"version", build.version},
                  {"url", url},
                  {"size", build.size},
                  {"sha256", digest}};
    if (manifest) {
      offer["manifest_url"] = fileLink(build, channel, tavrin::service::kManifestSuffix);
      offer["manifest_sha256"] = manifest->sha256;
    }
    if (signer_) {
      const std::string expires = OfferSigner::expiresIn(options_.signature_ttl_seconds);
      const auto text = tavrin::canonicalOfferText({appId, platform, channel, build.version, url, digest, build.size,
                                                    manifest ? manifest->sha256 : std::string(), expires});
      if (text) {
        offer["expires"] = expires;
        offer["signature"] = signer_->sign(*text);
      }
    }
    replyJson(res, offer);
  }

  void versions(const httplib::Request& req, httplib::Response& res) {
    const std::string appId = param(req, "app_id");
    const std::string platform = param(req, "platform");
    auto channel = [&](const char* name, bool guarded) {
      const auto release = catalog_.offered(appId, platform, name);
      return json{{"available", release != nullptr},
                  {"version", release ? release->build.version : std::string()},
                  {"requires_admin_password", guarded}};
    };
    replyJson(res, {{"stable", channel("stable", false)}, {"beta", channel("beta", options_.admin_password.has_value())}});
  }

  void file(const httplib::Request& req, httplib::Response& res) {
    const std::string relative = req.matches[1];
    if (!linkAllowed(req, relative)) {
      res.status = 403;
      res.set_content("Forbidden", "text/plain");
      return;
    }
    if (tavrin::service::isManifestFileName(relative)) {
      manifestFile(relative, res);
      return;
    }
    const auto path = catalog_.resolveFile(relative);
    auto stream = path ? std::make_shared<std::ifstream>(*path, std::ios::binary) : nullptr;
    struct stat info {};
    if (!stream || !*stream || ::stat(path->c_str(), &info) != 0) {
      notFound(res);
      return;
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    const Validators validators = validatorsOf(info);
    res.set_header("ETag", validators.etag);
    res.set_header("Last-Modified", validators.last_modified);
    res.set_header("Accept-Ranges", "bytes");
    // A range of another version of the file would splice two builds together.
    if (req.has_header("If-Range") && !ifRangeHolds(req.get_header_value("If-Range"), validators))
      const_cast<httplib::Request&>(req).ranges.clear();
    if (!normaliseRange(req, static_cast<int64_t>(size), res)) return;
    const int64_t rate = options_.throttle_bytes_per_second;
    const auto started = std::chrono::steady_clock::now();
    auto sent = std::make_shared<int64_t>(0);
    // Streamed from disk in blocks: a build of any size costs the same memory.
    res.set_content_provider(
        static_cast<std::size_t>(size), "application/octet-stream",
        [stream, rate, started, sent](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          std::size_t block = 256 * 1024;
          if (rate > 0) block = static_cast<std::size_t>(std::clamp<int64_t>(rate / 20, 1, 64 * 1024));
          const std::size_t take = std::min(block, length);
          std::vector<char> buffer(take);
          stream->seekg(static_cast<std::streamoff>(offset));
          stream->read(buffer.data(), static_cast<std::streamsize>(take));
          const auto got = static_cast<std::size_t>(stream->gcount());
          if (got == 0) return false;
          if (rate > 0) {
            *sent += static_cast<int64_t>(got);
            const auto due = started + std::chrono::microseconds(*sent * 1'000'000 / rate);
            std::this_thread::sleep_until(due);
          }
          return sink.write(buffer.data(), got);
        });
  }

  // The manifest beside a build: the publisher's file or the one made from the build.
  void manifestFile(const std::string& relative, httplib::Response& res) {
    const std::string buildRelative =
        relative.substr(0, relative.size() - std::char_traits<char>::length(tavrin::service::kManifestSuffix));
    const auto build = catalog_.resolveFile(buildRelative);
    const auto manifest = build ? catalog_.manifestOf(*build) : nullptr;
    if (!manifest) {
      notFound(res);
      return;
    }
    res.set_content(manifest->bytes, "application/json");
  }

  // The link to a release's file (`suffix` "" for the build, the manifest's suffix for its
  // manifest): on the release's static mirror when it has one, else on this service, whose
  // relative links the launcher resolves against the service's address. A guarded channel's
  // link carries a token over the path as the serving server sees it (decoded).
  std::string fileLink(const Build& build, const std::string& channel, const std::string& suffix) const {
    const std::string& mirror = build.files_base_url.empty() ? options_.files_base_url : build.files_base_url;
    std::string encoded = mirror.empty() ? "/files" : mirror;
    std::string decoded = mirror.empty() ? "/files" : tavrin::service::pathOfFilesBaseUrl(mirror);
    for (const std::string& part : {build.app_id, build.platform, channel, build.version, build.file_name + suffix}) {
      encoded += "/" + percentEncodeSegment(part);
      decoded += "/" + part;
    }
    if (!guarded(channel)) return encoded;
    return encoded + "?" + tokens_.query(decoded, tavrin::service::LinkTokens::expiryFor(std::time(nullptr)));
  }

  // The beta channel is guarded when the service has an admin password.
  bool guarded(const std::string& channel) const { return channel == "beta" && options_.admin_password.has_value(); }

  // A file of a guarded channel (the third part of its path) is served only with a valid,
  // unexpired token; the check is made before the file is looked up, so a refused request
  // learns nothing about what is published.
  bool linkAllowed(const httplib::Request& req, const std::string& relative) const {
    const auto first = relative.find('/');
    const auto second = first == std::string::npos ? first : relative.find('/', first + 1);
    const auto third = second == std::string::npos ? second : relative.find('/', second + 1);
    const std::string channel = second == std::string::npos ? std::string() : relative.substr(second + 1, third - second - 1);
    if (!guarded(channel)) return true;
    return tokens_.valid(req.path, param(req, "md5"), param(req, "expires"), std::time(nullptr));
  }

  static void notFound(httplib::Response& res) {
    res.status = 404;
    res.set_content("Not found", "text/plain");
  }

  // cpp-httplib cuts the reply to the parsed Range after the handler returns, but it does not
  // hold the range against the file's size. The range is settled here: one satisfiable range is
  // clamped to the file, several ranges are answered with the whole file (allowed by HTTP), and
  // a range that starts past the end is refused with 416. The request is the server's own,
  // non-const object; only its const view reaches the handler.
  static bool normaliseRange(const httplib::Request& req, int64_t size, httplib::Response& res) {
    auto& ranges = const_cast<httplib::Request&>(req).ranges;
    if (ranges.size() > 1) ranges.clear();
    if (ranges.empty()) return true;
    const auto [from, to] = ranges.front();
    int64_t first = 0;
    int64_t last = size - 1;
    if (from < 0) {
      first = to > 0 ? std::max<int64_t>(0, size - to) : size;  // "bytes=-N": the last N bytes
    } else {
      first = from;
      if (to >= 0 && to < size) last = to;
    }
    if (size == 0 || first >= size || first > last) {
      ranges.clear();
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      res.set_content("Range not satisfiable", "text/plain");
      return false;
    }
    ranges.front() = {static_cast<ssize_t>(first), static_cast<ssize_t>(last)};
    return true;
  }

  const Options& options_;
  std::optional<OfferSigner> signer_;
  Catalog catalog_;
  tavrin::service::LinkTokens tokens_;
  std::mutex log_lock_;
};

}  // namespace

// The listening socket, as the server made it (see tuneForManyConnections).
int listeningSocket = -1;

// A check is a small question asked by many clients at once, often on kept-alive connections:
// replies leave at once (no wait for the client's delayed acknowledgement between the head and
// the body), every open connection has a thread (an idle one never holds up another client),
// a connection stays open for many questions, and there are file descriptors for them all.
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
  struct rlimit files {};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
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

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--write-manifest") return writeManifest(argc, argv);
  const Options options = parseOptions(argc, argv);
  if (!std::filesystem::is_directory(options.root)) usageError("not a folder: " + options.root);

  // Stop signals are taken by one thread of our own, so that stopping the server never runs
  // inside a signal handler.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<httplib::Server> server;
  const bool tls = !options.cert.empty();
  if (tls) {
    server = std::make_unique<httplib::SSLServer>(options.cert.c_str(), options.key.c_str());
  } else {
    server = std::make_unique<httplib::Server>();
  }
  if (!server->is_valid()) {
    std::cerr << "tavrin-update-service: cannot use the certificate or key\n";
    return 1;
  }
  UpdateService service(options);
  service.install(*server);
  tuneForManyConnections(*server, options);

  int port = options.port;
  if (port == 0) {
    port = server->bind_to_any_port(options.host);
  } else if (!server->bind_to_port(options.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "tavrin-update-service: cannot listen on " << options.host << ":" << options.port << "\n";
    return 1;
  }
  // The library listens with a backlog of 5: a burst of new connections would be dropped and
  // retried by their clients a second later. Listening again only lengthens the queue.
  if (listeningSocket >= 0) ::listen(listeningSocket, SOMAXCONN);
  std::cout << "Listening on " << (tls ? "https" : "http") << "://" << options.host << ":" << port << std::endl;

  std::thread([&server, stopSignals] {
    int received = 0;
    sigwait(&stopSignals, &received);
    server->stop();
  }).detach();
  const bool clean = server->listen_after_bind();
  return clean ? 0 : 1;
}
