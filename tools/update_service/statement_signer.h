#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "offer_signer.h"
#include "update/protocol/offer_text.h"

namespace tavrin::service {

// The service's online key and how long its statements last: it states, signed, which release
// each channel of an application and platform offers now. A launcher that knows the key takes an
// offer only when a fresh statement names it, so an old offer replayed after a newer release (or
// after a withdrawal) is refused once the statements that named it have expired.
class StatementSigner {
 public:
  // Throws std::runtime_error when the key file cannot be used.
  StatementSigner(const std::string& pemFile, int64_t lifetimeSeconds);

  // The statement as the check reply carries it, a JSON object:
  // {"channels": {C: {"manifest_sha256", "sha256", "version"}}, "expires", "issued", "signature"}
  // (manifest_sha256 only for a release that has one). Empty when it could not be signed.
  std::string make(const std::string& appId, const std::string& platform, std::vector<StatedRelease> releases,
                   int64_t now) const;

 private:
  OfferSigner key_;
  int64_t lifetime_seconds_;
};

}  // namespace tavrin::service
