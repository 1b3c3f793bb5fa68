/*
 * Probes on a thread started by the constructor and calls changed_ only on a new result or after
 * recheck(). recheck() and the destructor set their flag under lock_ and then wake the thread.
 */
#include "api/application_watch.h"

namespace tavrin {

ApplicationWatch::ApplicationWatch(Probe probe, Changed changed, std::chrono::milliseconds interval)
    : probe_(std::move(probe)), changed_(std::move(changed)), interval_(interval), thread_([this] { run(); }) {}

ApplicationWatch::~ApplicationWatch() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ApplicationWatch::recheck() {
  {
    std::lock_guard guard(lock_);
    recheck_ = true;
  }
  wake_.notify_all();
}

void ApplicationWatch::run() {
  std::optional<bool> told;
  bool forced = true;
  for (;;) {
    const bool running = probe_();
    if (forced || told != running) {
      changed_(running);
      told = running;
    }
    std::unique_lock wait(lock_);
    wake_.wait_for(wait, interval_, [this] { return stopping_ || recheck_; });
    if (stopping_) return;
    // A recheck forces the next report even when the state matches the last one told.
    forced = recheck_;
    recheck_ = false;
  }
}

}  // namespace tavrin
