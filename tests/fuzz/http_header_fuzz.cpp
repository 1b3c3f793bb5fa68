// The header rule over a whole header block as a server might send it: the input is cut into
// lines the way libcurl hands them over (each with its line feed) and applied in order.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "net/header_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view block(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> headers;
  std::size_t lines = 0;
  for (std::size_t start = 0; start < block.size();) {
    std::size_t end = block.find('\n', start);
    end = end == std::string_view::npos ? block.size() : end + 1;
    const std::string_view line = block.substr(start, end - start);
    const bool hasColon = line.find(':') != std::string_view::npos;
    const std::size_t before = headers.size();
    tavrin::applyHeaderLine(line, headers);
    FUZZ_CHECK(hasColon || headers.size() == before);
    lines += hasColon ? 1 : 0;
    start = end;
  }
  FUZZ_CHECK(headers.size() <= lines);
  for (const auto& [name, value] : headers) {
    FUZZ_CHECK(name.find(':') == std::string::npos);
    FUZZ_CHECK(block.find(name) != std::string_view::npos);
    if (!value.empty()) {
      FUZZ_CHECK(std::string_view(" \t\r\n").find(value.front()) == std::string_view::npos);
      FUZZ_CHECK(std::string_view(" \t\r\n").find(value.back()) == std::string_view::npos);
    }
  }
  return 0;
}
