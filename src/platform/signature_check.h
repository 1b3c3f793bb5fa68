#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::platform {

// Standard base64 with its padding, nothing else (no white space, no URL alphabet, no stray
// bits after the last byte) to bytes; nullopt for anything else, the empty text included.
[[nodiscard]] std::optional<std::string> decodeBase64(std::string_view text);

// What makes 32 bytes unusable as an Ed25519 public key. A key that is not the canonical
// encoding of a point of the prime-order group could let forged signatures verify (with the
// neutral point as key, any R = [S]B passes a cofactorless check for every message).
enum class Ed25519KeyFault {
  None,
  WrongSize,     // not 32 bytes
  NotOnCurve,    // no point of the curve has this y
  NotCanonical,  // y written as y + p, or x = 0 with the sign bit set
  SmallOrder,    // a point of small order, or one with a small-order component
};
[[nodiscard]] Ed25519KeyFault ed25519KeyFault(std::string_view publicKey);

// True when `signature` (64 raw bytes) is a valid Ed25519 signature of `message` by the holder
// of `publicKey` (32 raw bytes). Anything malformed is simply not valid; so are keys and R
// values of small order and non-canonical encodings of S and of the key.
[[nodiscard]] bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace tavrin::platform
