#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace tavrin {

// The page's own remembered choices (selected channel, collapsed sidebar): a few short text
// values in "page_state.json" in the per-user data folder, so they survive a restart of the
// launcher whatever the page's origin allows. The page is outside input: names and sizes are
// bounded, and a damaged file reads as empty.
class PageStateStore {
 public:
  explicit PageStateStore(std::filesystem::path dataDir) : path_(std::move(dataDir) / "page_state.json") {}

  static constexpr std::size_t kMaxEntries = 32;
  static constexpr std::size_t kMaxNameLength = 64;
  static constexpr std::size_t kMaxValueLength = 1024;

  std::map<std::string, std::string> load() const;
  // Merges `changes` into what is stored. False (nothing written) when a name or value is out of
  // bounds or the file cannot be written.
  [[nodiscard]] bool save(const std::map<std::string, std::string>& changes) const;

  static bool acceptableName(const std::string& name);

 private:
  std::filesystem::path path_;
};

}  // namespace tavrin
