// The installed-application record, installed.json inside the application's directory.
#include <exception>
#include <fstream>

#include "config/config_manager.h"
#include "config/json_store.h"
#include "log/logger.h"
#include "log/trace.h"

namespace tavrin {
namespace {

// Each missing key becomes an empty string. A non-string value or a non-object document makes
// storedString throw, and loadInstalledMeta turns that into a failed result.
InstalledMeta metaFromDocument(const nlohmann::json& document) {
  InstalledMeta meta;
  meta.version = storedString(document, "version", {});
  meta.launch_path = storedString(document, "launch_path", {});
  meta.channel = storedString(document, "channel", {});
  meta.base_url = storedString(document, "base_url", {});
  meta.app_id = storedString(document, "app_id", {});
  meta.platform = storedString(document, "platform", {});
  return meta;
}

nlohmann::json documentFromMeta(const InstalledMeta& meta) {
  // All six keys are always written, empty ones included, so metaFromDocument reads back the same
  // fields.
  return nlohmann::json{
      {"version", meta.version}, {"launch_path", meta.launch_path}, {"channel", meta.channel},
      {"base_url", meta.base_url}, {"app_id", meta.app_id},           {"platform", meta.platform},
  };
}

}  // namespace

// Never throws. Each failure gives success false, a default meta and a message, and
// Installation::follow then leaves the state without meta or launch path.
InstalledMetaLoadResult ConfigManager::loadInstalledMeta(const LauncherConfig& config) const {
  const auto path = getInstalledMetaPath(config);
  std::ifstream stream;
  switch (openStoredFile(path, stream)) {
    case StoredFileOpen::Missing: return {false, {}, "Installed meta not found"};
    case StoredFileOpen::Unopenable: return {false, {}, "Failed to open installed meta file"};
    case StoredFileOpen::Opened: break;
  }
  try {
    // Both parse errors and wrong member types are caught below.
    return {true, metaFromDocument(parseStoredJson(stream)), {}};
  } catch (const std::exception& e) {
    return {false, {}, std::string("Failed to parse installed meta: ") + e.what()};
  }
}

bool ConfigManager::saveInstalledMeta(const LauncherConfig& config, const InstalledMeta& meta) const {
  try {
    const auto path = getInstalledMetaPath(config);
    trace("Meta file path: " + quoted(path));
    // This overload throws filesystem_error when the folder cannot be made; the outer catch then
    // returns false.
    std::filesystem::create_directories(path.parent_path());
    trace("Parent directory created: " + quoted(path.parent_path()));
    // Serialise before touching the file so that text the library refuses leaves it alone.
    const auto text = toStoredJson(documentFromMeta(meta));
    trace("Meta JSON: " + text);
    // On failure the previous installed.json is left as it was; couldNotOpen picks which message
    // is logged.
    const auto stored = storeTextAtomically(path, text);
    if (!stored.ok) {
      if (stored.couldNotOpen) {
        Logger::instance().error("Failed to open installed meta file for writing");
        trace("ERROR: Failed to open file for writing!");
      } else {
        Logger::instance().error("Failed to save installed meta: " + stored.error);
      }
      return false;
    }
    trace("Meta file written successfully");
    return true;
  } catch (const std::exception& e) {
    Logger::instance().error(std::string("Failed to save installed meta: ") + e.what());
    return false;
  }
}

}  // namespace tavrin
