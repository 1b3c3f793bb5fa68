#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tavrin {

// The one form of every JSON file the launcher writes: keys in ascending byte order (the
// library's object is ordered), two-space indentation, a blank after each colon, non-ASCII as
// raw UTF-8, no newline after the closing brace. Throws the library's error on invalid UTF-8.
inline std::string toStoredJson(const nlohmann::json& document) {
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
}

}  // namespace tavrin
