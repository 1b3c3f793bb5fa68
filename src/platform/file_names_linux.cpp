#include "platform/file_names.h"

namespace tavrin::platform {

std::string fileNameKey(std::string_view utf8Name) { return std::string(utf8Name); }

std::optional<std::string> refusedFileName(std::string_view) { return std::nullopt; }

}  // namespace tavrin::platform
