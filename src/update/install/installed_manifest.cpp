/*
 * Keeps the installed build's manifest and a stamp for each proven file in one JSON document
 * beside the installation. `load` accepts only that document's own format and a manifest that
 * parses again, and any missing key or bad value gives nullopt through the catch. `record` and
 * `keepProven` both rewrite the whole document through `store`, and `unchanged` is what later
 * updates ask before taking a file over.
 */
#include "update/install/installed_manifest.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "config/json_store.h"
#include "platform/utf8_path.h"

namespace tavrin {
namespace fs = std::filesystem;

namespace {

// `load` rejects a document carrying any other format string, so such a document counts as having
// no record.
constexpr const char* kInstalledFormat = "tavrin-installed-manifest-2";

std::optional<std::string> readWholeFile(const fs::path& file) {
  std::ifstream stream;
  if (openStoredFile(file, stream) != StoredFileOpen::Opened) return std::nullopt;
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

// A stamp is a four-element array; `stampFromJson` must read the same positions in the same order.
nlohmann::json stampToJson(const platform::FileStamp& stamp) {
  return {stamp.size, stamp.modified_ns, stamp.changed_ns, stamp.file_id};
}

platform::FileStamp stampFromJson(const nlohmann::json& json) {
  platform::FileStamp stamp;
  stamp.size = json.at(0).get<int64_t>();
  stamp.modified_ns = json.at(1).get<int64_t>();
  stamp.changed_ns = json.at(2).get<int64_t>();
  stamp.file_id = json.at(3).get<uint64_t>();
  return stamp;
}

// The whole document is replaced atomically, so the stamps kept before are dropped, not merged.
bool store(const fs::path& appDir, const std::string& manifestText, const nlohmann::json& stamps) {
  const nlohmann::json document = {{"format", kInstalledFormat}, {"manifest", manifestText}, {"stamps", stamps}};
  return storeTextAtomically(appDir / InstalledManifest::kFileName, document.dump()).ok();
}

}  // namespace

bool InstalledManifest::sameFile(const platform::FileStamp& a, const platform::FileStamp& b) {
  return a.size == b.size && a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns && a.file_id == b.file_id;
}

std::optional<InstalledManifest> InstalledManifest::load(const fs::path& appDir) {
  const auto text = readWholeFile(appDir / kFileName);
  if (!text) return std::nullopt;
  try {
    const auto json = nlohmann::json::parse(*text);
    if (json.at("format").get<std::string>() != kInstalledFormat) return std::nullopt;
    InstalledManifest installed;
    installed.text = json.at("manifest").get<std::string>();
    auto manifest = BuildManifest::parse(installed.text);
    if (!manifest) return std::nullopt;
    installed.manifest = std::move(*manifest);
    // Stamps stay keyed by the same UTF-8 relative path the manifest uses.
    for (const auto& [path, stamp] : json.at("stamps").items()) installed.stamps[path] = stampFromJson(stamp);
    return installed;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool InstalledManifest::record(const fs::path& appDir, const std::string& manifestText, const VerifiedStamps& verified) {
  try {
    nlohmann::json stamps = nlohmann::json::object();
    for (const auto& [path, proven] : verified) {
      const auto now = platform::stampOf(appDir / platform::pathFromUtf8(path));
      // The change time is left out because placing files moves it; the stamp stored is the
      // current one. A file hashed at 10 bytes that now has 12 is skipped and gets no stamp.
      if (!now || now->file_id != proven.file_id || now->size != proven.size || now->modified_ns != proven.modified_ns)
        continue;
      stamps[path] = stampToJson(*now);
    }
    return store(appDir, manifestText, stamps);
  } catch (const std::exception&) {
    return false;
  }
}

bool InstalledManifest::keepProven(const fs::path& appDir, const VerifiedStamps& proven) const {
  try {
    nlohmann::json stamps = nlohmann::json::object();
    for (const auto& [path, stamp] : proven) stamps[path] = stampToJson(stamp);
    return store(appDir, text, stamps);
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<platform::FileStamp> InstalledManifest::unchanged(const fs::path& appDir, const std::string& path) const {
  const auto recorded = stamps.find(path);
  if (recorded == stamps.end()) return std::nullopt;
  const auto now = platform::stampOf(appDir / platform::pathFromUtf8(path));
  // All four fields must match, so a touched change time alone makes the file count as changed.
  if (!now || !sameFile(*now, recorded->second)) return std::nullopt;
  return now;
}

}  // namespace tavrin
