#pragma once

#include <string_view>

namespace tavrin {

// The console end of the logger: one line, ended by a newline and flushed, to the stream that
// setTraceStream chose. Only the logger writes here, so that every line passes its levels.
void writeConsoleLine(std::string_view line);

}  // namespace tavrin
