#pragma once

#include <string>

namespace tavrin {

// Reads the interface files embedded in the executable.
class ResourceLoader {
 public:
  // The bytes of resource `name`; throws std::runtime_error "Failed to find resource: <name>".
  static std::string readResource(const std::string& name);

  // Never throw: a failure logs its ERROR line and yields an empty string.
  static std::string loadHTML();
  static std::string loadCSS();
  static std::string loadJS();
};

}  // namespace tavrin
