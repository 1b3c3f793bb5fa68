#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tavrin {

// Progress of a long operation: percent (0-100), a status text and a speed in bytes per second
// (0 outside downloads). May be empty.
using ProgressHandler = std::function<void(int32_t percent, const std::string& status, int64_t bytesPerSecond)>;

// Progress of one transfer in bytes: what arrived so far, the stated total (0 when unknown) and
// a smoothed rate. The caller decides what that means on its own scale.
using TransferProgress = std::function<void(int64_t receivedBytes, int64_t totalBytes, int64_t bytesPerSecond)>;

}  // namespace tavrin
