#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "update/protocol/offer_text.h"
#include "update/update_manager.h"
#include "update/protocol/version_order.h"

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
  // The service's online key (base64); empty: offers need no statement of the service.
  std::string timestamp_key_base64;
  // The newest issue time of a valid statement seen for this application and channel.
  std::optional<int64_t> newest_statement_issued{};
};

struct [[nodiscard]] OfferVerdict {
  UpdateError error = UpdateError::None;  // None: the offer may be installed
  std::string reason;                     // for the log
  bool key_refused = false;               // the configured key, not the offer, is at fault
  bool not_current = false;               // the service's statement does not vouch for the offer
  // The issue time of the statement that vouched for the offer, to be remembered as the newest.
  std::optional<int64_t> statement_issued{};
  explicit operator bool() const { return error == UpdateError::None; }
};

// With a publisher key: the key must be usable (config/publisher_key.h), the offer must state
// its build's SHA-256 (64 hex digits: a signature over no digest vouches for no bytes), carry a
// valid, unexpired signature over its fields (and the app, platform and channel asked for), and
// must not be older than the installed version of the same channel (a replayed old reply).
// Without a key, every offer passes.
// With a timestamp key as well: the reply must carry a statement of the service, validly signed
// by that key for the app and platform asked for, unexpired, not issued before the newest one
// seen for the channel, that names the offer (version, SHA-256 and manifest digest) as the
// channel's current release. Publisher signatures last long and survive a withdrawal; the
// statement is what keeps an old offer from being replayed.
OfferVerdict judgeOffer(const UpdateInfo& offer, const OfferContext& context);

// The issue time of the reply's statement when it is validly signed by the context's timestamp
// key and unexpired, whatever the reply offers: what a launcher has seen of the service, even on
// replies that offer nothing. nullopt without a key or such a statement.
std::optional<int64_t> vouchedStatementIssued(const UpdateInfo& reply, const OfferContext& context);

}  // namespace tavrin
