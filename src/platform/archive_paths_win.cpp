#include "platform/archive_paths.h"

#include <archive.h>
#include <archive_entry.h>

#include "platform/utf16_win.h"

namespace tavrin::platform {

int archiveOpenFile(void* reader, const std::filesystem::path& path, std::size_t blockSize) {
  return archive_read_open_filename_w(static_cast<archive*>(reader), path.c_str(), blockSize);
}

std::optional<std::string> archiveEntryName(void* entry) {
  const wchar_t* name = archive_entry_pathname_w(static_cast<archive_entry*>(entry));
  if (!name) return std::nullopt;
  return narrow(name);
}

void archiveEntrySetPath(void* entry, const std::filesystem::path& path) {
  archive_entry_copy_pathname_w(static_cast<archive_entry*>(entry), path.c_str());
}

void archiveEntrySetHardlink(void* entry, const std::filesystem::path& path) {
  archive_entry_copy_hardlink_w(static_cast<archive_entry*>(entry), path.c_str());
}

bool archiveLinksAllowed() { return false; }

}  // namespace tavrin::platform
