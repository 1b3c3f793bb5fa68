#include "platform/url_opener.h"

#include "platform/process_spawn.h"

namespace tavrin::platform {

bool openWithDefaultHandler(const std::string& url) {
  // xdg-open picks the desktop's handler; the address travels as one argument, never through
  // a shell, so nothing in it can be read as a command.
  return spawnDetached({"xdg-open", {"xdg-open", url}, std::nullopt, {}}).ok();
}

}  // namespace tavrin::platform
