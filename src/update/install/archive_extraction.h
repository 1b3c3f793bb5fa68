#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "update/protocol/build_manifest.h"
#include "update/install/installed_manifest.h"
#include "net/http_client.h"
#include "update/update_types.h"

namespace tavrin {

// What an extraction must produce when the build has a manifest: exactly these entries, each
// file of the size the manifest states, each link with its target, each with the manifest's
// permissions. Anything else in the archive, or anything missing, fails the extraction, so
// that however the archive is read (from its start while it downloads, or through its central
// directory) the tree is the manifest's. The archive's bytes must have been proven against the
// manifest's digests (its pieces, or each entry's range) before they are read: a file decoded
// from them, its CRC-32 checked, is the manifest's file and is not hashed again.
struct ExpectedEntries {
  std::vector<const ManifestEntry*> entries;  // in the order of their offsets in the archive
  bool in_order = false;  // the archive is read from its start: entries come in this order

  static ExpectedEntries all(const BuildManifest& manifest, bool inOrder);
};

// Refuses permission bits that would let an update plant privileged programs or let others
// change installed files (no set-id, sticky, group or other write bits; the user's umask
// applied), and keeps the owner able to read, write and enter what was extracted so a later
// update can replace it.
uint32_t safePermissions(uint32_t perm, bool directory);

// Each of these fails with why the archive was not unpacked. `destination` is an
// existing, canonical folder. Every archive is held to the same rules whatever the path: names
// inside the destination that would be files of their own here, no special files, links that
// stay inside, the limits, and the launcher's own record files left alone. With `expected`,
// `stamps` (when given) receives the stamp of every file proven to match its digest.

// Unpacks a ZIP file through its central directory.
ExtractionResult extractZipFile(const std::filesystem::path& archive, const std::filesystem::path& destination,
                           ExtractionLimits limits, const CancelToken* cancel, const ExpectedEntries* expected = nullptr,
                           VerifiedStamps* stamps = nullptr);

// Unpacks a ZIP read once from its start, entry by entry from their own headers (while it is
// still arriving); `read` hands out the next bytes (0 at the end, -1 on failure), which must
// all be bytes already proven against the manifest's digests.
ExtractionResult extractZipStream(const std::function<int64_t(void*, int64_t)>& read, const std::filesystem::path& destination,
                             ExtractionLimits limits, const CancelToken* cancel, const ExpectedEntries& expected,
                             VerifiedStamps* stamps);

// Says in the log and on the console why an unpack gave nothing to install: the extraction's
// failure, or, when it succeeded, that the destination stayed empty.
void reportExtractionFailure(const ExtractionResult& extraction);

// Moves every item of `source` into `target` (replacing what is there); answers how many moved.
[[nodiscard]] std::size_t moveExtractedItems(const std::filesystem::path& source, const std::filesystem::path& target);
// Removes `path` and all below it, never following a link; what fails is logged.
void cleanDirectory(const std::filesystem::path& path);

}  // namespace tavrin
