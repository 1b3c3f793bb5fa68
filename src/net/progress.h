#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tavrin {

// Progress of a long operation: percent (0-100), a status text and a speed in bytes per second
// (0 outside downloads). May be empty.
using ProgressHandler = std::function<void(int32_t percent, const std::string& status, int64_t bytesPerSecond)>;

}  // namespace tavrin
