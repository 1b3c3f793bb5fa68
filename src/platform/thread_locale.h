#pragma once

namespace tavrin::platform {

// For the life of the object, the calling thread's C library treats multibyte text as UTF-8
// (its character set is UTF-8 for conversions and for nl_langinfo(CODESET)), whatever locale
// the process runs in; other threads are not affected. Libraries that convert names "to the
// current locale" (libarchive reading a ZIP entry flagged as UTF-8) then keep them as UTF-8
// instead of failing in the "C" locale the launcher runs in. On a platform whose libraries
// hand out wide-character names this does nothing.
class ThreadUtf8Locale {
 public:
  ThreadUtf8Locale();
  ~ThreadUtf8Locale();
  ThreadUtf8Locale(const ThreadUtf8Locale&) = delete;
  ThreadUtf8Locale& operator=(const ThreadUtf8Locale&) = delete;

  // False when no UTF-8 locale could be made; the thread then keeps the process locale.
  bool active() const { return locale_ != nullptr; }

 private:
  void* locale_ = nullptr;
  void* previous_ = nullptr;
};

}  // namespace tavrin::platform
