/*
 * Checks a build's entry names one at a time against those already added, keyed per whole path by
 * the platform's file-name key, so that names the system cannot tell apart collide. stepsOf
 * reduces a path to its steps; add records every parent as an implied folder and the last step as
 * a file or folder, refusing clashes and the launcher's own files.
 */
#include "update/protocol/entry_names.h"

#include <vector>

#include "platform/file_names.h"

namespace tavrin {

namespace {

// Example: "a//./b/" yields "a" and "b", and "" yields none; looping while start <= size examines
// the empty step after a trailing slash and drops it.
std::vector<std::string_view> stepsOf(std::string_view path) {
  std::vector<std::string_view> steps;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view step = path.substr(start, end - start);
    if (!step.empty() && step != ".") steps.push_back(step);
    start = end + 1;
  }
  return steps;
}

// The record of the installation and the manifest it was installed from live at the top of the
// installation; the hand-off file the application reads lies beside its program, which may be
// in any folder.
constexpr std::string_view kTopLevelRecords[] = {"installed.json", "installed_manifest.json"};
constexpr std::string_view kHandOffFile = "app_update.json";

}  // namespace

bool EntryNameSet::isLauncherFile(std::string_view path) {
  const auto steps = stepsOf(path);
  if (steps.empty()) return false;
  const std::string last = platform::fileNameKey(steps.back());
  // The hand-off file is refused at any depth; the two records only as a single top-level step.
  if (last == platform::fileNameKey(kHandOffFile)) return true;
  if (steps.size() != 1) return false;
  for (std::string_view record : kTopLevelRecords) {
    if (last == platform::fileNameKey(record)) return true;
  }
  return false;
}

namespace {

ExtractionResult refused(std::string why) { return Failure{ExtractError::Refused, std::move(why)}; }

}  // namespace

ExtractionResult EntryNameSet::add(std::string_view path, bool folder) {
  const auto steps = stepsOf(path);
  if (steps.empty()) return {};  // the build's own top folder
  std::string key;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (const auto why = platform::refusedFileName(steps[i]))
      return refused(std::string(path) + " is " + *why + " here");
    if (i) key += '/';
    key += platform::fileNameKey(steps[i]);
    const bool last = i + 1 == steps.size();
    if (last) break;
    // A parent already present keeps its kind, so an implied or declared folder passes and only a
    // recorded file refuses.
    auto [at, added] = kinds_.emplace(key, Kind::ImpliedFolder);
    if (!added && at->second == Kind::File) return refused(std::string(path) + " lies inside a file of the build");
  }
  // Tested after the steps pass, so a launcher file is never entered in the map.
  if (isLauncherFile(path)) return refused(std::string(path) + " is a file the launcher keeps for itself");
  auto [at, added] = kinds_.emplace(key, folder ? Kind::Folder : Kind::File);
  if (added) return {};
  // A path first seen as a parent becomes a declared folder when added as one; added as a file it
  // is refused. Example: after "a/b", adding "a" as a folder succeeds, while adding it again fails
  // as a duplicate.
  if (at->second == Kind::ImpliedFolder) {
    if (!folder) return refused(std::string(path) + " is both a file and a folder");
    at->second = Kind::Folder;
    return {};
  }
  return refused(std::string(path) + " is named twice (or as another entry this system does not tell apart)");
}

}  // namespace tavrin
