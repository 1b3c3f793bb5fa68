#pragma once

#include <filesystem>

#include "platform/outcome.h"
#include "update/protocol/build_manifest.h"

namespace tavrin::publish {

enum class ChunkProofError {
  Unreadable,  // the ZIP could not be read
  Disagrees,   // a chunk's bytes are not what the manifest says, or do not decode alone to it
};

// Reads every chunk the manifest lists back from the ZIP as a launcher takes it: its archive bytes
// alone, decoded by the launcher's own ChunkDecoder (proven against their digest, inflated
// without history to exactly the chunk's content and digest). A manifest whose chunks fail this
// would make every launcher fall back to whole files, or worse, so it is never published.
[[nodiscard]] Outcome<void, ChunkProofError> proveChunks(const std::filesystem::path& zip, const BuildManifest& manifest);

}  // namespace tavrin::publish
