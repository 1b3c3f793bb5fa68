#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tavrin {

// The header rule applied to one raw header line as the server sent it: only "Name: value"
// lines count, the name is kept exactly as received, the value loses surrounding " \t\r\n",
// and a later field of the same name replaces an earlier one. Lines without a colon (the
// status line, the blank line ending the block) are ignored.
void applyHeaderLine(std::string_view line, std::map<std::string, std::string>& headers);

}  // namespace tavrin
