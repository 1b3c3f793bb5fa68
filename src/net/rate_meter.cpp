#include "net/rate_meter.h"

namespace tavrin {
namespace {
constexpr auto kSampleInterval = std::chrono::milliseconds(250);
// The weight of the newest sample: about the last second and a half carries the figure.
constexpr double kNewWeight = 0.25;
}  // namespace

void RateMeter::restart(int64_t bytes, Clock::time_point now) {
  last_at_ = now;
  last_bytes_ = bytes;
  rate_ = 0;
}

std::optional<int64_t> RateMeter::sample(int64_t bytes, Clock::time_point now) {
  const auto elapsed = now - last_at_;
  if (elapsed < kSampleInterval) return std::nullopt;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const auto current = static_cast<int64_t>(static_cast<double>(bytes - last_bytes_) / seconds);
  rate_ = rate_ == 0 ? current : static_cast<int64_t>((1 - kNewWeight) * static_cast<double>(rate_) + kNewWeight * static_cast<double>(current));
  last_at_ = now;
  last_bytes_ = bytes;
  return rate_;
}

}  // namespace tavrin
