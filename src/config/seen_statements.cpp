/*
 * Stores, per application and channel, the newest issue time seen, in one JSON file. newest
 * rereads the file on every call. record reloads it, raises only the entries that go up and writes
 * the whole file back atomically. Calls to record within one process take turns on a shared mutex.
 */
#include "config/seen_statements.h"

#include <exception>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "config/json_store.h"
#include "log/logger.h"

namespace tavrin {
namespace {

// {"<app_id>": {"<channel>": <issued, seconds since the epoch>}}; anything else reads as empty.
nlohmann::json loadDocument(const std::filesystem::path& path) {
  std::ifstream stream;
  // A missing or unopenable file reads as empty without a warning; only unparsable or non-object
  // content is logged.
  if (openStoredFile(path, stream) != StoredFileOpen::Opened) return nlohmann::json::object();
  try {
    nlohmann::json document = parseStoredJson(stream);
    if (document.is_object()) return document;
  } catch (const std::exception&) {
  }
  Logger::instance().warn("Ignoring the damaged " + path.filename().string());
  return nlohmann::json::object();
}

std::optional<int64_t> issuedIn(const nlohmann::json& document, const std::string& appId, const std::string& channel) {
  const auto app = document.find(appId);
  if (app == document.end() || !app->is_object()) return std::nullopt;
  const auto seen = app->find(channel);
  // A value that is not an integer, such as 1.5 or a string, counts as never seen.
  if (seen == app->end() || !seen->is_number_integer()) return std::nullopt;
  return seen->get<int64_t>();
}

}  // namespace

std::optional<int64_t> SeenStatements::newest(const std::string& appId, const std::string& channel) const {
  return issuedIn(loadDocument(path_), appId, channel);
}

bool SeenStatements::record(const std::string& appId, const std::vector<std::string>& channels, int64_t issued) const {
  // Two checks answered at once must not store the older of their times last.
  static std::mutex lock;
  std::lock_guard guard(lock);
  nlohmann::json document = loadDocument(path_);
  bool changed = false;
  for (const std::string& channel : channels) {
    const auto stored = issuedIn(document, appId, channel);
    // With 1600 stored, issuing 1500 or 1600 skips the channel, so a repeated statement writes
    // nothing; 1700 replaces it.
    if (stored && *stored >= issued) continue;
    // operator[] creates a missing application key, and a non-object value under it is replaced by
    // an empty object.
    if (!document[appId].is_object()) document[appId] = nlohmann::json::object();
    document[appId][channel] = issued;
    changed = true;
  }
  // Nothing newer means the file is left alone and the call still succeeds.
  if (!changed) return true;
  try {
    const auto written = storeTextAtomically(path_, toStoredJson(document));
    if (!written) Logger::instance().error("Failed to save " + path_.filename().string() + ": " + written.message());
    return written.ok();
  } catch (const std::exception&) {  // names that are not UTF-8
    return false;
  }
}

}  // namespace tavrin
