#include "platform/file_io.h"

namespace tavrin::platform {

std::FILE* openAppendText(const std::filesystem::path& path) { return std::fopen(path.c_str(), "ae"); }

std::FILE* createExclusiveBinary(const std::filesystem::path& path) { return std::fopen(path.c_str(), "wbxe"); }

std::string toTextMode(std::string_view text) { return std::string(text); }

std::tm localTime(std::time_t t) {
  std::tm local{};
  ::localtime_r(&t, &local);
  return local;
}

}  // namespace tavrin::platform
