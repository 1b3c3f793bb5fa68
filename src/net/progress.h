#pragma once

#include <cstdint>
#include <functional>

namespace tavrin {

// Progress of one transfer in bytes: what arrived so far, the stated total (0 when unknown) and
// a smoothed rate. The caller decides what that means on its own scale.
using TransferProgress = std::function<void(int64_t receivedBytes, int64_t totalBytes, int64_t bytesPerSecond)>;

}  // namespace tavrin
