#include "platform/archive_paths.h"

#include <archive.h>
#include <archive_entry.h>

namespace tavrin::platform {

int archiveOpenFile(void* reader, const std::filesystem::path& path, std::size_t blockSize) {
  return archive_read_open_filename(static_cast<archive*>(reader), path.c_str(), blockSize);
}

std::optional<std::string> archiveEntryName(void* entry) {
  auto* e = static_cast<archive_entry*>(entry);
  const char* name = archive_entry_pathname_utf8(e);
  if (!name) name = archive_entry_pathname(e);
  if (!name) return std::nullopt;
  return std::string(name);
}

void archiveEntrySetPath(void* entry, const std::filesystem::path& path) {
  archive_entry_set_pathname(static_cast<archive_entry*>(entry), path.c_str());
}

void archiveEntrySetHardlink(void* entry, const std::filesystem::path& path) {
  archive_entry_set_hardlink(static_cast<archive_entry*>(entry), path.c_str());
}

bool archiveLinksAllowed() { return true; }

}  // namespace tavrin::platform
