#include "platform/hex_text.h"
#include "platform/sha256.h"

namespace tavrin::platform {

std::string Sha256::hex(const Digest& digest) { return hexText(digest.data(), digest.size()); }

}  // namespace tavrin::platform
