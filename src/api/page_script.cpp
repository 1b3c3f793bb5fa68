#include "api/page_script.h"

namespace tavrin {

std::string scriptArguments(std::initializer_list<nlohmann::json> arguments) {
  std::string text;
  for (const auto& argument : arguments) {
    if (!text.empty()) text += ", ";
    // Text that is not UTF-8 is shown with replacement characters rather than dropped.
    text += argument.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return text;
}

std::string pageCallScript(std::string_view function, std::initializer_list<nlohmann::json> arguments) {
  const std::string name(function);
  return "if (typeof " + name + " === 'function') { " + name + "(" + scriptArguments(arguments) + "); }";
}

}  // namespace tavrin
