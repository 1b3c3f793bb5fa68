#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

// The newest issue time of a valid statement of the update service that the launcher has seen,
// per application and channel, in "seen_statements.json" in the per-user data folder: a
// statement older than that is a replay, however valid its signature. A statement speaks for
// every channel it names, so a launcher that follows one channel also knows how new the others'
// statements are when it switches. A damaged file reads as empty.
class SeenStatements {
 public:
  explicit SeenStatements(const std::filesystem::path& dataDir) : path_(dataDir / "seen_statements.json") {}

  // Seconds since the epoch; nullopt when none was seen.
  std::optional<int64_t> newest(const std::string& appId, const std::string& channel) const;
  // Keeps `issued` for each of `channels` where it is newer than what is stored; false when the
  // file could not be written.
  [[nodiscard]] bool record(const std::string& appId, const std::vector<std::string>& channels, int64_t issued) const;

 private:
  std::filesystem::path path_;
};

}  // namespace tavrin
