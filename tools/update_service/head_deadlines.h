#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace tavrin::service {

// The connections that owe the service a request head, oldest first. A client that sends its
// head a byte at a time, or not at all, holds a connection (and its memory) for nothing: each
// such connection has a deadline for its whole head, and only `budget` of them may wait at
// once. A newcomer past the budget pushes out the one that has waited longest (rather than
// waiting behind it), so dribbling clients cannot keep a prompt one out.
class HeadDeadlines {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = uint64_t;

  HeadDeadlines(std::chrono::milliseconds limit, std::size_t budget);

  // `id` starts waiting for a head (a new connection, or a kept-alive one after its reply).
  // Returns the connection that must go to keep within the budget, if any; it is forgotten.
  [[nodiscard]] std::optional<Id> waiting(Id id, Clock::time_point now);
  // `id` no longer waits: its head is complete or the connection closed.
  void done(Id id);
  // The connections past their deadline at `now`, forgotten.
  [[nodiscard]] std::vector<Id> expired(Clock::time_point now);

  std::size_t size() const { return since_.size(); }

 private:
  std::chrono::milliseconds limit_;
  std::size_t budget_;
  std::map<Id, Clock::time_point> since_;
  std::set<std::pair<Clock::time_point, Id>> oldest_;
};

}  // namespace tavrin::service
