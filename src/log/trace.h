#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin {

// The diagnostic console trace: one line per call, ended by a newline and flushed. It goes to
// standard output in the launcher; the headless companion sends it to standard error so that
// its standard output carries only replies and scripts.
void trace(std::string_view line);
void setTraceStream(std::FILE* stream);

// A path as the trace shows it: in double quotes, with backslashes and quotes escaped.
std::string quoted(const std::filesystem::path& path);

}  // namespace tavrin
