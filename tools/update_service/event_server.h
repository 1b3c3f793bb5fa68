#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/outcome.h"
#include "service_exchange.h"

namespace tavrin::service {

// The service's plain HTTP/1.1 front end: a few event loops (one per core), each watching its
// own connections with epoll. A check is a small question from many clients at once, most on
// connections they keep open between questions; a thread per connection spends its time being
// woken and put to sleep, while a loop answers every connection that has something to say in
// one pass. Questions are GET and HEAD only (a request with a body is refused); replies go out
// without waiting for the client's acknowledgements (TCP_NODELAY), files straight from the page
// cache (sendfile). A connection that stays silent for `idle_seconds` is closed.
class EventServer {
 public:
  using Handler = std::function<ServiceReply(const ServiceRequest&)>;
  // Told of every answered request before its reply leaves, e.g. for an access log.
  using Observer = std::function<void(const ServiceRequest&, int status)>;

  struct Settings {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port
    int loops = 0;  // 0: one per core
    int64_t max_connections = 4096;  // more wait in the listen queue
    int idle_seconds = 5;
  };

  enum class StartError { CannotListen };
  [[nodiscard]] static Outcome<std::unique_ptr<EventServer>, StartError> start(const Settings& settings, Handler handler,
                                                                               Observer observer);
  ~EventServer();

  int port() const { return port_; }
  // Serves until stop() is called (from any thread, a signal-handling one included).
  void run();
  void stop();

 private:
  class Loop;
  EventServer(int port, const Settings& settings, Handler handler, Observer observer);

  int port_;
  Settings settings_;
  Handler handler_;
  Observer observer_;
  std::atomic<int64_t> open_connections_{0};
  std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace tavrin::service
