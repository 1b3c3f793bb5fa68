#pragma once

#include <cstdint>

namespace tavrin::platform {

// Finds the first visible (shown or minimised) top-level window of process `pid`, asks for it
// to come to the front and restores it when minimised. False when there is no display or no
// such window; true once the request was made, whatever the window manager does with it.
bool bringProcessWindowToFront(uint32_t pid);

}  // namespace tavrin::platform
