#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "update/offer_text.h"
#include "update/update_manager.h"
#include "update/version_order.h"

namespace tavrin {

// Seconds since the epoch of a UTC time written "YYYY-MM-DDTHH:MM:SSZ"; nullopt otherwise.
std::optional<int64_t> parseUtcTime(const std::string& text);

// What the launcher knows when it judges an offer.
struct OfferContext {
  std::string public_key_base64;  // empty: updates are not signed, and nothing is checked
  std::string app_id;             // what the launcher asked for
  std::string platform;
  std::string channel;
  int64_t now = 0;                               // seconds since the epoch
  std::optional<std::string> installed_version;  // the record's, when there is one
  std::string installed_channel;
};

struct [[nodiscard]] OfferVerdict {
  UpdateError error = UpdateError::None;  // None: the offer may be installed
  std::string reason;                     // for the log
  bool key_refused = false;               // the configured key, not the offer, is at fault
  explicit operator bool() const { return error == UpdateError::None; }
};

// With a publisher key: the key must be usable (config/publisher_key.h), the offer must state
// its build's SHA-256 (64 hex digits: a signature over no digest vouches for no bytes), carry a
// valid, unexpired signature over its fields (and the app, platform and channel asked for), and
// must not be older than the installed version of the same channel (a replayed old reply).
// Without a key, every offer passes.
OfferVerdict judgeOffer(const UpdateInfo& offer, const OfferContext& context);

}  // namespace tavrin
