#include "platform/sha256.h"

namespace tavrin::platform {

std::string Sha256::hex(const Digest& digest) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (uint8_t b : digest) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 0x0f]);
  }
  return text;
}

}  // namespace tavrin::platform
