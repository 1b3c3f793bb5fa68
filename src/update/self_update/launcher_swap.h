#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/file_lock.h"
#include "platform/outcome.h"
#include "update/protocol/build_manifest.h"

namespace tavrin {

enum class SwapError {
  Busy,           // another launcher process is swapping or watching a swap
  BuildChanged,   // a staged file is no longer what was verified
  MoveFailed,     // a file could not be moved aside or put in place (all was put back)
};

// Replaces the running launcher's files (in its program folder) with a staged build's, so that
// the previous launcher can always be put back and a launcher is in place at every moment: each
// file the build brings is kept under a second name in <staging>/previous and a copy of the
// staged file renamed over it, or, where a file cannot be replaced while it runs (a program on
// Windows, which may be renamed though), moved aside there first. A journal written before the
// first change names every file and whether it existed; as long as it exists the swap is
// unproven, and a launcher starting after a process that died mid-swap puts the previous files
// back (`recoverInterrupted`). The swap holds a lock on <staging>/swap.lock from `swapIn` until
// `commit` or `rollBack`, so that a launcher starting meanwhile (the new one under its
// first-start check among them) leaves the files alone.
class LauncherSwap {
 public:
  LauncherSwap(std::filesystem::path programDir, std::filesystem::path stagingRoot);

  // The staged build's files (as its installed manifest lists them, links and folders too)
  // take the place of the program folder's; each one must still be the file that was verified
  // when it was staged. `fromVersion` and `toVersion` go into the journal.
  [[nodiscard]] Outcome<void, SwapError> swapIn(const std::filesystem::path& stagedDir, const std::string& fromVersion,
                                                const std::string& toVersion);
  // The new launcher proved itself: the journal goes, and the previous files with it where the
  // system lets them go (a running program's file on Windows stays until a later start).
  void commit();
  // The previous files back in their places, the new build's own files removed.
  void rollBack();

  // At a launcher's start: a swap whose process died is undone; previous files left by a
  // finished swap are removed. Returns the version put back, empty when nothing was undone.
  std::string recoverInterrupted();

  // The one lock of a launcher's update: held while a build is staged and from `swapIn` until
  // `commit` or `rollBack`, so that a swap never takes files from a staging still being written.
  static std::filesystem::path lockFile(const std::filesystem::path& stagingRoot);

  // Tests stop the swap at each of its steps through this; it sees a name for each step done.
  void setStepObserver(std::function<void(const std::string& step)> observer) { observer_ = std::move(observer); }

 private:
  struct JournalEntry {
    std::string path;
    bool existed = false;
  };
  std::filesystem::path journalPath() const;
  std::filesystem::path previousDir() const;
  [[nodiscard]] bool writeJournal(const std::vector<JournalEntry>& entries, const std::string& fromVersion,
                                  const std::string& toVersion) const;
  [[nodiscard]] bool readJournal(std::vector<JournalEntry>& entries, std::string& fromVersion) const;
  // The staged build's files and links, each still as it was verified.
  Outcome<std::vector<ManifestEntry>, SwapError> checkedEntries(const std::filesystem::path& stagedDir) const;
  [[nodiscard]] bool placeEntry(const std::filesystem::path& stagedDir, const ManifestEntry& entry, bool existed);
  [[nodiscard]] bool keepPrevious(const std::filesystem::path& target, const std::filesystem::path& aside,
                                  const std::string& name);
  void undo(const std::vector<JournalEntry>& entries);
  void removePrevious();
  void step(const std::string& name);

  std::filesystem::path program_dir_;
  std::filesystem::path staging_root_;
  platform::FileLock lock_;
  std::vector<JournalEntry> entries_;
  std::function<void(const std::string&)> observer_;
};

}  // namespace tavrin
