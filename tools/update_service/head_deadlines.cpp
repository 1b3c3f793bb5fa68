/*
 * Keeps each waiting connection in two matching indexes: since_ finds an id's start time, and
 * oldest_ orders (time, id) pairs so the longest waiter comes first. waiting() evicts from that
 * front when full, and expired() drains it.
 */
#include "head_deadlines.h"

#include <algorithm>

namespace tavrin::service {

HeadDeadlines::HeadDeadlines(std::chrono::milliseconds limit, std::size_t budget)
    : limit_(limit), budget_(std::max<std::size_t>(1, budget)) {}

std::optional<HeadDeadlines::Id> HeadDeadlines::waiting(Id id, Clock::time_point now) {
  // Clearing an earlier entry first keeps a re-registered id from holding two places against the
  // budget.
  done(id);
  std::optional<Id> pushedOut;
  // The budget is at least 1, so oldest_ is never empty here.
  if (since_.size() >= budget_) {
    pushedOut = oldest_.begin()->second;
    done(*pushedOut);
  }
  since_.emplace(id, now);
  oldest_.emplace(now, id);
  return pushedOut;
}

void HeadDeadlines::done(Id id) {
  const auto it = since_.find(id);
  if (it == since_.end()) return;
  oldest_.erase({it->second, id});
  since_.erase(it);
}

std::vector<HeadDeadlines::Id> HeadDeadlines::expired(Clock::time_point now) {
  std::vector<Id> late;
  // Entries are sorted by start time, so the first one still in time ends the scan.
  while (!oldest_.empty() && now - oldest_.begin()->first >= limit_) {
    late.push_back(oldest_.begin()->second);
    done(late.back());
  }
  return late;
}

}  // namespace tavrin::service
