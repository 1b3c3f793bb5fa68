#include "platform/signature_check.h"

namespace tavrin::platform {

// Windows' own cryptography (CNG) has no Ed25519. Until a verifier is carried for Windows, a
// configured publisher key refuses every update there rather than trusting an unchecked one.
bool verifyEd25519(std::string_view, std::string_view, std::string_view) { return false; }

}  // namespace tavrin::platform
