#include "platform/file_names.h"

namespace tavrin::platform {

std::string fileNameKey(std::string_view utf8Name) { return std::string(utf8Name); }

std::string refusedFileName(std::string_view) { return {}; }

}  // namespace tavrin::platform
