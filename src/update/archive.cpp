// Archive extraction and placement of the extracted entries into the installation directory.
#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "log/logger.h"
#include "log/trace.h"
#include "platform/archive_paths.h"
#include "update/update_manager.h"

namespace tavrin {
namespace fs = std::filesystem;

namespace {

using ArchiveReader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using ArchiveWriter = std::unique_ptr<archive, decltype(&archive_write_free)>;

std::string archiveError(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown libarchive error";
}

// True when `relative` names something inside the destination: not absolute, no ".." step,
// no empty name. Backslashes count as separators so a name written on Windows cannot sneak a
// ".." past the check.
bool isContainedRelativePath(const std::string& relative) {
  if (relative.empty() || relative[0] == '/' || relative[0] == '\\') return false;
  if (relative.size() >= 2 && relative[1] == ':') return false;  // a drive letter
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find_first_of("/\\", start);
    if (end == std::string::npos) end = relative.size();
    if (relative.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

// A symbolic link may point anywhere inside the destination, never outside it: the target is
// resolved lexically from the folder that holds the link.
bool linkStaysInside(const std::string& entryPath, const std::string& target) {
  if (target.empty() || target[0] == '/' || target[0] == '\\') return false;
  fs::path resolved = (fs::path(entryPath).parent_path() / target).lexically_normal();
  if (resolved.empty()) return true;
  auto first = *resolved.begin();
  return first != ".." && !resolved.is_absolute();
}

// Refuses permission bits that would let an update plant privileged programs, and keeps the
// owner able to read, write and enter what was extracted so a later update can replace it.
mode_t safePermissions(mode_t perm, bool directory) {
  perm &= 0777;
  return directory ? (perm | 0700) : (perm | 0600);
}

class Extraction {
 public:
  Extraction(fs::path destination, ExtractionLimits limits, const CancelToken* cancel)
      : destination_(std::move(destination)), limits_(limits), cancel_(cancel) {}

  // Empty string on success, otherwise the reason.
  std::string run(const fs::path& archivePath) {
    ArchiveReader reader(archive_read_new(), archive_read_free);
    ArchiveWriter writer(archive_write_disk_new(), archive_write_free);
    if (!reader || !writer) return "cannot allocate libarchive objects";
    archive_read_support_format_zip(reader.get());
    // Entries are given as absolute paths under the (canonical) destination, so libarchive's
    // absolute-path refusal cannot be used; entry names are checked above before joining.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_UNLINK);
    if (platform::archiveOpenFile(reader.get(), archivePath, 1 << 20) != ARCHIVE_OK)
      return archiveError(reader.get());

    uint64_t entries = 0;
    archive_entry* entry = nullptr;
    for (;;) {
      int status = archive_read_next_header(reader.get(), &entry);
      if (status == ARCHIVE_EOF) break;
      if (status < ARCHIVE_WARN) return archiveError(reader.get());
      if (++entries > limits_.max_entries)
        return "archive holds more than " + std::to_string(limits_.max_entries) + " entries";
      if (std::string refusal = prepare(entry); !refusal.empty()) return refusal;
      if (std::string refusal = countDeclaredSize(entry); !refusal.empty()) return refusal;
      if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) return archiveError(writer.get());
      if (archive_entry_filetype(entry) == AE_IFREG) {
        if (std::string failure = copyData(reader.get(), writer.get()); !failure.empty()) return failure;
      }
      if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) return archiveError(writer.get());
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) return archiveError(writer.get());
    return {};
  }

 private:
  // Checks one entry and points it into the destination.
  std::string prepare(archive_entry* entry) {
    const char* rawName = archive_entry_pathname(entry);
    std::string name = rawName ? rawName : "";
    if (!isContainedRelativePath(name)) return "Refusing archive entry outside the destination: " + name;
    const mode_t type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      return "Refusing special archive entry: " + name;
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !linkStaysInside(name, target))
        return "Refusing link leading outside the destination: " + name + " -> " + (target ? target : "");
    }
    if ((type == AE_IFLNK || archive_entry_hardlink(entry)) && !platform::archiveLinksAllowed())
      return "Refusing link in the archive: " + name;
    if (const char* hardlink = archive_entry_hardlink(entry)) {
      if (!isContainedRelativePath(hardlink)) return "Refusing hard link outside the destination: " + name;
      platform::archiveEntrySetHardlink(entry, destination_ / hardlink);
    }
    platform::archiveEntrySetPath(entry, destination_ / name);
    archive_entry_set_perm(entry, safePermissions(archive_entry_perm(entry), type == AE_IFDIR));
    return {};
  }

  // libarchive sets a file to the size its entry declares when the entry ends, whatever was
  // written: the claims count against the limit as well, or a few bytes of archive could leave
  // files of any length behind (sparse here, but whole on a copy to another file system).
  std::string countDeclaredSize(archive_entry* entry) {
    if (archive_entry_filetype(entry) != AE_IFREG || !archive_entry_size_is_set(entry)) return {};
    const la_int64_t declared = archive_entry_size(entry);
    if (declared <= 0) return {};
    if (static_cast<uint64_t>(declared) > limits_.max_total_bytes - declared_bytes_)
      return "archive expands to more than " + std::to_string(limits_.max_total_bytes) + " bytes";
    declared_bytes_ += static_cast<uint64_t>(declared);
    return {};
  }

  std::string copyData(archive* reader, archive* writer) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      int status = archive_read_data_block(reader, &block, &size, &offset);
      if (status == ARCHIVE_EOF) return {};
      if (status < ARCHIVE_WARN) return archiveError(reader);
      // Counted from what is really written, not from sizes the archive claims.
      total_bytes_ += size;
      if (total_bytes_ > limits_.max_total_bytes)
        return "archive expands to more than " + std::to_string(limits_.max_total_bytes) + " bytes";
      if (cancel_ && cancel_->cancelled()) return "extraction cancelled";
      // libarchive reports a failed or short write to disk (a full disk, a file-size limit) only
      // as a warning; the file would silently end up incomplete.
      if (archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK) return archiveError(writer);
    }
  }

  fs::path destination_;
  ExtractionLimits limits_;
  const CancelToken* cancel_;
  uint64_t total_bytes_ = 0;
  uint64_t declared_bytes_ = 0;
};

}  // namespace

bool UpdateManager::extractZip(const fs::path& archivePath, const fs::path& destination) {
  try {
    trace("Extracting ZIP: " + quoted(archivePath) + " to " + quoted(destination));
    // Resolving links in the destination's own path first: libarchive's link guard refuses
    // every link on the way, and only the ones the archive makes are of interest.
    const fs::path target = fs::canonical(destination);
    Extraction extraction(target, limits_, extract_cancel_);
    if (std::string failure = extraction.run(archivePath); !failure.empty()) {
      Logger::instance().error("ZIP extraction failed: " + failure);
      trace("Extract result: failed: " + failure);
      return false;
    }
    trace("Extract result: 0");
    if (fs::is_directory(target) && !fs::is_empty(target)) {
      trace("Extraction successful");
      return true;
    }
    Logger::instance().error("Extract directory is empty after extraction");
    trace("Extract directory is empty!");
    return false;
  } catch (const std::exception& e) {
    Logger::instance().error(std::string("Extract error: ") + e.what());
    trace(std::string("Extract error: ") + e.what());
    return false;
  }
}

namespace {

// Rename is the normal way (same file system, one step per top-level entry whatever its size);
// a copy is only the fallback when the two folders live on different file systems.
void placeEntry(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (fs::symlink_status(to, ec).type() != fs::file_type::not_found) fs::remove_all(to);
  fs::rename(from, to, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link) throw fs::filesystem_error("cannot move", from, to, ec);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks);
  fs::remove_all(from);
}

}  // namespace

std::size_t UpdateManager::moveExtractedItems(const fs::path& source, const fs::path& target) {
  // Listed first: entries leave the folder while we go, which a live listing need not survive.
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(source)) entries.push_back(entry.path());
  std::size_t moved = 0;
  for (const auto& entry : entries) {
    const fs::path name = entry.filename();
    const fs::path destination = target / name;
    try {
      trace("Moving: " + quoted(entry) + " -> " + quoted(destination));
      placeEntry(entry, destination);
      ++moved;
    } catch (const std::exception& e) {
      trace("Warning: Failed to move " + quoted(name) + ": " + e.what());
      Logger::instance().warn("Failed to move " + name.string() + ": " + e.what());
    }
  }
  trace("Moved " + std::to_string(moved) + " items");
  return moved;
}

void UpdateManager::cleanDirectory(const fs::path& path) {
  try {
    // remove_all does not follow a link planted under this name; it removes the link itself.
    if (fs::symlink_status(path).type() != fs::file_type::not_found) fs::remove_all(path);
  } catch (const std::exception& e) {
    Logger::instance().error(std::string("Failed to clean directory: ") + e.what());
  }
}

}  // namespace tavrin
