#include "platform/thread_locale.h"

namespace tavrin::platform {

// Windows hands libarchive's names out as wide characters: no conversion through the C
// library's locale takes place, so there is nothing to switch.
ThreadUtf8Locale::ThreadUtf8Locale() = default;
ThreadUtf8Locale::~ThreadUtf8Locale() = default;

}  // namespace tavrin::platform
