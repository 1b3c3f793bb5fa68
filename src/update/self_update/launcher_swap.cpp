#include "update/self_update/launcher_swap.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "config/json_store.h"
#include "log/logger.h"
#include "platform/file_clone.h"
#include "platform/file_io.h"
#include "platform/utf8_path.h"
#include "update/install/installed_manifest.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

constexpr const char* kJournalName = "swap.json";
constexpr const char* kLockName = "swap.lock";
constexpr const char* kPreviousFolder = "previous";
// A file's copy is written under this name beside its place, then renamed into it.
constexpr const char* kIncomingSuffix = ".tavrin-incoming";

fs::path incomingPath(const fs::path& target) {
  fs::path incoming = target;
  incoming += kIncomingSuffix;
  return incoming;
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// A journal's name of a launcher file: a relative path that stays inside the program folder
// (and so inside the folder of previous files), with no root, drive, "." or ".." step. Anything
// else was not written by a swap and is never acted on.
bool namesAFileInside(const std::string& path) {
  if (path.empty()) return false;
  const fs::path relative = platform::pathFromUtf8(path);
  if (relative.has_root_name() || relative.has_root_directory()) return false;
  for (const fs::path& step : relative) {
    if (step.empty() || step == "." || step == "..") return false;
  }
  return path.find('\\') == std::string::npos && path.find('\0') == std::string::npos;
}

}  // namespace

LauncherSwap::LauncherSwap(fs::path programDir, fs::path stagingRoot)
    : program_dir_(std::move(programDir)), staging_root_(std::move(stagingRoot)) {}

fs::path LauncherSwap::lockFile(const fs::path& stagingRoot) { return stagingRoot / kLockName; }

fs::path LauncherSwap::journalPath() const { return staging_root_ / kJournalName; }

fs::path LauncherSwap::previousDir() const { return staging_root_ / kPreviousFolder; }

void LauncherSwap::step(const std::string& name) {
  if (observer_) observer_(name);
}

bool LauncherSwap::writeJournal(const std::vector<JournalEntry>& entries, const std::string& fromVersion,
                                const std::string& toVersion) const {
  nlohmann::json files = nlohmann::json::array();
  for (const JournalEntry& entry : entries) files.push_back({{"path", entry.path}, {"existed", entry.existed}});
  const nlohmann::json journal = {{"from", fromVersion}, {"to", toVersion}, {"files", files}};
  return storeTextAtomically(journalPath(), toStoredJson(journal)).ok();
}

bool LauncherSwap::readJournal(std::vector<JournalEntry>& entries, std::string& fromVersion) const {
  std::ifstream stream;
  if (openStoredFile(journalPath(), stream) != StoredFileOpen::Opened) return false;
  try {
    const nlohmann::json journal = parseStoredJson(stream);
    fromVersion = storedString(journal, "from", "");
    for (const auto& file : journal.at("files")) {
      JournalEntry entry{file.at("path").get<std::string>(), file.at("existed").get<bool>()};
      if (!namesAFileInside(entry.path)) return false;
      entries.push_back(std::move(entry));
    }
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

Outcome<std::vector<ManifestEntry>, SwapError> LauncherSwap::checkedEntries(const fs::path& stagedDir) const {
  const auto installed = InstalledManifest::load(stagedDir);
  if (!installed) return Failure{SwapError::BuildChanged, "The staged launcher build has no record of its files"};
  std::vector<ManifestEntry> entries;
  std::error_code ec;
  for (const ManifestEntry& entry : installed->manifest.entries) {
    if (entry.kind == ManifestEntry::Kind::Folder) continue;
    const fs::path staged = stagedDir / platform::pathFromUtf8(entry.path);
    const bool intact = entry.kind == ManifestEntry::Kind::File
                            ? installed->unchanged(stagedDir, entry.path).has_value()
                            : fs::is_symlink(fs::symlink_status(staged, ec)) &&
                                  platform::utf8Of(fs::read_symlink(staged, ec)) == entry.target;
    if (!intact) return Failure{SwapError::BuildChanged, "The staged launcher build changed after it was checked: " + entry.path};
    entries.push_back(entry);
  }
  return entries;
}

Outcome<void, SwapError> LauncherSwap::swapIn(const fs::path& stagedDir, const std::string& fromVersion,
                                              const std::string& toVersion) {
  std::error_code ec;
  fs::create_directories(staging_root_, ec);
  if (!lock_.tryLock(platform::utf8Of(lockFile(staging_root_))))
    return Failure{SwapError::Busy, "Another launcher is updating this launcher"};

  // Only files still exactly as they were verified when staged are put in place.
  auto checked = checkedEntries(stagedDir);
  if (!checked) {
    lock_.unlock();
    return checked.failure();
  }
  const std::vector<ManifestEntry>& placed = checked.value();
  entries_.clear();
  for (const ManifestEntry& entry : placed) entries_.push_back({entry.path, present(program_dir_ / platform::pathFromUtf8(entry.path))});

  removePrevious();
  if (!writeJournal(entries_, fromVersion, toVersion)) {
    lock_.unlock();
    return Failure{SwapError::MoveFailed, "The launcher's update journal cannot be written"};
  }
  step("journal written");
  for (std::size_t i = 0; i < placed.size(); ++i) {
    if (!placeEntry(stagedDir, placed[i], entries_[i].existed)) {
      const std::string failed = placed[i].path;
      rollBack();
      return Failure{SwapError::MoveFailed, "The launcher's file could not be replaced: " + failed};
    }
  }
  (void)platform::flushFileSystem(program_dir_);
  step("swapped");
  return {};
}

bool LauncherSwap::placeEntry(const fs::path& stagedDir, const ManifestEntry& entry, bool existed) {
  std::error_code ec;
  const fs::path relative = platform::pathFromUtf8(entry.path);
  const fs::path target = program_dir_ / relative;
  fs::create_directories(target.parent_path(), ec);
  const fs::path incoming = incomingPath(target);
  fs::remove(incoming, ec);
  const fs::path staged = stagedDir / relative;
  if (entry.kind == ManifestEntry::Kind::Link) {
    fs::create_symlink(fs::read_symlink(staged, ec), incoming, ec);
    if (ec) return false;
  } else {
    if (!platform::cloneFile(staged, incoming)) return false;
    fs::permissions(incoming, fs::status(staged, ec).permissions(), ec);
  }
  if (existed && !keepPrevious(target, previousDir() / relative, entry.path)) return false;
  fs::rename(incoming, target, ec);
  if (ec) return false;
  step("placed " + entry.path);
  return true;
}

// Where a rename may replace a running program, the program folder has a launcher at every
// moment: the previous file is kept under a second name (a hard link) and stays in its place
// until the new one is renamed over it in one step. Otherwise (Windows, or a file system
// without links) the previous file is moved aside, and the new one moves in after.
bool LauncherSwap::keepPrevious(const fs::path& target, const fs::path& aside, const std::string& name) {
  std::error_code ec;
  fs::create_directories(aside.parent_path(), ec);
  if (platform::renameReplacesFilesInUse()) {
    fs::create_hard_link(target, aside, ec);
    if (!ec) {
      step("kept " + name);
      return true;
    }
  }
  fs::rename(target, aside, ec);
  if (ec) return false;
  step("moved aside " + name);
  return true;
}

// In reverse order, so that a file is back before anything placed after it is touched. A
// file moved aside goes back over whatever took its place; one that did not exist before is
// removed; one that was never moved aside is still the previous launcher's.
void LauncherSwap::undo(const std::vector<JournalEntry>& entries) {
  std::error_code ec;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const fs::path relative = platform::pathFromUtf8(it->path);
    const fs::path target = program_dir_ / relative;
    const fs::path aside = previousDir() / relative;
    fs::remove(incomingPath(target), ec);
    if (!it->existed) {
      fs::remove(target, ec);
    } else if (present(aside)) {
      fs::rename(aside, target, ec);
      if (ec) Logger::instance().error("Launcher file cannot be put back: " + it->path + ": " + ec.message());
    }
  }
  (void)platform::flushFileSystem(program_dir_);
}

void LauncherSwap::removePrevious() {
  std::error_code ec;
  fs::remove_all(previousDir(), ec);
}

void LauncherSwap::commit() {
  std::error_code ec;
  fs::remove(journalPath(), ec);
  entries_.clear();
  removePrevious();
  lock_.unlock();
}

void LauncherSwap::rollBack() {
  undo(entries_);
  std::error_code ec;
  fs::remove(journalPath(), ec);
  entries_.clear();
  removePrevious();
  lock_.unlock();
}

std::string LauncherSwap::recoverInterrupted() {
  // The common start: nothing was ever swapped, or the last swap finished cleanly.
  if (!present(journalPath()) && !present(previousDir())) return {};
  if (!lock_.tryLock(platform::utf8Of(lockFile(staging_root_)))) return {};
  std::string putBack;
  std::vector<JournalEntry> entries;
  if (readJournal(entries, putBack)) {
    undo(entries);
    std::error_code ec;
    fs::remove(journalPath(), ec);
    if (putBack.empty()) putBack = "previous";
  } else if (present(journalPath())) {
    // Written whole or not at all, naming only files inside the program folder; anything else
    // was written by someone else. Leave it, and the previous files it may need, to a person.
    Logger::instance().error("The launcher's update journal cannot be read or names files outside the launcher: " +
                             platform::utf8Of(journalPath()));
    lock_.unlock();
    return {};
  }
  removePrevious();
  lock_.unlock();
  return putBack;
}

}  // namespace tavrin
