#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tavrin {

// Replaces the content of an installation directory so that, whatever happens (a failure, an
// exception, the process being killed), the directory ends up holding either the previous
// installation or the complete new one. The previous content is moved aside to a sibling
// folder, a journal beside the directory records how far the replacement got, and the
// previous content is removed only once the new installation is committed.
//
// The caller holds the installation directory's lock for the object's whole life.
class InstallTransaction {
 public:
  explicit InstallTransaction(std::filesystem::path appDir);
  ~InstallTransaction();  // rolls back unless committed
  InstallTransaction(const InstallTransaction&) = delete;
  InstallTransaction& operator=(const InstallTransaction&) = delete;

  // Moves the current installation aside and leaves an empty installation directory. Throws
  // when that cannot be done; the previous installation is then back in place.
  void begin();
  // The new installation and its record are in place: the previous one is dropped.
  void commit();
  // Puts the previous installation back. Never throws; a restore that cannot complete keeps
  // the journal so the next start tries again.
  void rollback() noexcept;

  // Finishes or undoes a replacement that a killed process left behind. True when the
  // directory is in one whole state afterwards (also when there was nothing to do).
  static bool recover(const std::filesystem::path& appDir) noexcept;
  static bool interrupted(const std::filesystem::path& appDir);
  // Copies of a journal whose writing was cut short: never in force, nothing to recover from.
  static std::vector<std::filesystem::path> unfinishedJournals(const std::filesystem::path& appDir);

  static std::filesystem::path backupPath(const std::filesystem::path& appDir);
  static std::filesystem::path journalPath(const std::filesystem::path& appDir);

 private:
  std::filesystem::path app_dir_;
  bool begun_ = false;
  bool done_ = false;
};

}  // namespace tavrin
