#pragma once

#include <string_view>

namespace tavrin::platform {

// True when `signature` (64 raw bytes) is a valid Ed25519 signature of `message` by the holder
// of `publicKey` (32 raw bytes). Anything malformed is simply not valid.
bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace tavrin::platform
