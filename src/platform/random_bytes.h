#pragma once

#include <cstddef>

namespace tavrin::platform {

// Fills `length` bytes at `out` from the system's cryptographic random source (through
// libsodium). False, with `out` unspecified, when the source cannot be used.
[[nodiscard]] bool randomBytes(void* out, std::size_t length);

}  // namespace tavrin::platform
