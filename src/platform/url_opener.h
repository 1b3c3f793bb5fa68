#pragma once

#include <string>

namespace tavrin::platform {

// Hands `url` to the desktop's default handler without any shell. False when no handler could
// be started; what the handler does afterwards is not awaited.
bool openWithDefaultHandler(const std::string& url);

}  // namespace tavrin::platform
