#pragma once

#include <cstddef>
#include <string>

namespace tavrin::platform {

// Bytes as lower-case hex, two digits each: the form in which offers, manifests and links
// state digests and tokens.
inline std::string hexText(const unsigned char* bytes, std::size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return text;
}

}  // namespace tavrin::platform
