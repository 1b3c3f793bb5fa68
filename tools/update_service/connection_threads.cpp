#include "connection_threads.h"

namespace tavrin::service {

namespace {
// Enough for the HTTP library's parsing and the handlers (their buffers are on the heap).
constexpr std::size_t kStackBytes = 1024 * 1024;
}  // namespace

ConnectionThreads::ConnectionThreads(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}

ConnectionThreads::~ConnectionThreads() { shutdown(); }

void ConnectionThreads::enqueue(std::function<void()> task) {
  std::lock_guard guard(lock_);
  if (stopping_) return;
  tasks_.push_back(std::move(task));
  if (idle_ >= tasks_.size() || threads_.size() >= limit_) {
    ready_.notify_one();
    return;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kStackBytes);
  pthread_t thread;
  // Without a new thread the task still runs, later, on one that frees up.
  if (pthread_create(&thread, &attributes, &ConnectionThreads::run, this) == 0) threads_.push_back(thread);
  pthread_attr_destroy(&attributes);
  ready_.notify_one();
}

void ConnectionThreads::shutdown() {
  std::vector<pthread_t> threads;
  {
    std::lock_guard guard(lock_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    threads.swap(threads_);
  }
  ready_.notify_all();
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
}

void* ConnectionThreads::run(void* self) {
  static_cast<ConnectionThreads*>(self)->work();
  return nullptr;
}

// Tasks left when the server stops are still run: each owns an accepted socket that it closes.
void ConnectionThreads::work() {
  std::unique_lock guard(lock_);
  for (;;) {
    ++idle_;
    ready_.wait(guard, [this] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (tasks_.empty()) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    guard.unlock();
    task();
    guard.lock();
  }
}

}  // namespace tavrin::service
