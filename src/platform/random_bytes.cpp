#include "platform/random_bytes.h"

#include <sodium.h>

namespace tavrin::platform {

bool randomBytes(void* out, std::size_t length) {
  // sodium_init() is safe to call again and from several threads; it fails only when the
  // system offers no random source at all.
  if (sodium_init() < 0) return false;
  randombytes_buf(out, length);
  return true;
}

}  // namespace tavrin::platform
