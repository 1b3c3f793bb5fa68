/*
 * Splits one raw header line into a name and a trimmed value in a map.
 */
#include "net/header_line.h"

namespace tavrin {

void applyHeaderLine(std::string_view line, std::map<std::string, std::string>& headers) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view value = line.substr(colon + 1);
  const auto first = value.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    value = {};
  } else {
    // For " gzip\r\n", first is 1 and the last kept index is 4, so the stored value is "gzip".
    value = value.substr(first, value.find_last_not_of(" \t\r\n") - first + 1);
  }
  headers[std::string(line.substr(0, colon))] = std::string(value);
}

}  // namespace tavrin
