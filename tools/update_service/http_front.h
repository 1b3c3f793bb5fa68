#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "head_deadlines.h"
#include "platform/outcome.h"
#include "service_exchange.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace tavrin::service {

// The service's HTTP/1.1 front end, plain or TLS, over IPv4 or IPv6: GNU libmicrohttpd parses
// requests, keeps connections alive and sends replies (files by sendfile on plain connections),
// a thread per core each watching its connections with epoll. It hands every question, decoded,
// to the handler, and guards the service against clients that only hold connections: a silent
// connection closes after `idle_seconds`, a request head must be complete within
// `head_deadline` of the connection starting to wait for it (else 408 and the connection
// closes), and when `waiting_budget` connections wait for a head, the one that has waited
// longest goes to make room for a newcomer.
class HttpFront {
 public:
  using Handler = std::function<ServiceReply(const ServiceRequest&)>;
  // Told of every answered request before its reply leaves, e.g. for an access log.
  using Observer = std::function<void(const ServiceRequest&, int status)>;

  struct Settings {
    std::string host = "127.0.0.1";  // an IPv4 or IPv6 address, or "localhost"
    int port = 0;                    // 0: any free port
    std::string cert_pem;            // with key_pem: serve HTTPS
    std::string key_pem;
    int threads = 0;  // 0: one per core
    // Each connection on a thread of its own, so that a reply paced by sleeping between its
    // blocks holds up no other connection: for the throttle test hook only.
    bool thread_per_connection = false;
    // Further ones wait in the listen queue; fewer when the process may not open this many
    // descriptors (each connection needs up to two).
    int64_t max_connections = 4096;
    int idle_seconds = 5;
    std::chrono::milliseconds head_deadline{10'000};
    int64_t waiting_budget = 0;  // 0: a quarter of the connections
    int64_t per_address = 0;     // connections one address may hold at once; 0: no cap
  };

  enum class StartError { CannotListen, CannotStart };
  [[nodiscard]] static Outcome<std::unique_ptr<HttpFront>, StartError> start(const Settings& settings, Handler handler,
                                                                             Observer observer);
  ~HttpFront();
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  int port() const { return port_; }
  // "http://HOST:PORT" or "https://[V6]:PORT".
  std::string url() const;
  // Serves until stop() is called (from any thread, a signal-handling one included).
  void run();
  void stop();

  struct Peer;

 private:
  HttpFront(const Settings& settings, int port, std::size_t waitingBudget, Handler handler, Observer observer);

  struct Callbacks;  // the library's entry points
  friend struct Callbacks;

  void connectionStarted(MHD_Connection* connection, void** socketContext);
  void connectionClosed(Peer* peer);
  void headArrived(Peer& peer);
  void waitForHead(Peer& peer);
  void waitForHeadLocked(Peer& peer);
  void dismiss(Peer& peer, bool late);
  void sweepLateHeads();

  Settings settings_;
  int port_;
  Handler handler_;
  Observer observer_;
  MHD_Daemon* daemon_ = nullptr;

  std::mutex lock_;  // the peers and their deadlines, shared by the library's threads
  std::unordered_map<uint64_t, Peer*> peers_;
  HeadDeadlines deadlines_;
  uint64_t next_peer_ = 1;

  std::condition_variable stopping_signal_;
  bool stopping_ = false;
  std::thread sweeper_;
};

}  // namespace tavrin::service
