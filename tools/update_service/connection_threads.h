#pragma once

#include <httplib.h>
#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace tavrin::service {

// The HTTP server's workers: one thread per open connection, started when none is idle. The
// server keeps a connection on its thread for as long as the client keeps it alive, so a fixed
// pool is pinned by idle kept-alive connections and every further client waits behind them;
// here a new connection only waits once `limit` are open. Threads have small stacks and stay
// for the next connection once theirs closes, so memory follows the busiest moment and then
// stays flat.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::size_t limit);
  ~ConnectionThreads() override;

  void enqueue(std::function<void()> task) override;
  void shutdown() override;

 private:
  static void* run(void* self);
  void work();

  const std::size_t limit_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::vector<pthread_t> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tavrin::service
