#pragma once

#include <string_view>
#include <vector>

namespace tavrin {

struct EmbeddedResource {
  const char* name;
  std::string_view bytes;
};

// The interface files compiled into the executable (generated from ui/ at build time).
const std::vector<EmbeddedResource>& embeddedResources();

}  // namespace tavrin
