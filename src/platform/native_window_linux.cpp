#include "platform/native_window.h"
namespace tavrin::platform {
void makeBorderless(void*) {}
void minimizeWindow(void*) {}
std::optional<WindowRect> windowRect(void*) { return std::nullopt; }
bool moveWindow(void*, int, int) { return false; }
void beginSystemMove(void*) {}
}  // namespace tavrin::platform
