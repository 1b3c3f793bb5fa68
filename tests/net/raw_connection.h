#pragma once

// A raw TCP connection to a server on the loopback: bytes out, bytes in, nothing interpreted.
// For the tests of the update service's front end on the wire (Linux only).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace tavrin::testing {

class RawConnection {
 public:
  // `baseUrl` is "http(s)://127.0.0.1:PORT"; the connection comes from `from` (any loopback
  // address: each is another client to the server).
  explicit RawConnection(const std::string& baseUrl, const std::string& from = "127.0.0.1") {
    const int port = std::stoi(baseUrl.substr(baseUrl.rfind(':') + 1));
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot connect to " + baseUrl + " from " + from);
    }
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Shuts the sending side, as a client that has said all it will say.
  void finishSending() const { ::shutdown(fd_, SHUT_WR); }

  // False when the peer no longer takes bytes.
  bool send(const std::string& bytes) const {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Everything received until `done` holds for it, the peer closes, or `patience` passes.
  std::string receiveUntil(const std::function<bool(const std::string&)>& done,
                           std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done(received_) && !closed_ && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char buffer[65536];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) closed_ = true;
      else received_.append(buffer, static_cast<std::size_t>(got));
    }
    return received_;
  }

  // Everything received until the peer closes (or `patience` passes).
  std::string receiveAll(std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    return receiveUntil([](const std::string&) { return false; }, patience);
  }

  // True when the peer closes the connection within `patience`.
  bool closedByPeer(std::chrono::milliseconds patience = std::chrono::seconds(2)) {
    receiveAll(patience);
    return closed_;
  }

  const std::string& received() const { return received_; }
  void forget() { received_.clear(); }

 private:
  int fd_ = -1;
  std::string received_;
  bool closed_ = false;
};

}  // namespace tavrin::testing
