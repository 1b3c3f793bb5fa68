/*
 * Keeps the page's name-to-text map in a JSON file. load reads it afresh and filters out anything
 * out of bounds. save starts from load's result, merges the changes, checks the bounds again and
 * replaces the whole file atomically.
 */
#include "config/page_state_store.h"

#include <exception>
#include <fstream>
#include <nlohmann/json.hpp>

#include "config/json_store.h"
#include "log/logger.h"

namespace tavrin {

// Accepts 1 to 64 ASCII letters, digits, '_' or '-': "sidebar-collapsed" passes, "a.b" or a space
// fails.
bool PageStateStore::acceptableName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

std::map<std::string, std::string> PageStateStore::load() const {
  std::map<std::string, std::string> state;
  std::ifstream stream;
  if (openStoredFile(path_, stream) != StoredFileOpen::Opened) return state;
  try {
    const nlohmann::json document = parseStoredJson(stream);
    if (!document.is_object()) return state;
    for (const auto& [name, value] : document.items()) {
      // The cap counts accepted entries in the object's key order, so names past the 32nd accepted
      // one are dropped.
      if (state.size() >= kMaxEntries) break;
      if (acceptableName(name) && value.is_string() && value.get_ref<const std::string&>().size() <= kMaxValueLength)
        state[name] = value.get<std::string>();
    }
  } catch (const std::exception&) {
    // A damaged file only means nothing is remembered.
  }
  return state;
}

// A single bad change returns before anything is written. The entry cap is checked after the
// merge: 30 stored plus 3 new names gives 33 and false.
bool PageStateStore::save(const std::map<std::string, std::string>& changes) const {
  auto state = load();
  for (const auto& [name, value] : changes) {
    if (!acceptableName(name) || value.size() > kMaxValueLength) return false;
    state[name] = value;
  }
  if (state.size() > kMaxEntries) return false;
  try {
    // A std::map converts to a JSON object. toStoredJson throws on invalid UTF-8, which the catch
    // turns into false.
    const auto stored = storeTextAtomically(path_, toStoredJson(nlohmann::json(state)));
    if (!stored) Logger::instance().error("Failed to save the page state: " + stored.message());
    return stored.ok();
  } catch (const std::exception&) {  // text that is not UTF-8
    return false;
  }
}

}  // namespace tavrin
