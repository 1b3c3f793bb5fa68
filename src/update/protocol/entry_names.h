#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "update/update_types.h"

namespace tavrin {

// The names of a build's entries, gathered one by one, refusing every entry that would not be
// a file of its own once installed: a name given twice, two names this system does not tell
// apart (case on Windows), a file where a folder is needed or the other way round, a name the
// system cannot hold, and the files the launcher keeps in an installation for itself (a build
// must never replace its own record). Names are the components of a path below the build,
// without empty and "." steps (as the extraction sees them).
class EntryNameSet {
 public:
  // Success when `path` joins the set; otherwise refused, saying why.
  ExtractionResult add(std::string_view path, bool folder);

  // The launcher's record files, which no build may hold where they would land.
  static bool isLauncherFile(std::string_view path);

 private:
  enum class Kind { File, Folder, ImpliedFolder };
  std::unordered_map<std::string, Kind> kinds_;  // by the system's key of the whole path
};

}  // namespace tavrin
