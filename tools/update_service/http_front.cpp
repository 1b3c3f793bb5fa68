#include "http_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace tavrin::service {

// A connection as the front end knows it, from the library's start notice to its close notice.
struct HttpFront::Peer {
  uint64_t id = 0;
  int fd = -1;
  std::string client;
  bool broken_escape = false;  // the request being read has a %-escape that decodes to nothing usable
};

namespace {

using Clock = std::chrono::steady_clock;

// Every request head must fit in this much of a connection's memory; a longer one is refused
// by the library (431 or 414).
constexpr std::size_t kConnectionMemory = 32 * 1024;
// Descriptors kept for the service itself (listening, epoll, logs, the catalog's reads).
constexpr int64_t kReservedDescriptors = 64;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `text` in place; false for a broken escape or an escaped NUL, which no name
// the service knows contains.
bool decodeInPlace(char* text, std::size_t& length) {
  bool sound = true;
  char* out = text;
  for (const char* in = text; *in;) {
    if (*in == '%') {
      const int high = in[1] ? hexValue(in[1]) : -1;
      const int low = high >= 0 && in[2] ? hexValue(in[2]) : -1;
      if (low >= 0) {
        *out = static_cast<char>(high * 16 + low);
        if (*out++ == '\0') sound = false;
        in += 3;
        continue;
      }
      sound = false;
    }
    *out++ = *in++;
  }
  *out = '\0';
  length = static_cast<std::size_t>(out - text);
  return sound;
}

// The client a request comes from: an IPv4 address, or the /64 network of an IPv6 one (a
// machine usually holds a whole one).
std::string clientOf(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address && address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    return text;
  }
  if (!address || address->sa_family != AF_INET6) return text;
  in6_addr network = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&network)) {
    ::inet_ntop(AF_INET, &network.s6_addr[12], text, sizeof text);
    return text;
  }
  std::fill(std::begin(network.s6_addr) + 8, std::end(network.s6_addr), 0);
  ::inet_ntop(AF_INET6, &network, text, sizeof text);
  return std::string(text) + "/64";
}

int listenOn(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | (host == "localhost" ? 0 : AI_NUMERICHOST);
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Replies leave without waiting for the client's delayed acknowledgement; accepted
    // connections inherit it.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    if (a->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

int boundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// Every connection takes a descriptor and, while a file goes out, one more: connections stop
// being accepted before the process runs out (they wait in the listen queue), rather than
// accepting and failing.
unsigned connectionLimit(int64_t wanted) {
  rlimit files{};
  int64_t limit = wanted;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    limit = std::min<int64_t>(limit, (static_cast<int64_t>(files.rlim_cur) - kReservedDescriptors) / 2);
  return static_cast<unsigned>(std::clamp<int64_t>(limit, 1, 1'000'000));
}

// --- The request, decoded --------------------------------------------------------------------

struct HeadCheck {
  ServiceRequest request;
  int host_fields = 0;
  bool refused = false;  // a field the service cannot read the same way every server would
};

MHD_Result collectArgument(void* out, MHD_ValueKind, const char* key, const char* value) {
  static_cast<ServiceRequest*>(out)->params.emplace(key, value ? value : "");
  return MHD_YES;
}

bool isTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f && !std::strchr("\"(),/:;<=>?@[\\]{}", c);
}

bool isToken(const char* text) {
  if (!*text) return false;
  for (const char* c = text; *c; ++c)
    if (!isTokenChar(static_cast<unsigned char>(*c))) return false;
  return true;
}

bool fieldSound(const char* name, const char* value) {
  if (!isToken(name)) return false;
  for (const char* c = value ? value : ""; *c; ++c) {
    const auto u = static_cast<unsigned char>(*c);
    if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
  }
  return true;
}

MHD_Result checkField(void* out, MHD_ValueKind, const char* name, const char* value) {
  auto& check = *static_cast<HeadCheck*>(out);
  if (!fieldSound(name, value)) check.refused = true;
  if (strcasecmp(name, "Host") == 0) ++check.host_fields;
  // A body could not be told from a next request: the service's questions have none.
  if (strcasecmp(name, "Transfer-Encoding") == 0) check.refused = true;
  if (strcasecmp(name, "Content-Length") == 0 && std::strcmp(value ? value : "", "0") != 0) check.refused = true;
  return MHD_YES;
}

const char* fieldOf(MHD_Connection* connection, const char* name) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return value ? value : "";
}

// The request as the service reads it, or nullopt when its head must be refused.
std::optional<ServiceRequest> decodeRequest(MHD_Connection* connection, const HttpFront::Peer& peer, const char* url,
                                            const char* method, const char* version) {
  HeadCheck check;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, checkField, &check);
  const bool http11 = std::strcmp(version, MHD_HTTP_VERSION_1_1) == 0;
  if (check.refused || peer.broken_escape || !isToken(method) || url[0] != '/' || check.host_fields > 1 || (http11 && check.host_fields != 1))
    return std::nullopt;
  ServiceRequest& request = check.request;
  request.method = method;
  request.path = url;
  request.client = peer.client;
  MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, collectArgument, &request);
  request.range = fieldOf(connection, "Range");
  request.if_range = fieldOf(connection, "If-Range");
  return std::move(request);
}

// --- The reply -------------------------------------------------------------------------------

// A file section sent no faster than its pace, by sleeping between blocks: only on a thread
// that serves one connection (the throttle test hook).
struct PacedBody {
  ServiceReply::FileSection section;
  int64_t rate = 0;
  Clock::time_point started = Clock::now();

  static ssize_t read(void* self, uint64_t position, char* buffer, std::size_t room) {
    auto& body = *static_cast<PacedBody*>(self);
    const auto at = static_cast<int64_t>(position);
    if (at >= body.section.length) return MHD_CONTENT_READER_END_OF_STREAM;
    const int64_t block = std::min({std::clamp<int64_t>(body.rate / 20, 1, 64 * 1024), static_cast<int64_t>(room),
                                    body.section.length - at});
    const ssize_t got = ::pread(body.section.file->fd(), buffer, static_cast<std::size_t>(block),
                                static_cast<off_t>(body.section.offset + at));
    if (got <= 0) return MHD_CONTENT_READER_END_WITH_ERROR;
    std::this_thread::sleep_until(body.started + std::chrono::microseconds((at + got) * 1'000'000 / body.rate));
    return got;
  }
  static void release(void* self) { delete static_cast<PacedBody*>(self); }
};

MHD_Response* fileResponse(const ServiceReply& reply) {
  const ServiceReply::FileSection& section = *reply.file;
  const auto length = static_cast<uint64_t>(section.length);
  if (reply.pace_bytes_per_second > 0) {
    auto* body = new PacedBody{section, reply.pace_bytes_per_second};
    MHD_Response* response = MHD_create_response_from_callback(length, 64 * 1024, &PacedBody::read, body, &PacedBody::release);
    if (!response) delete body;
    return response;
  }
  // The library closes what it is given; the reply keeps its own descriptor.
  const int fd = ::fcntl(section.file->fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  MHD_Response* response = MHD_create_response_from_fd_at_offset64(length, fd, static_cast<uint64_t>(section.offset));
  if (!response) ::close(fd);
  return response;
}

MHD_Response* responseOf(const ServiceReply& reply) {
  MHD_Response* response =
      reply.file ? fileResponse(reply)
                 : MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return nullptr;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.content_type.c_str());
  for (const auto& [name, value] : reply.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
  return response;
}

MHD_Result send(MHD_Connection* connection, const ServiceReply& reply, bool close) {
  MHD_Response* response = responseOf(reply);
  if (!response) return MHD_NO;
  if (close) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
  MHD_destroy_response(response);
  return queued;
}

ServiceReply refusal() {
  ServiceReply reply;
  reply.status = 400;
  reply.body = "Bad request";
  return reply;
}

}  // namespace

// --- The library's entry points --------------------------------------------------------------

struct HttpFront::Callbacks {
  // Called once the head is in and again once the whole request is: a reply queued on the
  // first call would make the library close the connection after it (it cannot know whether a
  // body follows), so a sound request is answered on the second. A refusal goes at once.
  static MHD_Result request(void* self, MHD_Connection* connection, const char* url, const char* method,
                            const char* version, const char*, std::size_t* uploadSize, void** requestState) {
    static int headSeen;
    auto& front = *static_cast<HttpFront*>(self);
    Peer* peer = peerOf(connection);
    if (!peer) return MHD_NO;
    if (*requestState == nullptr) {
      front.headArrived(*peer);
      if (!decodeRequest(connection, *peer, url, method, version)) {
        peer->broken_escape = false;
        return send(connection, refusal(), true);
      }
      *requestState = &headSeen;
      return MHD_YES;
    }
    *uploadSize = 0;  // none is announced (see checkField), so none is read
    const std::optional<ServiceRequest> request = decodeRequest(connection, *peer, url, method, version);
    peer->broken_escape = false;
    if (!request) return send(connection, refusal(), true);
    const ServiceReply reply = front.handler_(*request);
    if (front.observer_) front.observer_(*request, reply.status);
    return send(connection, reply, false);
  }

  static void connection(void* self, MHD_Connection* connection, void** socketContext, MHD_ConnectionNotificationCode code) {
    auto& front = *static_cast<HttpFront*>(self);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      front.connectionStarted(connection, socketContext);
      return;
    }
    front.connectionClosed(static_cast<Peer*>(*socketContext));
    *socketContext = nullptr;
  }

  static void completed(void* self, MHD_Connection* connection, void**, MHD_RequestTerminationCode code) {
    Peer* peer = peerOf(connection);
    if (peer && code == MHD_REQUEST_TERMINATED_COMPLETED_OK) static_cast<HttpFront*>(self)->waitForHead(*peer);
  }

  static std::size_t unescape(void*, MHD_Connection* connection, char* text) {
    std::size_t length = 0;
    if (!decodeInPlace(text, length))
      if (Peer* peer = peerOf(connection)) peer->broken_escape = true;
    return length;
  }

  static Peer* peerOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<Peer*>(info->socket_context) : nullptr;
  }
};

// --- The front end ---------------------------------------------------------------------------

Outcome<std::unique_ptr<HttpFront>, HttpFront::StartError> HttpFront::start(const Settings& settings, Handler handler,
                                                                            Observer observer) {
  const int listener = listenOn(settings.host, settings.port);
  const int port = listener < 0 ? -1 : boundPort(listener);
  if (port <= 0) {
    if (listener >= 0) ::close(listener);
    return Failure{StartError::CannotListen, "cannot listen on " + settings.host + ":" + std::to_string(settings.port)};
  }
  const unsigned limit = connectionLimit(settings.max_connections);
  // The budget is a share of the connections that can really be open, so that clients owing a
  // head never fill them all.
  const int64_t budget = settings.waiting_budget > 0 ? std::min<int64_t>(settings.waiting_budget, limit) : limit / 4;
  std::unique_ptr<HttpFront> front(
      new HttpFront(settings, port, static_cast<std::size_t>(std::max<int64_t>(1, budget)), std::move(handler), std::move(observer)));
  const bool tls = !settings.cert_pem.empty();
  const unsigned threads = settings.threads > 0 ? static_cast<unsigned>(settings.threads)
                                                : std::max(1u, std::thread::hardware_concurrency());
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD;
  if (tls) flags |= MHD_USE_TLS;
  if (settings.thread_per_connection) flags |= MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL;
  else flags |= MHD_USE_EPOLL | MHD_USE_TURBO;
  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_LISTEN_SOCKET, listener, nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, limit, nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, std::max(1, settings.idle_seconds), nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(kConnectionMemory), nullptr},
      {MHD_OPTION_STRICT_FOR_CLIENT, 1, nullptr},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Callbacks::connection), front.get()},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Callbacks::completed), front.get()},
      {MHD_OPTION_UNESCAPE_CALLBACK, reinterpret_cast<intptr_t>(&Callbacks::unescape), front.get()},
  };
  if (!settings.thread_per_connection) options.push_back({MHD_OPTION_THREAD_POOL_SIZE, threads, nullptr});
  if (settings.per_address > 0)
    options.push_back({MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<intptr_t>(std::min<int64_t>(settings.per_address, limit)), nullptr});
  if (tls) {
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(front->settings_.key_pem.c_str())});
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(front->settings_.cert_pem.c_str())});
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});
  front->daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &Callbacks::request, front.get(), MHD_OPTION_ARRAY,
                                    options.data(), MHD_OPTION_END);
  if (!front->daemon_) {
    ::close(listener);
    return Failure{StartError::CannotStart, tls ? "cannot serve HTTPS with this certificate and key" : "cannot start serving"};
  }
  front->sweeper_ = std::thread([f = front.get()] { f->sweepLateHeads(); });
  return front;
}

HttpFront::HttpFront(const Settings& settings, int port, std::size_t waitingBudget, Handler handler, Observer observer)
    : settings_(settings),
      port_(port),
      handler_(std::move(handler)),
      observer_(std::move(observer)),
      deadlines_(settings.head_deadline, waitingBudget) {}

HttpFront::~HttpFront() {
  stop();
  if (sweeper_.joinable()) sweeper_.join();
  if (daemon_) MHD_stop_daemon(daemon_);
}

std::string HttpFront::url() const {
  const bool v6 = settings_.host.find(':') != std::string::npos;
  return std::string(settings_.cert_pem.empty() ? "http" : "https") + "://" + (v6 ? "[" : "") + settings_.host +
         (v6 ? "]" : "") + ":" + std::to_string(port_);
}

void HttpFront::run() {
  std::unique_lock guard(lock_);
  stopping_signal_.wait(guard, [this] { return stopping_; });
}

void HttpFront::stop() {
  std::lock_guard guard(lock_);
  stopping_ = true;
  stopping_signal_.notify_all();
}

void HttpFront::connectionStarted(MHD_Connection* connection, void** socketContext) {
  auto* peer = new Peer;
  if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
    peer->fd = info->connect_fd;
  if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
    peer->client = clientOf(info->client_addr);
  *socketContext = peer;
  std::lock_guard guard(lock_);
  peer->id = next_peer_++;
  peers_.emplace(peer->id, peer);
  waitForHeadLocked(*peer);
}

void HttpFront::connectionClosed(Peer* peer) {
  if (!peer) return;
  {
    std::lock_guard guard(lock_);
    deadlines_.done(peer->id);
    peers_.erase(peer->id);
  }
  delete peer;
}

void HttpFront::headArrived(Peer& peer) {
  std::lock_guard guard(lock_);
  deadlines_.done(peer.id);
}

void HttpFront::waitForHead(Peer& peer) {
  std::lock_guard guard(lock_);
  waitForHeadLocked(peer);
}

void HttpFront::waitForHeadLocked(Peer& peer) {
  const std::optional<uint64_t> pushedOut = deadlines_.waiting(peer.id, Clock::now());
  if (!pushedOut) return;
  if (const auto it = peers_.find(*pushedOut); it != peers_.end()) dismiss(*it->second, false);
}

// Ends a connection that owes a head, from outside the library's threads: shutting the socket
// down makes the library see the end and close it, and until that close notice (which takes the
// lock held here) the descriptor cannot be another connection's. On a plain connection a late
// client is told why first; a TLS one gets no reply (its session is the library's).
void HttpFront::dismiss(Peer& peer, bool late) {
  if (peer.fd < 0) return;
  if (late && settings_.cert_pem.empty()) {
    static constexpr char kTimeout[] = "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    [[maybe_unused]] const ssize_t sent = ::send(peer.fd, kTimeout, sizeof kTimeout - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  ::shutdown(peer.fd, SHUT_RDWR);
}

void HttpFront::sweepLateHeads() {
  std::unique_lock guard(lock_);
  while (!stopping_) {
    stopping_signal_.wait_for(guard, std::chrono::milliseconds(200));
    for (const uint64_t id : deadlines_.expired(Clock::now()))
      if (const auto it = peers_.find(id); it != peers_.end()) dismiss(*it->second, true);
  }
}

}  // namespace tavrin::service
