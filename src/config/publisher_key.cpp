/*
 * Turns a configured base64 Ed25519 public key into its raw bytes or a refusal. It decodes the
 * text first, then lets the platform judge the point. Each failure maps to its PublisherKeyFault
 * and a message that names the setting.
 */
#include "config/publisher_key.h"

#include <utility>

#include "platform/signature_check.h"

namespace tavrin {
namespace {

PublisherKey refused(const char* setting, PublisherKeyFault fault, const std::string& why) {
  // For example, setting "update_public_key" with 31 decoded bytes gives "the configured
  // update_public_key holds 31 bytes, not the 32 of an Ed25519 public key; every update is refused
  // until it is replaced". The bytes stay empty, so usable() is false.
  return {fault, {}, std::string("the configured ") + setting + " " + why + "; every update is refused until it is replaced"};
}

}  // namespace

PublisherKey readPublisherKey(const std::string& base64, const char* setting) {
  auto bytes = platform::decodeBase64(base64);
  if (!bytes) return refused(setting, PublisherKeyFault::NotBase64, "is not base64 (standard alphabet, with padding)");
  switch (platform::ed25519KeyFault(*bytes)) {
    // The decoded bytes reach the result only when the point check finds no fault.
    case platform::Ed25519KeyFault::None: return {PublisherKeyFault::None, std::move(*bytes), {}};
    case platform::Ed25519KeyFault::WrongSize:
      return refused(setting, PublisherKeyFault::WrongSize,
                     "holds " + std::to_string(bytes->size()) + " bytes, not the 32 of an Ed25519 public key");
    case platform::Ed25519KeyFault::NotOnCurve:
      return refused(setting, PublisherKeyFault::NotOnCurve, "is not a point of the Ed25519 curve");
    case platform::Ed25519KeyFault::NotCanonical:
      return refused(setting, PublisherKeyFault::NotCanonical, "is not the canonical encoding of an Ed25519 point");
    case platform::Ed25519KeyFault::SmallOrder:
      return refused(setting, PublisherKeyFault::SmallOrder,
                     "is a weak Ed25519 key (a point of small order) that forged updates could verify against");
  }
  // Reached only for a platform fault value outside the cases above; it is still a refusal,
  // reported as NotOnCurve.
  return refused(setting, PublisherKeyFault::NotOnCurve, "is not an Ed25519 public key");
}

}  // namespace tavrin
