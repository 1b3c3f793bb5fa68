#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace tavrin::platform {

// libarchive calls that take a file-system path. Their narrow forms read the path in the
// system's 8-bit code page, which cannot name every folder a user may have on Windows; these
// pass the path in the platform's native form. `reader` is a libarchive `archive*`, `entry` an
// `archive_entry*`.
int archiveOpenFile(void* reader, const std::filesystem::path& path, std::size_t blockSize);
// The entry's name as UTF-8, or as the bytes the archive holds when it does not say how they are
// encoded; nullopt when libarchive has no name to give. On Windows libarchive keeps a name it
// decoded as wide characters and its UTF-8 form goes through the system's 8-bit code page, which
// loses every name outside it: the wide form is read instead.
std::optional<std::string> archiveEntryName(void* entry);
void archiveEntrySetPath(void* entry, const std::filesystem::path& path);
void archiveEntrySetHardlink(void* entry, const std::filesystem::path& path);

// Whether extraction may create links (symbolic or hard) inside the destination. Linux: yes.
// Windows: no; creating them takes a privilege ordinary users lack, and a reparse point that an
// archive plants is a way out of the destination.
bool archiveLinksAllowed();

}  // namespace tavrin::platform
