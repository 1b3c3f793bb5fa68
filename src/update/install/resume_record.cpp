/*
 * Stores the resume record as JSON in the given folder and reads it back. A record whose file
 * cannot be opened, or that lacks or mistypes any field but "kept", loads as nothing. Saving
 * replaces the file atomically and reports failure as false instead of throwing.
 */
#include "update/install/resume_record.h"

#include <nlohmann/json.hpp>

#include "config/json_store.h"

namespace tavrin {

std::optional<ResumeRecord> ResumeRecord::load(const std::filesystem::path& folder) {
  std::ifstream stream;
  if (openStoredFile(folder / kFileName, stream) != StoredFileOpen::Opened) return std::nullopt;
  try {
    const auto json = parseStoredJson(stream);
    ResumeRecord record;
    record.url = json.at("url").get<std::string>();
    record.validator = json.at("validator").get<std::string>();
    record.sha256 = json.at("sha256").get<std::string>();
    record.size = json.at("size").get<int64_t>();
    record.file = json.at("file").get<std::string>();
    // A record without "kept" counts as zero bytes known to be flushed.
    record.kept = json.value("kept", int64_t{0});
    return record;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool ResumeRecord::save(const std::filesystem::path& folder) const {
  try {
    const nlohmann::json json = {{"url", url}, {"validator", validator}, {"sha256", sha256}, {"size", size}, {"file", file}, {"kept", kept}};
    return storeTextAtomically(folder / kFileName, toStoredJson(json)).ok();
  } catch (const std::exception&) {
    return false;
  }
}

void ResumeRecord::remove(const std::filesystem::path& folder) {
  std::error_code ec;
  // The error code is dropped, so a missing record is not a failure.
  std::filesystem::remove(folder / kFileName, ec);
}

}  // namespace tavrin
