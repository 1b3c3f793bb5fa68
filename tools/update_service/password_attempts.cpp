/*
 * Keeps per-client state in one map guarded by one mutex. admit refills a client's token bucket
 * for the time since its last refill, then either spends a token or reports the wait. judged
 * counts failures and, past the free ones, sets a pause that doubles with each further failure; a
 * success clears it. Every lookup and creation goes through clientOf, which drops an entry silent
 * for forget_after and calls makeRoom when the map is full.
 */
#include "password_attempts.h"

#include <algorithm>
#include <cmath>

namespace tavrin::service {

namespace {

int64_t wholeSecondsUntil(PasswordAttempts::Clock::time_point then, PasswordAttempts::Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(then - now).count();
  // Rounded up and at least 1, so a wait of 0.2 s is reported as 1.
  return std::max<int64_t>(1, static_cast<int64_t>(std::ceil(seconds)));
}

}  // namespace

std::optional<int64_t> PasswordAttempts::admit(const std::string& client, Clock::time_point now) {
  std::lock_guard guard(lock_);
  Client& c = clientOf(client, now);
  c.last_seen = now;
  const double elapsed = std::chrono::duration<double>(now - c.refilled).count();
  c.tokens = std::min(limits_.burst, c.tokens + std::max(0.0, elapsed) * limits_.per_second);
  c.refilled = now;
  if (now < c.paused_until) return wholeSecondsUntil(c.paused_until, now);
  if (c.tokens < 1) {
    // With the default limits, 0.4 tokens left needs (1-0.4)/1 = 0.6 s, which is reported as 1.
    const auto refill = std::chrono::duration<double>((1 - c.tokens) / limits_.per_second);
    return wholeSecondsUntil(now + std::chrono::duration_cast<Clock::duration>(refill), now);
  }
  c.tokens -= 1;
  return std::nullopt;
}

void PasswordAttempts::judged(const std::string& client, bool accepted, Clock::time_point now) {
  std::lock_guard guard(lock_);
  Client& c = clientOf(client, now);
  c.last_seen = now;
  if (accepted) {
    c.failures = 0;
    c.paused_until = now;
    return;
  }
  ++c.failures;
  if (c.failures > limits_.free_failures) c.paused_until = now + pauseAfter(c.failures - limits_.free_failures);
}

std::chrono::seconds PasswordAttempts::pauseAfter(int failures) const {
  // The cap of 20 keeps the shift from overflowing. With the defaults, the 4th failure pauses 1 s,
  // the 5th 2 s, and the 13th 512 s, clamped to 300.
  const int doublings = std::min(failures - 1, 20);
  return std::min(limits_.longest_pause, limits_.first_pause * (int64_t{1} << doublings));
}

PasswordAttempts::Client& PasswordAttempts::clientOf(const std::string& client, Clock::time_point now) {
  auto it = clients_.find(client);
  if (it != clients_.end() && now - it->second.last_seen >= limits_.forget_after) {
    clients_.erase(it);
    it = clients_.end();
  }
  if (it != clients_.end()) return it->second;
  if (clients_.size() >= limits_.clients) makeRoom(now);
  Client fresh;
  fresh.tokens = limits_.burst;
  fresh.refilled = now;
  fresh.paused_until = now;
  fresh.last_seen = now;
  return clients_.emplace(client, fresh).first->second;
}

// Forgets the clients that would start afresh anyway, and when none would, the one silent
// longest: many addresses cost a guesser its pauses, never the service its memory.
void PasswordAttempts::makeRoom(Clock::time_point now) {
  std::erase_if(clients_, [&](const auto& entry) { return now - entry.second.last_seen >= limits_.forget_after; });
  if (clients_.size() < limits_.clients) return;
  const auto quietest = std::min_element(clients_.begin(), clients_.end(), [](const auto& a, const auto& b) {
    return a.second.last_seen < b.second.last_seen;
  });
  clients_.erase(quietest);
}

}  // namespace tavrin::service
