#include <locale.h>

#include <initializer_list>

#include "platform/thread_locale.h"

namespace tavrin::platform {

ThreadUtf8Locale::ThreadUtf8Locale() {
  // Only the character type changes: the other categories are copied from the thread's locale.
  locale_t base = duplocale(uselocale(static_cast<locale_t>(nullptr)));
  if (base == static_cast<locale_t>(nullptr)) return;
  // glibc has a built-in C.UTF-8 since 2.35; older systems usually install one of the others.
  for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
    locale_t made = newlocale(LC_CTYPE_MASK, name, base);  // consumes `base` on success only
    if (made == static_cast<locale_t>(nullptr)) continue;
    locale_ = made;
    previous_ = uselocale(made);
    return;
  }
  freelocale(base);
}

ThreadUtf8Locale::~ThreadUtf8Locale() {
  if (!locale_) return;
  uselocale(static_cast<locale_t>(previous_));
  freelocale(static_cast<locale_t>(locale_));
}

}  // namespace tavrin::platform
