#pragma once

#include <string>

#include "update/update_types.h"

namespace tavrin {

// Decoding of the update service's reply bodies, kept apart from the transfer so that any
// bytes can be fed to it directly. Both throw on text that is not JSON or members of the wrong
// type (the JSON library's errors) and on a size int64 cannot hold (std::out_of_range); the
// callers turn any of those into failed results.

// The check reply; a url beginning with "/" is joined to `base` (no trailing slash).
UpdateInfo decodeCheckReply(const std::string& body, const std::string& base);
// The versions reply; a reply that is not an object lists no channel.
AvailableVersions decodeVersionsReply(const std::string& body);

}  // namespace tavrin
