#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tavrin::service {

// How often one client (an address; an IPv6 network of 64 bits, which one machine usually
// holds whole) may have an admin password judged. A token bucket allows a few checks a second
// for launchers that share an address; each failure after the first few doubles a pause before
// the next check, and a success ends the pause. Guessing then gets a handful of verdicts a
// minute instead of thousands a second. Shared by the front end's threads.
class PasswordAttempts {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    double burst = 5;             // checks at once
    double per_second = 1;        // checks added back each second
    int free_failures = 3;        // failures before pauses start
    std::chrono::seconds first_pause{1};
    std::chrono::seconds longest_pause{300};
    std::chrono::seconds forget_after{900};  // a client silent this long starts afresh
    std::size_t clients = 100'000;  // remembered at most
  };

  PasswordAttempts() : PasswordAttempts(Limits{}) {}
  explicit PasswordAttempts(Limits limits) : limits_(limits) {}

  // Nullopt when `client` may have a password checked now (which takes one of its checks);
  // otherwise how long it is to wait, in whole seconds, at least one.
  [[nodiscard]] std::optional<int64_t> admit(const std::string& client, Clock::time_point now);
  // The verdict on the password `client` gave after it was admitted.
  void judged(const std::string& client, bool accepted, Clock::time_point now);

 private:
  struct Client {
    double tokens = 0;
    Clock::time_point refilled;
    int failures = 0;
    Clock::time_point paused_until;
    Clock::time_point last_seen;
  };

  Client& clientOf(const std::string& client, Clock::time_point now);
  void makeRoom(Clock::time_point now);
  std::chrono::seconds pauseAfter(int failures) const;

  Limits limits_;
  std::mutex lock_;
  std::unordered_map<std::string, Client> clients_;
};

}  // namespace tavrin::service
