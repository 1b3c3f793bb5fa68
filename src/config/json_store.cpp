#include "config/json_store.h"

#include <system_error>

#include "platform/atomic_file.h"
#include "platform/utf8_path.h"

namespace tavrin {

StoredFileOpen openStoredFile(const std::filesystem::path& path, std::ifstream& stream) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return StoredFileOpen::Missing;
  if (ec) return StoredFileOpen::Unopenable;
  // Opening a folder succeeds on Linux and would surface later as an empty document.
  if (status.type() == std::filesystem::file_type::directory) return StoredFileOpen::Unopenable;
  stream.open(path, std::ios::in | std::ios::binary);
  return stream.is_open() ? StoredFileOpen::Opened : StoredFileOpen::Unopenable;
}

nlohmann::json parseStoredJson(std::istream& stream) {
  nlohmann::json document;
  stream >> document;  // the stream form stops after the first value and rejects comments
  return document;
}

std::string storedString(const nlohmann::json& document, const char* key, const std::string& fallback) {
  return document.value(key, fallback);
}

platform::FileWriteResult storeTextAtomically(const std::filesystem::path& path, const std::string& text) {
  return platform::replaceFileAtomically(platform::utf8Of(path), text);
}

}  // namespace tavrin
