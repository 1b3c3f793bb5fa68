// Archive extraction and placement of the extracted entries into the installation directory.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "log/logger.h"
#include "log/trace.h"
#include "platform/archive_paths.h"
#include "platform/file_io.h"
#include "platform/thread_locale.h"
#include "platform/utf8_path.h"
#include "platform/file_stamp.h"
#include "platform/system_paths.h"
#include "update/install/archive_extraction.h"
#include "update/protocol/entry_names.h"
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

ExtractionResult unreadable(archive* reader) { return Failure{ExtractError::Unreadable, archiveError(reader)}; }
ExtractionResult writeFailed(archive* writer) { return Failure{ExtractError::WriteFailed, archiveError(writer)}; }
ExtractionResult refused(std::string why) { return Failure{ExtractError::Refused, std::move(why)}; }
ExtractionResult notListed(std::string why) { return Failure{ExtractError::NotListed, std::move(why)}; }
ExtractionResult tooLarge(uint64_t limit) {
  return Failure{ExtractError::TooLarge, "archive expands to more than " + std::to_string(limit) + " bytes"};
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

// A path below the destination as the file system walks it: the names between the "/"
// separators, without the empty and "." ones (which libarchive drops as well).
using Components = std::vector<std::string>;

Components splitPath(std::string_view path) {
  Components parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

std::string joinPath(const Components& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// The symbolic links in the destination, kept in memory. Links are judged against the tree
// as it stands, the links extracted before them included, and nothing is ever written through
// a link, so the per-entry walk of every folder on the way that libarchive's own guard does
// (several system calls per folder, per entry) is not needed.
class LinkTree {
 public:
  // The links already present (none when the destination is a fresh folder).
  explicit LinkTree(const fs::path& root) {
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_symlink())
        links_[it->path().lexically_relative(root).generic_string()] = fs::read_symlink(it->path()).string();
    }
  }

  // The link an entry at `path` would be written through (a folder on the way is one), or the
  // link where a folder would be made (libarchive would take the link's target as that folder).
  std::optional<std::string> linkOnTheWay(const Components& path, bool directory) const {
    if (links_.empty()) return std::nullopt;
    std::string prefix;
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (i) prefix += '/';
      prefix += path[i];
      const bool last = i + 1 == path.size();
      if ((!last || directory) && links_.count(prefix)) return prefix;
    }
    return std::nullopt;
  }

  bool isLink(const Components& path) const { return !links_.empty() && links_.count(joinPath(path, path.size())); }

  // Records what now stands at `path`: a link to `target`, or (nullptr) something else.
  void placed(const Components& path, const std::string* target) {
    if (target)
      links_[joinPath(path, path.size())] = *target;
    else if (!links_.empty())
      links_.erase(joinPath(path, path.size()));
  }

  // True when a link at `path` to `target` resolves inside the root, following the links in
  // the tree the way the system would, and never stepping above the root on the way (a path
  // that goes up and comes back down through the root's parent is outside too). A name that is
  // not a link counts as a folder, whatever it is or will be.
  bool staysInside(const Components& path, const std::string& target) {
    if (target.empty() || target[0] == '/' || target[0] == '\\') return false;
    Components at(path.begin(), path.end() - 1);  // the folder holding the link
    Components pending = splitRaw(target);        // reversed: next step at the back
    int expansions = 0;
    while (!pending.empty()) {
      if (++steps_ > kMaxSteps) return false;
      std::string step = std::move(pending.back());
      pending.pop_back();
      if (step.empty() || step == ".") continue;
      if (step == "..") {
        if (at.empty()) return false;
        at.pop_back();
        continue;
      }
      at.push_back(std::move(step));
      auto link = links_.find(joinPath(at, at.size()));
      if (link == links_.end()) continue;
      // The system's own limit on links followed in one resolution: a loop ends there too.
      if (++expansions > 40) return false;
      at.pop_back();
      const std::string& next = link->second;
      if (next.empty() || next[0] == '/' || next[0] == '\\') return false;
      Components more = splitRaw(next);
      pending.insert(pending.end(), more.begin(), more.end());
    }
    return true;
  }

  // Every link against the tree as extraction left it: a later entry (a link put where a
  // folder was, or a link replaced) can change where an earlier link leads. Empty when all
  // stay inside, else the first one that does not.
  std::optional<std::string> firstLeadingOutside() {
    for (const auto& [name, target] : links_) {
      if (!staysInside(splitPath(name), target)) return name + " -> " + target;
    }
    return std::nullopt;
  }

 private:
  // Bounds the work a hostile archive can cause with many long chains of links.
  static constexpr uint64_t kMaxSteps = 20'000'000;

  // The steps of a link target in reverse order, ".." and "." kept.
  static Components splitRaw(const std::string& target) {
    Components parts;
    std::size_t end = target.size();
    for (;;) {
      const std::size_t slash = end == 0 ? std::string::npos : target.rfind('/', end - 1);
      const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
      if (end > begin) parts.emplace_back(target, begin, end - begin);
      if (slash == std::string::npos) break;
      end = slash;
    }
    return parts;
  }

  std::unordered_map<std::string, std::string> links_;  // path below the root -> target
  uint64_t steps_ = 0;
};

// The name of an entry as UTF-8 (or as the bytes the archive holds when it does not say how
// they are encoded); nullopt when the archive gives no usable name.
std::optional<std::string> entryName(archive_entry* entry) {
  // Through the seam: the system's 8-bit code page, which cannot spell every name, must not
  // come between libarchive and the path conversions.
  std::optional<std::string> name = platform::archiveEntryName(entry);
  if (!name || name->empty()) return std::nullopt;
  return name;
}


// Starts the write-back of extracted files on a thread of its own: asking for it can wait
// for the disk's queue, which the extraction itself must never do. What it has not reached
// when the extraction ends is left to the final flush.
class WritebackThread {
 public:
  WritebackThread() = default;
  ~WritebackThread() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
      pending_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  WritebackThread(const WritebackThread&) = delete;
  WritebackThread& operator=(const WritebackThread&) = delete;

  void add(fs::path file) {
    {
      std::lock_guard guard(lock_);
      pending_.push_back(std::move(file));
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock guard(lock_);
    for (;;) {
      wake_.wait(guard, [this] { return stopping_ || !pending_.empty(); });
      if (stopping_) return;
      const fs::path file = std::move(pending_.front());
      pending_.pop_front();
      guard.unlock();
      platform::startWriteback(file);
      guard.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<fs::path> pending_;
  bool stopping_ = false;
  std::thread thread_;
};

class Extraction {
 public:
  Extraction(fs::path destination, ExtractionLimits limits, const CancelToken* cancel, const ExpectedEntries* expected,
             VerifiedStamps* stamps)
      : destination_(std::move(destination)),
        limits_(limits),
        cancel_(cancel),
        links_(destination_),
        expected_(expected),
        stamps_(stamps) {
    if (expected_) {
      for (std::size_t i = 0; i < expected_->entries.size(); ++i) expected_index_.emplace(expected_->entries[i]->path, i);
      matched_.assign(expected_->entries.size(), false);
    }
  }

  using Opener = std::function<int(archive*)>;

  ExtractionResult run(const Opener& open, bool streamed) {
    // Names flagged as UTF-8 (what most producers write for anything outside ASCII) are
    // converted by libarchive to the thread's character set, which fails in the "C" locale the
    // launcher runs in; with UTF-8 they come through unchanged (normalised to NFC).
    platform::ThreadUtf8Locale utf8;
    ArchiveReader reader(archive_read_new(), archive_read_free);
    ArchiveWriter writer(archive_write_disk_new(), archive_write_free);
    if (!reader || !writer) return Failure{ExtractError::WriteFailed, "cannot allocate libarchive objects"};
    if (streamed)
      archive_read_support_format_zip_streamable(reader.get());
    else
      archive_read_support_format_zip(reader.get());
    // The CRC-32 stays checked: it is what tells a decoder's fault from the proven input, whose
    // decoded files are not hashed again.
    // Entries are given as absolute paths under the (canonical) destination, so libarchive's
    // absolute-path refusal cannot be used; entry names are checked before joining. Links are
    // guarded by LinkTree instead of ARCHIVE_EXTRACT_SECURE_SYMLINKS, and an existing file is
    // still replaced without ARCHIVE_EXTRACT_UNLINK (libarchive removes what is in the way when
    // creating fails), which saves a removal attempt per entry.
    archive_write_disk_set_options(writer.get(),
                                   ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (open(reader.get()) != ARCHIVE_OK) return unreadable(reader.get());

    uint64_t entries = 0;
    archive_entry* entry = nullptr;
    for (;;) {
      int status = archive_read_next_header(reader.get(), &entry);
      if (status == ARCHIVE_EOF) break;
      // A warning here means a damaged header (sizes or checksums that disagree between the
      // entry and the central directory, a name that is not valid UTF-8): refused as well.
      if (status != ARCHIVE_OK) return unreadable(reader.get());
      if (++entries > limits_.max_entries)
        return Failure{ExtractError::TooLarge, "archive holds more than " + std::to_string(limits_.max_entries) + " entries"};
      Components path;
      if (auto prepared = prepare(entry, path); !prepared) return prepared;
      if (path.empty()) continue;  // "./": the destination itself, which exists already
      if (auto counted = countDeclaredSize(entry); !counted) return counted;
      if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) return writeFailed(writer.get());
      const bool isLink = archive_entry_filetype(entry) == AE_IFLNK;
      links_.placed(path, isLink ? &link_target_ : nullptr);
      const bool listedFile = expected_ && archive_entry_filetype(entry) == AE_IFREG;
      content_bytes_ = 0;
      if (hasData(entry)) {
        if (auto copied = copyData(reader.get(), writer.get(), entry); !copied) return copied;
      }
      if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) return writeFailed(writer.get());
      const fs::path placed = destination_ / platform::pathFromUtf8(entry_name_);
      if (listedFile) {
        if (auto kept = keepProvenFile(placed); !kept) return kept;
      }
      // Written back while the rest unpacks, so that making the build durable at the end
      // waits for little.
      if (hasData(entry)) writeback_.add(placed);
    }
    if (auto outside = links_.firstLeadingOutside())
      return refused("Refusing link leading outside the destination: " + *outside);
    if (archive_write_close(writer.get()) != ARCHIVE_OK) return writeFailed(writer.get());
    if (expected_ && matched_count_ != expected_->entries.size())
      return notListed("the archive lacks " + expected_->entries[firstUnmatched()]->path + ", which its manifest lists");
    return {};
  }

 private:
  // Checks one entry and points it into the destination; `path` receives its components.
  ExtractionResult prepare(archive_entry* entry, Components& path) {
    const std::optional<std::string> name = entryName(entry);
    if (!name || !isContainedRelativePath(*name))
      return refused("Refusing archive entry outside the destination: " + name.value_or(""));
    entry_name_ = *name;
    path = splitPath(*name);
    const mode_t type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) return refused("Refusing special archive entry: " + *name);
    if (path.empty()) {
      if (type == AE_IFDIR) return {};
      return refused("Refusing archive entry outside the destination: " + *name);
    }
    if (auto link = links_.linkOnTheWay(path, type == AE_IFDIR)) return refused("Refusing archive entry through a link: " + *link);
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      link_target_ = target ? target : "";
      if (!target || !links_.staysInside(path, link_target_))
        return refused("Refusing link leading outside the destination: " + *name + " -> " + link_target_);
    }
    if ((type == AE_IFLNK || archive_entry_hardlink(entry)) && !platform::archiveLinksAllowed())
      return refused("Refusing link in the archive: " + *name);
    if (const char* hardlink = archive_entry_hardlink(entry)) {
      const Components linked = splitPath(hardlink);
      // A hard link to a symbolic link would be a second link that no check has seen.
      if (!isContainedRelativePath(hardlink) || linked.empty() || links_.linkOnTheWay(linked, false) || links_.isLink(linked))
        return refused("Refusing hard link outside the destination: " + *name);
      platform::archiveEntrySetHardlink(entry, destination_ / platform::pathFromUtf8(hardlink));
    }
    if (auto added = names_.add(*name, type == AE_IFDIR); !added) return refused("Refusing archive entry: " + added.message());
    uint32_t perm = archive_entry_perm(entry);
    if (expected_) {
      const ManifestEntry* described = nullptr;
      if (auto matched = matchExpected(*name, type, described); !matched) return matched;
      // The manifest's permissions are the central directory's; the local headers a streamed
      // read sees carry none.
      perm = described->mode;
      expected_entry_ = described;
    }
    platform::archiveEntrySetPath(entry, destination_ / platform::pathFromUtf8(*name));
    archive_entry_set_perm(entry, safePermissions(perm, type == AE_IFDIR));
    return {};
  }

  // The manifest's entry for the one being read: the next one when the archive is read from its
  // start, else the one of that name; each exactly once, of the same kind.
  ExtractionResult matchExpected(const std::string& name, mode_t type, const ManifestEntry*& described) {
    std::size_t index = 0;
    if (expected_->in_order) {
      index = matched_count_;
      if (index >= expected_->entries.size() || expected_->entries[index]->path != name)
        return notListed("the archive holds " + name + " where its manifest lists " +
                         (index < expected_->entries.size() ? expected_->entries[index]->path : std::string("nothing more")));
    } else {
      const auto found = expected_index_.find(name);
      if (found == expected_index_.end()) return notListed("the archive holds " + name + ", which its manifest does not list");
      index = found->second;
    }
    if (matched_[index]) return notListed("the archive holds " + name + " twice");
    described = expected_->entries[index];
    const bool sameKind = (described->kind == ManifestEntry::Kind::File && type == AE_IFREG) ||
                          (described->kind == ManifestEntry::Kind::Folder && type == AE_IFDIR) ||
                          (described->kind == ManifestEntry::Kind::Link && type == AE_IFLNK);
    if (!sameKind) return notListed(name + " is of another kind than its manifest says");
    if (type == AE_IFLNK && link_target_ != described->target) return notListed(name + " leads elsewhere than its manifest says");
    matched_[index] = true;
    ++matched_count_;
    return {};
  }

  std::size_t firstUnmatched() const {
    return static_cast<std::size_t>(std::find(matched_.begin(), matched_.end(), false) - matched_.begin());
  }

  // A listed file decoded from proven archive bytes (with its CRC-32 checked) is the manifest's
  // file: its content digest is not computed again, only its length held against the
  // manifest's, and its stamp kept so that the next update can take it over unread.
  ExtractionResult keepProvenFile(const fs::path& placed) {
    if (content_bytes_ != expected_entry_->size)
      return notListed(expected_entry_->path + " does not hold what its manifest says");
    if (stamps_) {
      const auto stamp = platform::stampOf(placed);
      if (!stamp) return Failure{ExtractError::WriteFailed, "cannot read back " + expected_entry_->path};
      (*stamps_)[expected_entry_->path] = *stamp;
    }
    return {};
  }

  // A regular file with content. An entry that declares no content has none to read (as
  // bsdtar does): reading it anyway fails for a zero-length LZMA entry, whose few bytes of
  // compressed stream end-marker the decoder refuses.
  static bool hasData(archive_entry* entry) {
    if (archive_entry_filetype(entry) != AE_IFREG) return false;
    return !archive_entry_size_is_set(entry) || archive_entry_size(entry) > 0;
  }

  // libarchive sets a file to the size its entry declares when the entry ends, whatever was
  // written: the claims count against the limit as well, or a few bytes of archive could leave
  // files of any length behind (sparse here, but whole on a copy to another file system).
  ExtractionResult countDeclaredSize(archive_entry* entry) {
    if (archive_entry_filetype(entry) != AE_IFREG || !archive_entry_size_is_set(entry)) return {};
    const la_int64_t declared = archive_entry_size(entry);
    if (declared <= 0) return {};
    if (static_cast<uint64_t>(declared) > limits_.max_total_bytes - declared_bytes_) return tooLarge(limits_.max_total_bytes);
    declared_bytes_ += static_cast<uint64_t>(declared);
    return {};
  }

  ExtractionResult copyData(archive* reader, archive* writer, archive_entry* entry) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    la_int64_t end = 0;
    for (;;) {
      int status = archive_read_data_block(reader, &block, &size, &offset);
      if (status == ARCHIVE_EOF) {
        // libarchive compares only the low 32 bits of the length and then pads the file to the
        // declared size: an entry declaring 4 GiB more than it holds would leave 4 GiB of zeros.
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) != end)
          return Failure{ExtractError::Unreadable, "Archive entry " + entry_name_ + " holds " + std::to_string(end) +
                                                       " bytes but declares " + std::to_string(archive_entry_size(entry))};
        return {};
      }
      // The end of an entry whose CRC-32 or length does not match what the archive states
      // comes as a warning; the content is damaged, so it fails like any other error.
      if (status != ARCHIVE_OK) return unreadable(reader);
      // Counted from what is really written, not from sizes the archive claims.
      total_bytes_ += size;
      if (total_bytes_ > limits_.max_total_bytes) return tooLarge(limits_.max_total_bytes);
      if (cancel_ && cancel_->cancelled()) return Failure{ExtractError::Cancelled, "extraction cancelled"};
      // libarchive reports a failed or short write to disk (a full disk, a file-size limit) only
      // as a warning; the file would silently end up incomplete.
      for (std::size_t done = 0; done < size;) {
        const std::size_t slice = std::min(platform::kWriteSlice, size - done);
        if (archive_write_data_block(writer, static_cast<const char*>(block) + done, slice,
                                     offset + static_cast<la_int64_t>(done)) != ARCHIVE_OK)
          return writeFailed(writer);
        done += slice;
      }
      content_bytes_ += static_cast<int64_t>(size);
      end = std::max(end, offset + static_cast<la_int64_t>(size));
    }
  }

  fs::path destination_;
  ExtractionLimits limits_;
  const CancelToken* cancel_;
  LinkTree links_;
  EntryNameSet names_;
  std::string entry_name_;   // of the entry being extracted, as the archive names it
  std::string link_target_;  // of the entry being prepared, when it is a link
  uint64_t total_bytes_ = 0;
  uint64_t declared_bytes_ = 0;

  // With a manifest: what the archive must hold, and how far it got.
  const ExpectedEntries* expected_;
  VerifiedStamps* stamps_;
  std::unordered_map<std::string, std::size_t> expected_index_;
  std::vector<bool> matched_;
  std::size_t matched_count_ = 0;
  const ManifestEntry* expected_entry_ = nullptr;  // of the entry being extracted
  int64_t content_bytes_ = 0;  // of the entry being extracted, as written

  WritebackThread writeback_;
};

// libarchive's reading callbacks over a function that hands out the next bytes.
struct StreamSource {
  std::function<int64_t(void*, int64_t)> read;
  std::vector<char> buffer = std::vector<char>(256 << 10);
};

la_ssize_t readFromSource(archive* a, void* user, const void** block) {
  auto* source = static_cast<StreamSource*>(user);
  const int64_t got = source->read(source->buffer.data(), static_cast<int64_t>(source->buffer.size()));
  if (got < 0) {
    archive_set_error(a, EIO, "the archive could not be read further");
    return -1;
  }
  *block = source->buffer.data();
  return static_cast<la_ssize_t>(got);
}

}  // namespace

uint32_t safePermissions(uint32_t perm, bool directory) {
  // Nobody but the user may change an installed program, whatever the archive says, and the
  // user's own umask takes away what it takes from any file they make.
  perm &= 0755 & ~platform::fileCreationMask();
  return directory ? (perm | 0700) : (perm | 0600);
}

ExpectedEntries ExpectedEntries::all(const BuildManifest& manifest, bool inOrder) {
  ExpectedEntries expected;
  expected.in_order = inOrder;
  expected.entries.reserve(manifest.entries.size());
  for (const auto& entry : manifest.entries) expected.entries.push_back(&entry);
  return expected;
}

ExtractionResult extractZipFile(const fs::path& archivePath, const fs::path& destination, ExtractionLimits limits,
                           const CancelToken* cancel, const ExpectedEntries* expected, VerifiedStamps* stamps) {
  try {
    Extraction extraction(destination, limits, cancel, expected, stamps);
    return extraction.run([&](archive* a) { return platform::archiveOpenFile(a, archivePath, 1 << 20); }, false);
  } catch (const std::exception& e) {
    return Failure{ExtractError::WriteFailed, e.what()};
  }
}

ExtractionResult extractZipStream(const std::function<int64_t(void*, int64_t)>& read, const fs::path& destination,
                             ExtractionLimits limits, const CancelToken* cancel, const ExpectedEntries& expected,
                             VerifiedStamps* stamps) {
  try {
    Extraction extraction(destination, limits, cancel, &expected, stamps);
    StreamSource source{read};
    return extraction.run(
        [&](archive* a) { return archive_read_open(a, &source, nullptr, readFromSource, nullptr); }, true);
  } catch (const std::exception& e) {
    return Failure{ExtractError::WriteFailed, e.what()};
  }
}

void reportExtractionFailure(const ExtractionResult& extraction) {
  if (extraction) {
    Logger::instance().console(LogLevel::Error, "Extract directory is empty!");
  } else {
    Logger::instance().console(LogLevel::Error, "Extract result: failed: " + extraction.message());
  }
}

bool UpdateManager::extractZip(const fs::path& archivePath, const fs::path& destination) {
  try {
    Logger::instance().console(LogLevel::Info, "Extracting ZIP: " + quoted(archivePath) + " to " + quoted(destination));
    // Links in the destination's own path are resolved once, here; the ones below it are the
    // extraction's business.
    const fs::path target = fs::canonical(destination);
    if (const ExtractionResult extracted = extractZipFile(archivePath, target, limits_, nullptr); !extracted) {
      reportExtractionFailure(extracted);
      return false;
    }
    Logger::instance().console(LogLevel::Info, "Extract result: 0");
    if (fs::is_directory(target) && !fs::is_empty(target)) {
      Logger::instance().console(LogLevel::Info, "Extraction successful");
      return true;
    }
    reportExtractionFailure(ExtractionResult{});
    return false;
  } catch (const std::exception& e) {
    Logger::instance().console(LogLevel::Error, std::string("Extract error: ") + e.what());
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
  fs::copy(from, to,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks);
  fs::remove_all(from);
}

}  // namespace

std::size_t moveExtractedItems(const fs::path& source, const fs::path& target) {
  // Listed first: entries leave the folder while we go, which a live listing need not survive.
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(source)) entries.push_back(entry.path());
  std::size_t moved = 0;
  for (const auto& entry : entries) {
    const fs::path name = entry.filename();
    const fs::path destination = target / name;
    try {
      Logger::instance().event(LogLevel::Info, "install.move", "Moving: " + quoted(entry) + " -> " + quoted(destination));
      placeEntry(entry, destination);
      ++moved;
    } catch (const std::exception& e) {
      Logger::instance().console(LogLevel::Warn, "Warning: Failed to move " + quoted(name) + ": " + e.what());
    }
  }
  Logger::instance().event(LogLevel::Info, "install.moved", "Moved " + std::to_string(moved) + " items");
  return moved;
}

void cleanDirectory(const fs::path& path) {
  try {
    // remove_all does not follow a link planted under this name; it removes the link itself.
    if (fs::symlink_status(path).type() != fs::file_type::not_found) fs::remove_all(path);
  } catch (const std::exception& e) {
    Logger::instance().error(std::string("Failed to clean directory: ") + e.what());
  }
}

}  // namespace tavrin
