#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tavrin {

// What a stopped download left in the working folder, so that the next update of the same
// build goes on from there: which file it was, what the server called it, and what it must
// hash to. Kept as "resume.json" beside the partial file.
struct ResumeRecord {
  std::string url;
  std::string validator;  // ETag or Last-Modified of the reply that began the file
  std::string sha256;     // the build's stated digest
  int64_t size = 0;       // the build's stated size (0: not stated)
  std::string file;       // the download's file name in the working folder
  // The bytes of the partial file known to be on the disk (written and flushed when the
  // download stopped); 0 when the run did not get to say, e.g. it was killed.
  int64_t kept = 0;

  static constexpr const char* kFileName = "resume.json";

  static std::optional<ResumeRecord> load(const std::filesystem::path& folder);
  [[nodiscard]] bool save(const std::filesystem::path& folder) const;
  static void remove(const std::filesystem::path& folder);
};

}  // namespace tavrin
