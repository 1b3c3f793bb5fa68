#include "platform/process_list.h"

#include <windows.h>
#include <tlhelp32.h>

#include "platform/utf16_win.h"

namespace tavrin::platform {

uint32_t firstProcessWithImage(const std::function<bool(std::string_view imageName)>& matches) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  // The snapshot's own order (creation order, as a rule) stands in for ascending ids: ids are
  // reused freely on Windows, so their order says nothing.
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  uint32_t found = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID != 0 && matches(narrow(entry.szExeFile))) found = entry.th32ProcessID;
  }
  CloseHandle(snapshot);
  return found;
}

}  // namespace tavrin::platform
