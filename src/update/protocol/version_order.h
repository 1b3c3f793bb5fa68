#pragma once

#include <string_view>

// Standard C++ only: the reference update service links the same order to choose its newest
// build, so that what it calls newer is exactly what the launcher calls newer.
namespace tavrin {

// Orders version texts; negative, zero or positive like strcmp.
//
// A version is dotted release parts, optionally followed by "-" and a pre-release, optionally
// followed by "+" and build metadata (ignored). Release parts compare one by one as numbers
// (1.9 < 1.10, leading zeros do not count); a missing part counts as 0 (1.0 == 1.0.0); letters
// glued after a part's number sort after the bare number (1.10 < 1.10a < 1.10b < 1.11). A
// pre-release sorts before its release (1.0.0-rc1 < 1.0.0); two pre-releases compare in runs of
// letters and of digits, numbers as numbers and a number before a word, and a shorter one that
// the longer one begins with first (alpha < beta < beta.2 < beta.10 < rc1).
int compareVersions(std::string_view a, std::string_view b);

// True for a name a version may have (a release folder's, a version file's): it starts with a
// digit and holds only letters, digits and ". - + _".
bool looksLikeVersion(std::string_view name);

}  // namespace tavrin
