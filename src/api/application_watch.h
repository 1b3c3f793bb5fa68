#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace tavrin {

// Watches whether the managed application runs, and says so only when that changes: the page
// learns of it without asking, so an idle window wakes neither its web process nor the bridge.
// The probe runs on the watch's own thread, at once and then every `interval` or on recheck();
// `changed` is called there too. Stopped and joined by the destructor.
class ApplicationWatch {
 public:
  using Probe = std::function<bool()>;
  using Changed = std::function<void(bool running)>;

  ApplicationWatch(Probe probe, Changed changed, std::chrono::milliseconds interval);
  ~ApplicationWatch();
  ApplicationWatch(const ApplicationWatch&) = delete;
  ApplicationWatch& operator=(const ApplicationWatch&) = delete;

  // Probes again now (after a launch, an install or a switch of application), and tells the
  // state even when it did not change, since the application it describes may have.
  void recheck();

 private:
  void run();

  Probe probe_;
  Changed changed_;
  std::chrono::milliseconds interval_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool recheck_ = false;
  std::thread thread_;
};

}  // namespace tavrin
