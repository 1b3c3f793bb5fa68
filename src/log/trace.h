#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin {

// Where the logger's console lines go: standard output in the launcher (nullptr); the headless
// companion sends them to standard error so that its standard output carries only replies and
// scripts.
void setTraceStream(std::FILE* stream);

// A path as the trace shows it: in double quotes, with backslashes and quotes escaped.
std::string quoted(const std::filesystem::path& path);

}  // namespace tavrin
