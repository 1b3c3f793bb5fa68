#pragma once

#include <string>

namespace tavrin {

// Why a configured update_public_key (or update_timestamp_key) cannot be used. Every one of them refuses all updates: a
// key that is set but unusable never counts as "no key".
enum class PublisherKeyFault {
  None,
  NotBase64,
  WrongSize,
  NotOnCurve,
  NotCanonical,
  SmallOrder,  // forged offers could verify against it
};

struct PublisherKey {
  PublisherKeyFault fault = PublisherKeyFault::None;
  std::string bytes;    // the 32 raw bytes, when usable
  std::string refusal;  // for the user and the log, when not usable
  bool usable() const { return fault == PublisherKeyFault::None; }
};

// Reads a non-empty Ed25519 public key setting (base64 of 32 bytes), update_public_key unless
// `setting` names another, and judges the point it names.
[[nodiscard]] PublisherKey readPublisherKey(const std::string& base64, const char* setting = "update_public_key");

}  // namespace tavrin
