// Request heads from anyone on the network, through the update service's front end: the input
// goes to a running front end on the loopback over a fresh connection, as a client would send
// it. The front end must neither crash nor hand the service a request it could not have meant:
// every request that gets through has a method that is a token (the service refuses those it
// does not know) and an origin path, with no NUL anywhere.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "http_front.h"

namespace {

using tavrin::service::HttpFront;
using tavrin::service::ServiceReply;
using tavrin::service::ServiceRequest;

bool hasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

ServiceReply answer(const ServiceRequest& request) {
  FUZZ_CHECK(!request.method.empty());
  for (const char c : request.method) FUZZ_CHECK(c > ' ' && c < 0x7f);
  FUZZ_CHECK(!request.path.empty() && request.path.front() == '/');
  FUZZ_CHECK(!hasNul(request.path) && !hasNul(request.range) && !hasNul(request.if_range));
  for (const auto& [name, value] : request.params) FUZZ_CHECK(!hasNul(name) && !hasNul(value));
  ServiceReply reply;
  reply.body = request.path;
  return reply;
}

HttpFront& front() {
  static const std::unique_ptr<HttpFront> started = [] {
    HttpFront::Settings settings;
    settings.threads = 1;
    settings.idle_seconds = 1;
    settings.head_deadline = std::chrono::seconds(1);
    auto made = HttpFront::start(settings, answer, nullptr);
    FUZZ_CHECK(made.ok());
    return std::move(made.value());
  }();
  return *started;
}

// Sends the input and its end, then reads the reply.
void exchange(int port, const uint8_t* data, size_t size) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Closed with a reset, so that a long run leaves no local ports waiting out TIME_WAIT.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return;  // the loopback ran out of something for a moment: no input was tried
  }
  for (size_t sent = 0; sent < size;) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the front end has refused and closed
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // A head left incomplete is closed by the front end only at its idle time: what matters here
  // is what reaches the handler, so the exchange ends at the first quiet moment.
  char buffer[16384];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 200) != 1 || ::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  exchange(front().port(), data, size);
  return 0;
}
