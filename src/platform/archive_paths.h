#pragma once

#include <cstddef>
#include <filesystem>

namespace tavrin::platform {

// libarchive calls that take a file-system path. Their narrow forms read the path in the
// system's 8-bit code page, which cannot name every folder a user may have on Windows; these
// pass the path in the platform's native form. `reader` is a libarchive `archive*`, `entry` an
// `archive_entry*`.
int archiveOpenFile(void* reader, const std::filesystem::path& path, std::size_t blockSize);
void archiveEntrySetPath(void* entry, const std::filesystem::path& path);
void archiveEntrySetHardlink(void* entry, const std::filesystem::path& path);

// Whether extraction may create links (symbolic or hard) inside the destination. Linux: yes.
// Windows: no; creating them takes a privilege ordinary users lack, and a reparse point that an
// archive plants is a way out of the destination.
bool archiveLinksAllowed();

}  // namespace tavrin::platform
