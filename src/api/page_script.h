#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tavrin {

// The native side speaks to the page only by calling the page's functions. Every argument goes
// as JSON, so that any text (quotes, line breaks, "</script>") reaches the page as it was.

// The arguments of such a call as script text: 42, "text", {"success":true}.
std::string scriptArguments(std::initializer_list<nlohmann::json> arguments);

// A call of the page's function `function`, which a page without it ignores.
std::string pageCallScript(std::string_view function, std::initializer_list<nlohmann::json> arguments = {});

}  // namespace tavrin
