#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace tavrin::platform {

// Walks the live user-space processes in ascending id order (zombies and kernel threads are
// skipped) and answers the id of the first one whose image name satisfies `matches`; 0 when
// none does or the process list cannot be read. The image name is the executable's file name.
uint32_t firstProcessWithImage(const std::function<bool(std::string_view imageName)>& matches);

}  // namespace tavrin::platform
