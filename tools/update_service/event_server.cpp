/*
 * An epoll HTTP/1.1 server that reads request heads, hands each parsed request to the service's
 * handler and writes the reply back, with file bodies sent by sendfile and optionally paced to a
 * byte rate. start binds one listening socket (possibly on a system-chosen port), then opens
 * further sockets on that same port with SO_REUSEPORT, one per Loop, so the kernel spreads new
 * connections over them. Each Loop owns its epoll set, its eventfd, its listener and its
 * connections, and touches them only from its own thread. The handler and observer are therefore
 * called from every loop's thread. run starts and joins the loops; stop only writes each loop's
 * eventfd, which makes its thread return.
 */
#include "event_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <unordered_map>

namespace tavrin::service {

namespace {

using Clock = std::chrono::steady_clock;

// A head whose blank line is not found within this many bytes is answered with 431 and the
// connection closes.
constexpr std::size_t kMaxRequestHead = 16 * 1024;
// More unanswered received bytes than this makes receive fail, so the connection closes with no
// reply.
constexpr std::size_t kMaxUnanswered = 1 << 20;
// Bytes handed to each sendfile call for a body that is not paced.
constexpr int64_t kFileBlock = 1 << 20;
// A client that takes none of its reply for this long is gone.
constexpr std::chrono::seconds kStalledReply{60};

// The phrase for the status line, and the whole body of a refusal; any status not listed gets
// "Unknown".
const char* reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

// Value of one hex digit in either case, -1 for any other character.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding ('+' as a space in a query); nullopt for a broken escape or a NUL.
std::optional<std::string> decoded(const std::string& text, bool query) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // The i + 2 bound makes a short escape fail: "%4" at the end gives high = -1, and "%4G"
      // gives low = -1.
      const int high = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
      const int low = high >= 0 ? hexValue(text[i + 2]) : -1;
      if (low < 0) return std::nullopt;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    } else if (query && c == '+') {
      c = ' ';
    }
    // A decoded NUL, such as one from "%00", refuses the whole string, so no NUL reaches the
    // handler.
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

// ASCII case-blind comparison of whole strings; differing lengths never match.
bool equalsIgnoringCase(const std::string& a, const char* b) {
  const std::size_t length = std::strlen(b);
  if (a.size() != length) return false;
  for (std::size_t i = 0; i < length; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Splits on commas and trims spaces and tabs from each item, so "keep-alive, Close" holds "close";
// an empty list yields one empty item, which matches no non-empty token.
bool hasToken(const std::string& list, const char* token) {
  std::size_t start = 0;
  while (start <= list.size()) {
    const auto comma = list.find(',', start);
    std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (equalsIgnoringCase(item, token)) return true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

// One request's head, read from the connection's bytes.
struct ParsedRequest {
  ServiceRequest request;
  bool keep_alive = true;
  int refusal = 0;  // a status to answer with (and close) instead of asking the service
};

// `head` ends before the blank line. A broken request line, a wrong version or a field without a
// name stops parsing at once; a field that announces a body only sets the refusal, so parsing goes
// on to the end.
ParsedRequest parseHead(const std::string& head) {
  ParsedRequest parsed;
  const auto lineEnd = head.find("\r\n");
  const std::string line = head.substr(0, lineEnd);
  const auto firstSpace = line.find(' ');
  const auto secondSpace = firstSpace == std::string::npos ? firstSpace : line.find(' ', firstSpace + 1);
  // "GET /a HTTP/1.1" has exactly two spaces; a missing or third space, as in "GET /a b HTTP/1.1",
  // is a 400.
  if (secondSpace == std::string::npos || line.find(' ', secondSpace + 1) != std::string::npos) {
    parsed.refusal = 400;
    return parsed;
  }
  parsed.request.method = line.substr(0, firstSpace);
  const std::string target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  const std::string version = line.substr(secondSpace + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    // "HTTP/2.0" gets 505; a version that does not start with "HTTP/" is a 400.
    parsed.refusal = version.rfind("HTTP/", 0) == 0 ? 505 : 400;
    return parsed;
  }
  std::string connection;
  // Fields start after the request line's CRLF; a head holding only the request line has none.
  std::size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (at < head.size()) {
    // The last field has no CRLF of its own, because the head was cut before "\r\n\r\n".
    const auto end = std::min(head.find("\r\n", at), head.size());
    const std::string field = head.substr(at, end - at);
    at = end + 2;
    const auto colon = field.find(':');
    // A colon at position 0 means an empty field name.
    if (colon == std::string::npos || colon == 0) {
      parsed.refusal = 400;
      return parsed;
    }
    const std::string name = field.substr(0, colon);
    std::string value = field.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    // Only these fields are kept, and a repeated one keeps its last value.
    if (equalsIgnoringCase(name, "Connection")) connection = value;
    else if (equalsIgnoringCase(name, "Range")) parsed.request.range = value;
    else if (equalsIgnoringCase(name, "If-Range")) parsed.request.if_range = value;
    // Questions carry no body; one that comes with one cannot be told from the next request.
    else if (equalsIgnoringCase(name, "Transfer-Encoding") || (equalsIgnoringCase(name, "Content-Length") && value != "0"))
      parsed.refusal = 400;
  }
  // HTTP/1.1 keeps the connection unless Connection lists close; HTTP/1.0 closes it unless
  // Connection lists keep-alive.
  parsed.keep_alive = version == "HTTP/1.1" ? !hasToken(connection, "close") : hasToken(connection, "keep-alive");
  if (parsed.refusal) return parsed;

  const auto question = target.find('?');
  // The query is split off before decoding, so "%3F" in the path becomes a literal '?' and never
  // starts a query.
  const auto path = decoded(target.substr(0, question), false);
  if (target.empty() || target.front() != '/' || !path) {
    parsed.refusal = 400;
    return parsed;
  }
  parsed.request.path = *path;
  // Pairs are split on '&' before decoding, so "%26" stays inside a value. Empty pairs from "&&"
  // are skipped, a name without '=' gets an empty value, and every pair is emplaced in order.
  std::size_t start = question == std::string::npos ? target.size() : question + 1;
  while (start < target.size()) {
    const auto amp = std::min(target.find('&', start), target.size());
    const std::string pair = target.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    const auto equals = pair.find('=');
    const auto name = decoded(pair.substr(0, equals), true);
    const auto value = decoded(equals == std::string::npos ? std::string() : pair.substr(equals + 1), true);
    if (!name || !value) {
      parsed.refusal = 400;
      return parsed;
    }
    parsed.request.params.emplace(*name, *value);
  }
  return parsed;
}

// The current time in UTC, in the fixed HTTP Date form.
std::string httpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

int listenOn(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // Every loop listens on the port; the system spreads new connections over them.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  // Inherited by every accepted connection.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &address.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The port actually bound, which differs from the requested one when that is 0; later loops bind
// this one.
int boundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return ntohs(address.sin_port);
}

}  // namespace

// One connection: the bytes received and not yet answered, the reply not yet sent.
struct Connection {
  int fd = -1;
  std::string received;
  std::string pending;  // head (and small body) of the current reply
  std::size_t pending_sent = 0;
  std::optional<ServiceReply::FileSection> file;  // the rest of a file body
  bool close_after_reply = false;
  // Kept so that epoll_ctl is called only when the wanted events change.
  uint32_t watched = EPOLLIN | EPOLLRDHUP;  // the events epoll reports for it now
  // The client shut its sending side: what it asked before is still answered, then the
  // connection closes.
  bool peer_done = false;
  // Moved forward on every received or sent byte; closeIdle measures from it.
  Clock::time_point last_activity = Clock::now();
  // Pacing of a throttled file body.
  int64_t pace = 0;
  // Body bytes sent since pace_start, which set the pace's due time.
  int64_t paced_bytes = 0;
  Clock::time_point pace_start;
  // Set while a paced body is ahead of its rate. A connection with it sits in paced_, and the idle
  // sweep leaves it alone.
  std::optional<Clock::time_point> resume_at;

  // True while head bytes are unsent or part of a file body remains.
  bool replying() const { return pending_sent < pending.size() || file.has_value(); }
};

// One thread with one epoll set. Connection ids 0 and 1 are reserved for the eventfd and the
// listener.
class EventServer::Loop {
 public:
  Loop(EventServer& server, int listener) : server_(server), listener_(listener) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    watch(wake_, kWakeId, EPOLLIN);
    watch(listener_, kListenerId, EPOLLIN);
  }

  ~Loop() {
    // Connections still open when the loop ends are closed without a reply.
    for (auto& [id, connection] : connections_) ::close(connection->fd);
    ::close(listener_);
    ::close(wake_);
    ::close(epoll_);
  }

  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    const uint64_t one = 1;
    // Makes the eventfd readable; run returns as soon as it sees it, and any other events in that
    // batch go unhandled.
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr uint64_t kWakeId = 0;
  static constexpr uint64_t kListenerId = 1;

  void watch(int fd, uint64_t id, uint32_t events, int operation = EPOLL_CTL_ADD) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = id;
    ::epoll_ctl(epoll_, operation, fd, &event);
  }

  // Each pass handles the ready events, then resumes paced bodies that are due, then sweeps idle
  // connections about once a second.
  void run() {
    epoll_event events[256];
    auto nextSweep = Clock::now() + std::chrono::seconds(1);
    for (;;) {
      const int count = ::epoll_wait(epoll_, events, 256, waitMilliseconds(nextSweep));
      for (int i = 0; i < count; ++i) {
        const uint64_t id = events[i].data.u64;
        if (id == kWakeId) return;
        if (id == kListenerId) {
          acceptAll();
          continue;
        }
        const auto it = connections_.find(id);
        if (it != connections_.end()) serve(id, *it->second, events[i].events);
      }
      resumePaced();
      if (Clock::now() >= nextSweep) {
        closeIdle();
        nextSweep = Clock::now() + std::chrono::seconds(1);
      }
    }
  }

  // Wakes at the next sweep or the earliest paced resume. The added millisecond makes up for
  // truncation: a resume due in 2.7 ms gives 2, then waits 3, so it never wakes just short of the
  // due time. The result is clamped to 0..1000.
  int waitMilliseconds(Clock::time_point nextSweep) const {
    Clock::time_point until = nextSweep;
    for (const auto& [id, connection] : paced_) until = std::min(until, *connection->resume_at);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(wait + 1, 0, 1000));
  }

  void acceptAll() {
    // Accepts until this loop's share is reached or accept fails (EAGAIN once the queue is empty);
    // only reaching the share gets past the loop.
    while (static_cast<int64_t>(connections_.size()) < limit()) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      auto connection = std::make_unique<Connection>();
      connection->fd = fd;
      const uint64_t id = next_id_++;
      watch(fd, id, EPOLLIN | EPOLLRDHUP);
      connections_.emplace(id, std::move(connection));
    }
    // Full: the rest wait in the listen queue until a connection closes.
    if (listening_) {
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, listener_, nullptr);
      listening_ = false;
    }
  }

  // max_connections split over the loops actually opened, at least 1 each: 1000 over 3 loops gives
  // 333 each.
  int64_t limit() const { return std::max<int64_t>(1, server_.settings_.max_connections / static_cast<int64_t>(server_.loops_.size())); }

  void serve(uint64_t id, Connection& connection, uint32_t events) {
    // Reads only while the client still sends; advance runs on every event, so EPOLLOUT alone
    // carries a reply on.
    if (!connection.peer_done && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
      if (!receive(connection)) return close(id);
    }
    if (!advance(id, connection)) close(id);
  }

  // Reads what has arrived; false when the connection failed.
  bool receive(Connection& connection) {
    char buffer[16 * 1024];
    for (;;) {
      // Drains the socket until EAGAIN. EINTR also returns true, and the data left behind is
      // reported again because the watch is level-triggered.
      const ssize_t got = ::recv(connection.fd, buffer, sizeof buffer, 0);
      if (got > 0) {
        connection.received.append(buffer, static_cast<std::size_t>(got));
        connection.last_activity = Clock::now();
        // A client that sends far ahead of the replies it reads is not a launcher.
        if (connection.received.size() > kMaxUnanswered) return false;
        continue;
      }
      if (got == 0) {
        connection.peer_done = true;
        return true;
      }
      return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
  }

  // Sends what can be sent and answers the next received request once the current reply is
  // out; false when the connection is to be closed.
  bool advance(uint64_t id, Connection& connection) {
    // Pipelined requests are answered one at a time; the next head is parsed only once the current
    // reply is fully out.
    for (;;) {
      if (connection.replying()) {
        const auto sent = send(connection);
        if (!sent) return false;
        // Output is watched only while the socket is full; a paced body waiting for its due time
        // is brought back by resumePaced.
        if (!*sent) return watchOutput(id, connection, !connection.resume_at);
        if (connection.close_after_reply) return false;
        continue;
      }
      const auto headEnd = connection.received.find("\r\n\r\n");
      const bool tooLong = (headEnd == std::string::npos ? connection.received.size() : headEnd) > kMaxRequestHead;
      if (tooLong) {
        answerRefused(connection, 431);
        continue;
      }
      // With no complete head, the connection stays while the client may still send; after the
      // client ended and nothing is left to answer, it closes.
      if (headEnd == std::string::npos) return !connection.peer_done && watchOutput(id, connection, false);
      const std::string head = connection.received.substr(0, headEnd);
      // The blank line goes too; no body follows, since parseHead refuses any head that announces
      // one.
      connection.received.erase(0, headEnd + 4);
      answer(connection, parseHead(head));
    }
  }

  void answer(Connection& connection, const ParsedRequest& parsed) {
    if (parsed.refusal) return answerRefused(connection, parsed.refusal);
    // The handler runs on this loop's thread, so a slow answer holds up every connection of the
    // loop. The observer sees only requests that reached the handler.
    ServiceReply reply = server_.handler_(parsed.request);
    if (server_.observer_) server_.observer_(parsed.request, reply.status);
    connection.close_after_reply = !parsed.keep_alive;
    // A HEAD reply carries the head, with its Content-Length, but no body.
    queueReply(connection, reply, parsed.request.method == "HEAD");
  }

  void answerRefused(Connection& connection, int status) {
    ServiceReply reply;
    reply.status = status;
    reply.body = reasonOf(status);
    // Anything pipelined after a refused request is dropped, and the connection closes once the
    // refusal is sent.
    connection.received.clear();
    connection.close_after_reply = true;
    queueReply(connection, reply, false);
  }

  void queueReply(Connection& connection, ServiceReply& reply, bool headOnly) {
    std::string& out = connection.pending;
    out.clear();
    connection.pending_sent = 0;
    out += "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonOf(reply.status) + "\r\n";
    out += "Date: " + dateNow() + "\r\nContent-Type: " + reply.content_type + "\r\n";
    out += "Content-Length: " + std::to_string(reply.bodyLength()) + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    if (connection.close_after_reply) out += "Connection: close\r\n";
    out += "\r\n";
    if (headOnly) return;
    // A file body stays in connection.file and goes out by sendfile after the head; other bodies
    // are appended to pending.
    if (reply.file && reply.file->length > 0) {
      connection.file = reply.file;
      connection.pace = reply.pace_bytes_per_second;
      connection.paced_bytes = 0;
      connection.pace_start = Clock::now();
    } else {
      out += reply.body;
    }
  }

  // True when the whole reply is out, false when the connection cannot take more now (or a
  // paced body must wait), nullopt when the connection failed.
  std::optional<bool> send(Connection& connection) {
    // The head goes first; pending_sent lets a partial send resume where it stopped.
    while (connection.pending_sent < connection.pending.size()) {
      const ssize_t n = ::send(connection.fd, connection.pending.data() + connection.pending_sent,
                               connection.pending.size() - connection.pending_sent, MSG_NOSIGNAL);
      if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? std::optional(false) : std::nullopt;
      connection.pending_sent += static_cast<std::size_t>(n);
      connection.last_activity = Clock::now();
    }
    while (connection.file) {
      if (connection.pace > 0 && paceWait(connection)) return false;
      auto& file = *connection.file;
      // A paced body goes in blocks of a twentieth of its rate, from 1 byte to 64 KiB: 100000
      // bytes per second gives 5000-byte calls.
      const int64_t block = connection.pace > 0 ? std::clamp<int64_t>(connection.pace / 20, 1, 64 * 1024) : kFileBlock;
      off_t offset = static_cast<off_t>(file.offset);
      // A local offset is passed, so sendfile leaves the shared descriptor's own file position
      // alone; file.offset is moved forward by hand.
      const ssize_t n = ::sendfile(connection.fd, file.file->fd(), &offset, static_cast<std::size_t>(std::min(block, file.length)));
      if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? std::optional(false) : std::nullopt;
      if (n == 0) return std::nullopt;  // the file shrank: the promised length cannot be kept
      file.offset += n;
      file.length -= n;
      connection.paced_bytes += n;
      connection.last_activity = Clock::now();
      if (file.length == 0) connection.file.reset();
    }
    // Clearing the head marks the whole reply as sent, so replying() turns false.
    connection.pending.clear();
    connection.pending_sent = 0;
    return true;
  }

  // True when a paced body is ahead of its rate; the loop comes back to it at the due time.
  bool paceWait(Connection& connection) {
    // When paced_bytes may have been sent: at 100000 bytes per second, 250000 bytes are due 2.5 s
    // after pace_start.
    const auto due = connection.pace_start + std::chrono::microseconds(connection.paced_bytes * 1'000'000 / connection.pace);
    if (due <= Clock::now()) {
      connection.resume_at.reset();
      return false;
    }
    connection.resume_at = due;
    return true;
  }

  // Puts the connection in paced_ or takes it out, depending on resume_at. With the client's side
  // ended and no output wanted, no events are asked for, though epoll still reports hangups and
  // errors.
  bool watchOutput(uint64_t id, Connection& connection, bool output) {
    if (connection.resume_at) paced_[id] = &connection;
    else paced_.erase(id);
    // Once the client's side has ended, reading it again would only report that end again.
    const uint32_t events = (connection.peer_done ? 0u : EPOLLIN | EPOLLRDHUP) | (output ? EPOLLOUT : 0u);
    if (events != connection.watched) {
      watch(connection.fd, id, events, EPOLL_CTL_MOD);
      connection.watched = events;
    }
    return true;
  }

  void resumePaced() {
    if (paced_.empty()) return;
    const auto now = Clock::now();
    // Due ids are gathered first, because advance and close change paced_ while they run.
    std::vector<uint64_t> due;
    for (const auto& [id, connection] : paced_)
      if (*connection->resume_at <= now) due.push_back(id);
    for (uint64_t id : due) {
      auto& connection = *connections_.at(id);
      connection.resume_at.reset();
      paced_.erase(id);
      if (!advance(id, connection)) close(id);
    }
  }

  // Paced connections are skipped. A connection in the middle of a reply gets kStalledReply, and
  // any other gets idle_seconds.
  void closeIdle() {
    const auto now = Clock::now();
    const auto idle = std::chrono::seconds(server_.settings_.idle_seconds);
    std::vector<uint64_t> expired;
    for (const auto& [id, connection] : connections_) {
      if (connection->resume_at) continue;
      const auto allowed = connection->replying() ? kStalledReply : idle;
      if (now - connection->last_activity > allowed) expired.push_back(id);
    }
    for (uint64_t id : expired) close(id);
  }

  void close(uint64_t id) {
    const auto it = connections_.find(id);
    if (it == connections_.end()) return;
    ::close(it->second->fd);
    paced_.erase(id);
    connections_.erase(it);
    // Any closed connection leaves room below the limit, so a listener taken out by acceptAll is
    // watched again.
    if (!listening_) {
      watch(listener_, kListenerId, EPOLLIN);
      listening_ = true;
    }
  }

  // Formats the date at most once per second of wall time.
  const std::string& dateNow() {
    const std::time_t now = std::time(nullptr);
    if (now != date_second_) {
      date_ = httpDate();
      date_second_ = now;
    }
    return date_;
  }

  EventServer& server_;
  int listener_;
  int epoll_ = -1;
  int wake_ = -1;
  bool listening_ = true;
  uint64_t next_id_ = 2;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  // Pointers into connections_; close removes the entry, so none outlives its connection.
  std::unordered_map<uint64_t, Connection*> paced_;
  std::string date_;
  std::time_t date_second_ = 0;
  std::thread thread_;
};

Outcome<std::unique_ptr<EventServer>, EventServer::StartError> EventServer::start(const Settings& settings, Handler handler,
                                                                                  Observer observer) {
  // The first socket fixes the port; any further loop that cannot bind it is left out, and the
  // loops opened share the work.
  const int first = listenOn(settings.host, settings.port);
  const int port = first < 0 ? -1 : boundPort(first);
  if (port <= 0) {
    if (first >= 0) ::close(first);
    return Failure{StartError::CannotListen, "cannot listen on " + settings.host + ":" + std::to_string(settings.port)};
  }
  std::unique_ptr<EventServer> server(new EventServer(port, settings, std::move(handler), std::move(observer)));
  // Without a loop count, one loop per hardware thread is used, and at least one.
  const int loops = settings.loops > 0 ? settings.loops : std::max(1u, std::thread::hardware_concurrency());
  server->loops_.push_back(std::make_unique<Loop>(*server, first));
  for (int i = 1; i < loops; ++i) {
    const int more = listenOn(settings.host, port);
    if (more < 0) break;  // the loops there are share the work
    server->loops_.push_back(std::make_unique<Loop>(*server, more));
  }
  return server;
}

EventServer::EventServer(int port, const Settings& settings, Handler handler, Observer observer)
    : port_(port), settings_(settings), handler_(std::move(handler)), observer_(std::move(observer)) {}

// join does nothing for loops whose thread never started.
EventServer::~EventServer() {
  stop();
  for (auto& loop : loops_) loop->join();
}

// Blocks until every loop has returned, which stop brings about.
void EventServer::run() {
  for (auto& loop : loops_) loop->start();
  for (auto& loop : loops_) loop->join();
}

// May be called from any thread: it only signals the loops and does not wait for them.
void EventServer::stop() {
  for (auto& loop : loops_) loop->stop();
}

}  // namespace tavrin::service
