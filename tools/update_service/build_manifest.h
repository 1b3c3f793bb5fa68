#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/outcome.h"

namespace tavrin::service {

// The manifest of a ZIP build (the format the launcher reads, src/update/protocol/build_manifest.h):
// every entry with its content digest and the byte range it takes in the ZIP with that range's
// digest, and the digests of the ZIP's pieces, so that a client can check what it downloads
// before unpacking it and, holding an older build, fetch only the entries that changed.
enum class ManifestError { NotMade };
// The manifest's bytes to serve, or why there are none.
using MadeManifest = Outcome<std::string, ManifestError>;

// Reads the ZIP twice: its central directory by hand (entry names, attributes and the offsets
// of the local headers) and every entry through libarchive (types, link targets, content
// digests, with the CRC checks that come with that). Any disagreement between the two, a
// damaged archive, one whose entries overlap or leave bytes undescribed before the central
// directory, or one the launcher would refuse gives no manifest. `zipSha256`, when known, is
// checked against the ZIP's bytes as they are hashed for the pieces.
MadeManifest makeBuildManifest(const std::filesystem::path& zip, const std::string& zipSha256 = {});

}  // namespace tavrin::service
