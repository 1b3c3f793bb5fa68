// The limit on admin-password checks per client, on its own clock: how many checks a client
// gets at once and over time, how pauses grow after failures and end with a success.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "password_attempts.h"

namespace tavrin {
namespace {

using service::PasswordAttempts;
using namespace std::chrono_literals;

// One check in a scripted sequence: `after` this long since the previous step, `client` asks;
// it is admitted (and then judged `accepted`) or told to wait `wait` seconds.
struct Step {
  std::chrono::milliseconds after;
  std::string client;
  std::optional<int64_t> wait;  // nullopt: admitted
  bool accepted = false;
};

void play(const std::vector<Step>& steps) {
  PasswordAttempts attempts;  // five at once, one more a second, pauses after three failures
  auto now = PasswordAttempts::Clock::time_point{} + 1h;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    now += steps[i].after;
    const std::optional<int64_t> wait = attempts.admit(steps[i].client, now);
    EXPECT_EQ(wait, steps[i].wait);
    if (!wait) attempts.judged(steps[i].client, steps[i].accepted, now);
  }
}

TEST(PasswordAttempts, FailuresPauseTheirClientLongerEachTime) {
  play({{0ms, "a", std::nullopt}, {0ms, "a", std::nullopt}, {0ms, "a", std::nullopt},  // free failures
        {0ms, "a", std::nullopt},                                                       // the fourth: 1 s pause
        {0ms, "a", 1},
        {0ms, "b", std::nullopt, true},  // another client is not held up
        {1s, "a", std::nullopt},         // fifth failure: 2 s
        {1s, "a", 1},
        {1s, "a", std::nullopt},  // sixth: 4 s
        {3s, "a", 1},
        {1s, "a", std::nullopt, true},  // the right password ends the pauses
        {0ms, "a", std::nullopt}});
}

TEST(PasswordAttempts, SuccessesAreLimitedToTheBucket) {
  std::vector<Step> steps;
  for (int i = 0; i < 5; ++i) steps.push_back({0ms, "a", std::nullopt, true});
  steps.push_back({0ms, "a", 1});
  steps.push_back({500ms, "a", 1});
  steps.push_back({500ms, "a", std::nullopt, true});  // one back after a second
  steps.push_back({0ms, "a", 1});
  steps.push_back({10s, "a", std::nullopt, true});  // refilled, up to five
  for (int i = 0; i < 4; ++i) steps.push_back({0ms, "a", std::nullopt, true});
  steps.push_back({0ms, "a", 1});
  play(steps);
}

TEST(PasswordAttempts, PausesAreCappedAndForgottenAfterSilence) {
  std::vector<Step> steps;
  for (int i = 0; i < 4; ++i) steps.push_back({400s, "a", std::nullopt});
  // After many failures the pause stops growing at five minutes.
  for (int i = 0; i < 12; ++i) steps.push_back({300s, "a", std::nullopt});
  steps.push_back({0ms, "a", 300});
  steps.push_back({900s, "a", std::nullopt});  // silent for fifteen minutes: a fresh start
  steps.push_back({0ms, "a", std::nullopt});
  play(steps);
}

}  // namespace
}  // namespace tavrin
