/*
 * Looks up the interface files by name in the embedded resource table. The HTML, CSS and JS
 * loaders wrap that lookup so that a failure is logged as an error and turned into an empty
 * string, which page assembly treats as a missing part.
 */
#include "app/resource_loader.h"

#include <exception>
#include <stdexcept>

#include "app/embedded_resources.h"
#include "log/logger.h"

namespace tavrin {
namespace {

std::string loadLogged(const char* name, const char* kind) {
  try {
    return ResourceLoader::readResource(name);
  } catch (const std::exception& e) {
    Logger::instance().error(std::string("Failed to load ") + kind + " resource: " + e.what());
    return {};
  }
}

}  // namespace

std::string ResourceLoader::readResource(const std::string& name) {
  for (const auto& resource : embeddedResources()) {
    // The first entry with a matching name wins.
    if (name == resource.name) return std::string(resource.bytes);
  }
  throw std::runtime_error("Failed to find resource: " + name);
}

std::string ResourceLoader::loadHTML() { return loadLogged("UI_HTML", "HTML"); }
std::string ResourceLoader::loadCSS() { return loadLogged("UI_CSS", "CSS"); }
std::string ResourceLoader::loadJS() { return loadLogged("UI_JS", "JS"); }

}  // namespace tavrin
