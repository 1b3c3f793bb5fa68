#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tavrin {

// The transfer rate shown to the user: a sample at most every quarter second, smoothed so
// that one slow or fast moment does not make the figure jump. Not thread-safe: one owner.
class RateMeter {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts over from `bytes` at `now` (a new transfer, or a resumed one), keeping no rate.
  void restart(int64_t bytes, Clock::time_point now = Clock::now());

  // The smoothed rate in bytes per second when a new sample was taken (a quarter second or
  // more after the last one), nothing otherwise.
  [[nodiscard]] std::optional<int64_t> sample(int64_t bytes, Clock::time_point now = Clock::now());

  int64_t rate() const { return rate_; }

 private:
  Clock::time_point last_at_ = Clock::now();
  int64_t last_bytes_ = 0;
  int64_t rate_ = 0;
};

}  // namespace tavrin
