/*
 * Builds a ZIP build's manifest by reading the archive twice and cross-checking the two readings.
 * ZipFile gives bounded positioned reads; locateDirectory finds the central directory from the end
 * record or its ZIP64 form; readDirectory parses each central header; measureRanges sorts the
 * entries by local header offset and gives each the bytes up to the next one. readEntries then
 * reads every entry through libarchive, grouped by name, and each directory entry takes the first
 * unused reading of its name. hashLayout streams the file once for the whole-file, piece and range
 * digests, and every helper reports trouble by throwing Failure, which makeBuildManifest turns
 * into a NotMade outcome.
 */
#include "build_manifest.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "catalog.h"
#include "platform/hex_text.h"
#include "update/protocol/build_manifest.h"

namespace tavrin::service {
namespace fs = std::filesystem;

namespace {

// Record signatures of the ZIP format, compared against the first four bytes that le reads from
// each record.
constexpr uint32_t kLocalHeader = 0x04034b50;
constexpr uint32_t kCentralHeader = 0x02014b50;
constexpr uint32_t kEndOfCentralDirectory = 0x06054b50;
constexpr uint32_t kZip64End = 0x06064b50;
constexpr uint32_t kZip64Locator = 0x07064b50;
// The end record's fixed part; its comment, whose 16-bit length caps it at kMaxComment, follows
// it.
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kMaxComment = 0xffff;

// Thrown by every helper here; makeBuildManifest turns its reason into the NotMade message.
struct Failure {
  std::string reason;
};

// Little-endian value of `bytes` bytes, built from the last byte down: bytes 50 4b 03 04 with
// bytes = 4 give 0x04034b50.
uint64_t le(const unsigned char* p, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

// Positioned reads of the ZIP; a short read is a damaged archive.
class ZipFile {
 public:
  // The size is taken once from the file system, and every read is bounded by it, so bytes
  // appended later are never seen.
  explicit ZipFile(const fs::path& path) : in_(path, std::ios::binary) {
    std::error_code ec;
    size_ = fs::file_size(path, ec);
    if (!in_ || ec) throw Failure{"cannot read " + path.string()};
  }
  uint64_t size() const { return size_; }
  std::vector<unsigned char> read(uint64_t offset, uint64_t length) {
    // Written so that nothing can wrap: offset > size_ is tested first, which keeps size_ - offset
    // valid; size 100, offset 90, length 20 fails because 20 > 10.
    if (offset > size_ || length > size_ - offset) throw Failure{"a record lies outside the file"};
    std::vector<unsigned char> bytes(static_cast<std::size_t>(length));
    // A failed or short earlier read leaves fail or eof set, and seekg would do nothing until the
    // state is cleared.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
    if (static_cast<uint64_t>(in_.gcount()) != length) throw Failure{"cannot read the archive"};
    return bytes;
  }

 private:
  std::ifstream in_;
  uint64_t size_ = 0;
};

struct DirectoryEntry {
  std::string name;
  uint64_t local_offset = 0;
  uint64_t compressed_size = 0;
  // Left empty when the archive was not made on Unix, or when the high half of the attributes is
  // zero.
  std::optional<unsigned> unix_mode;  // permission and type bits, when made on Unix
  // Set by measureRanges; zero until then.
  uint64_t length = 0;                // filled once all offsets are known
};

// Where the central directory starts, how many bytes it takes, and how many entries it claims.
struct Directory {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t entries = 0;
};

// The central directory's place, from the end record (and its ZIP64 form where one is present).
Directory locateDirectory(ZipFile& zip) {
  if (zip.size() < kEndRecordSize) throw Failure{"not a ZIP archive"};
  // The end record lies within its 22 bytes plus the longest possible comment from the end; a
  // smaller file is read whole.
  const uint64_t tailSize = std::min<uint64_t>(zip.size(), kEndRecordSize + kMaxComment);
  const auto tail = zip.read(zip.size() - tailSize, tailSize);
  // The end record is the last signature whose comment length reaches exactly the file's end.
  std::optional<uint64_t> end;
  // Scans backwards from the last place a record fits, so the last match wins; the i-- > 0 form
  // lets i reach 0 without an unsigned wrap. Example: a 100-byte tail with a signature at 70 and
  // comment length 8 matches because 70 + 22 + 8 = 100.
  for (std::size_t i = tail.size() - kEndRecordSize + 1; i-- > 0;) {
    if (le(&tail[i], 4) == kEndOfCentralDirectory && i + kEndRecordSize + le(&tail[i + 20], 2) == tail.size()) {
      end = zip.size() - tailSize + i;
      break;
    }
  }
  if (!end) throw Failure{"not a ZIP archive (no end of central directory)"};
  // Turns the record's file offset back into an index within tail.
  const unsigned char* record = &tail[*end - (zip.size() - tailSize)];
  if (le(record + 4, 2) != 0 || le(record + 6, 2) != 0) throw Failure{"multi-volume archives are not supported"};
  // Directory offset at 16, size at 12, total entry count at 10.
  Directory directory{le(record + 16, 4), le(record + 12, 4), le(record + 10, 2)};
  uint64_t directoryEnd = *end;

  // The ZIP64 locator is the 20 bytes right before the end record, so it is looked for only when
  // that much precedes it.
  if (*end >= 20) {
    const auto locator = zip.read(*end - 20, 20);
    if (le(locator.data(), 4) == kZip64Locator) {
      if (le(&locator[16], 4) > 1) throw Failure{"multi-volume archives are not supported"};
      const uint64_t at = le(&locator[8], 8);
      // The ZIP64 end record must start before its locator; the 56-byte read below fails if it
      // would run past the file.
      if (at > *end - 20) throw Failure{"the ZIP64 end record lies outside the archive"};
      const auto record64 = zip.read(at, 56);
      if (le(record64.data(), 4) != kZip64End) throw Failure{"damaged ZIP64 end record"};
      if (le(&record64[16], 4) != 0 || le(&record64[20], 4) != 0)
        throw Failure{"multi-volume archives are not supported"};
      // The ZIP64 values replace the 32-bit and 16-bit ones outright.
      directory = {le(&record64[48], 8), le(&record64[40], 8), le(&record64[32], 8)};
      // The central directory must then end before the ZIP64 record instead of before the plain
      // end record.
      directoryEnd = at;
    }
  }
  if (directory.offset > directoryEnd || directory.size > directoryEnd - directory.offset)
    throw Failure{"the central directory lies outside the archive"};
  return directory;
}

// Reads the whole directory at once and parses exactly the claimed number of headers; bytes left
// after the last one are ignored.
std::vector<DirectoryEntry> readDirectory(ZipFile& zip, const Directory& directory) {
  const auto bytes = zip.read(directory.offset, directory.size);
  std::vector<DirectoryEntry> entries;
  std::size_t at = 0;
  while (entries.size() < directory.entries) {
    // 46 is the fixed size of a central header; at never exceeds bytes.size(), because the
    // variable part is checked before at advances.
    if (bytes.size() - at < 46 || le(&bytes[at], 4) != kCentralHeader) throw Failure{"damaged central directory"};
    const unsigned char* h = &bytes[at];
    const std::size_t nameLength = le(h + 28, 2);
    const std::size_t extraLength = le(h + 30, 2);
    const std::size_t commentLength = le(h + 32, 2);
    if (bytes.size() - at - 46 < nameLength + extraLength + commentLength) throw Failure{"damaged central directory"};
    DirectoryEntry entry;
    entry.name.assign(reinterpret_cast<const char*>(h + 46), nameLength);
    uint64_t uncompressed = le(h + 24, 4);
    entry.compressed_size = le(h + 20, 4);
    entry.local_offset = le(h + 42, 4);
    uint64_t disk = le(h + 34, 2);
    // ZIP64: the values that overflowed their 32-bit (16-bit) fields follow in this order.
    const unsigned char* extra = h + 46 + nameLength;
    // Each extra block is a 2-byte id, a 2-byte size and its data; a block claiming more than is
    // left ends the walk instead of failing.
    for (std::size_t e = 0; e + 4 <= extraLength;) {
      const uint64_t id = le(extra + e, 2);
      const std::size_t size = le(extra + e + 2, 2);
      if (e + 4 + size > extraLength) break;
      if (id == 0x0001) {
        const unsigned char* field = extra + e + 4;
        std::size_t left = size;
        // Only a field holding its all-ones marker is replaced, in the fixed order below: if only
        // the offset is marked, the block's first 8 bytes become local_offset. A marked field with
        // too few bytes left throws.
        auto take = [&](uint64_t& value, uint64_t marker, int width) {
          if (value != marker) return;
          if (left < static_cast<std::size_t>(width)) throw Failure{"damaged ZIP64 field of " + entry.name};
          value = le(field, width);
          field += width;
          left -= static_cast<std::size_t>(width);
        };
        take(uncompressed, 0xffffffff, 8);
        take(entry.compressed_size, 0xffffffff, 8);
        take(entry.local_offset, 0xffffffff, 8);
        take(disk, 0xffff, 4);
      }
      e += 4 + size;
    }
    if (disk != 0) throw Failure{"multi-volume archives are not supported"};
    // A high byte of 3 in "version made by" means Unix, and st_mode is in the top 16 bits of the
    // external attributes at 38.
    if ((le(h + 4, 2) >> 8) == 3) {  // made on Unix: st_mode in the high half of the attributes
      const unsigned mode = static_cast<unsigned>(le(h + 38, 4) >> 16);
      if (mode != 0) entry.unix_mode = mode;
    }
    entries.push_back(std::move(entry));
    at += 46 + nameLength + extraLength + commentLength;
  }
  return entries;
}

// Each entry's range runs from its local header to the next one (the last to the central
// directory); a local header that is missing, overlaps the one before or reaches past its range
// means offsets no client could rely on.
void measureRanges(ZipFile& zip, std::vector<DirectoryEntry>& entries, const Directory& directory) {
  // Sorted by offset so that each entry's neighbour bounds it; two entries at one offset fail the
  // check below.
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.local_offset < b.local_offset; });
  for (std::size_t i = 0; i < entries.size(); ++i) {
    DirectoryEntry& entry = entries[i];
    const uint64_t end = i + 1 < entries.size() ? entries[i + 1].local_offset : directory.offset;
    // An entry's range must at least hold the 30-byte fixed local header.
    if (entry.local_offset >= end || end - entry.local_offset < 30)
      throw Failure{"overlapping or misplaced entry " + entry.name};
    const auto header = zip.read(entry.local_offset, 30);
    if (le(header.data(), 4) != kLocalHeader) throw Failure{"no local header at the offset of " + entry.name};
    const uint64_t nameLength = le(&header[26], 2);
    // Header, name, local extra field and the central directory's compressed size; any bytes
    // between this and the next header still count in the entry's length.
    const uint64_t used = 30 + nameLength + le(&header[28], 2) + entry.compressed_size;
    if (used > end - entry.local_offset) throw Failure{"overlapping entry " + entry.name};
    // A client reads the entry from its local header: it must name the same entry.
    const auto name = zip.read(entry.local_offset + 30, nameLength);
    if (std::string(name.begin(), name.end()) != entry.name)
      throw Failure{"the local header of " + entry.name + " names another entry"};
    entry.length = end - entry.local_offset;
  }
}

// type is "file", "dir" or "link"; sha256 and size are set only for files, target only for links.
struct ReadEntry {
  std::string type;
  uint64_t size = 0;
  std::string sha256;
  std::string target;
};

// SHA-256 that starts over after each result.
class Sha256 {
 public:
  // restart throws when the context could not be allocated, so a constructed object is always
  // ready to hash.
  Sha256() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) { restart(); }
  void update(const void* data, std::size_t length) { EVP_DigestUpdate(context_.get(), data, length); }
  // Restarting after each result lets one object hash piece after piece, or range after range.
  std::string finish() {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), value, &length) != 1) throw Failure{"no SHA-256"};
    restart();
    return platform::hexText(value, length);
  }

 private:
  void restart() {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) throw Failure{"no SHA-256"};
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

// libarchive converts entry names between UTF-8 and the locale's character set; in the C locale
// every name outside ASCII would be lost. The reading thread uses a UTF-8 locale for as long as
// the reading lasts, so names come through unchanged (the process's locale stays as it is).
class Utf8ThreadLocale {
 public:
  // When this locale cannot be made, locale_ is null, the thread keeps its locale and the
  // destructor does nothing.
  Utf8ThreadLocale() : locale_(newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr)) {
    if (locale_) previous_ = uselocale(locale_);
  }
  ~Utf8ThreadLocale() {
    if (!locale_) return;
    uselocale(previous_);
    freelocale(locale_);
  }
  Utf8ThreadLocale(const Utf8ThreadLocale&) = delete;
  Utf8ThreadLocale& operator=(const Utf8ThreadLocale&) = delete;

 private:
  locale_t locale_;
  locale_t previous_ = nullptr;
};

// Every entry as libarchive reads it, by name; entries of the same name keep their order.
std::map<std::string, std::deque<ReadEntry>> readEntries(const fs::path& path, std::size_t& count) {
  const Utf8ThreadLocale utf8;
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), &archive_read_free);
  archive* a = reader.get();
  archive_read_support_format_zip_seekable(a);
  archive_read_support_filter_none(a);
  // Reads in blocks of 64 KiB.
  if (archive_read_open_filename(a, path.c_str(), 1 << 16) != ARCHIVE_OK)
    throw Failure{std::string("libarchive: ") + archive_error_string(a)};
  std::map<std::string, std::deque<ReadEntry>> entries;
  count = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::vector<char> buffer(1 << 16);
  archive_entry* entry = nullptr;
  while (true) {
    const int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF) break;
    // A warning still yields the entry; any other status besides end of archive aborts the
    // reading.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) throw Failure{std::string("libarchive: ") + archive_error_string(a)};
    const char* utf8 = archive_entry_pathname_utf8(entry);
    const char* name = utf8 ? utf8 : archive_entry_pathname(entry);
    if (!name) throw Failure{"an entry without a readable name"};
    ReadEntry read;
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG: {
        read.type = "file";
        // One context serves every file, initialised again for each.
        if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) throw Failure{"no SHA-256"};
        while (true) {
          // A negative result is a read error on this entry's data and aborts the whole reading.
          const la_ssize_t got = archive_read_data(a, buffer.data(), buffer.size());
          if (got < 0) throw Failure{std::string("libarchive: ") + name + ": " + archive_error_string(a)};
          if (got == 0) break;
          EVP_DigestUpdate(digest.get(), buffer.data(), static_cast<std::size_t>(got));
          read.size += static_cast<uint64_t>(got);
        }
        unsigned char value[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(digest.get(), value, &length);
        read.sha256 = platform::hexText(value, length);
        break;
      }
      case AE_IFDIR:
        read.type = "dir";
        break;
      case AE_IFLNK: {
        read.type = "link";
        const char* target = archive_entry_symlink_utf8(entry);
        if (!target) target = archive_entry_symlink(entry);
        if (!target) throw Failure{std::string("a link without a target: ") + name};
        read.target = target;
        break;
      }
      default:
        throw Failure{std::string("an entry that is neither file, folder nor link: ") + name};
    }
    // Entries sharing a name queue in the order libarchive returns them; makeBuildManifest takes
    // them from the front.
    entries[name].push_back(std::move(read));
    ++count;
  }
  return entries;
}


// One pass over the ZIP: the whole file's digest, each piece's, and each entry's range's.
void hashLayout(const fs::path& path, tavrin::BuildManifest& manifest) {
  // Depends on manifest.entries being in offset order with ranges that start at 0 and follow each
  // other without gaps, as makeBuildManifest arranges; bytes after the last range feed only the
  // pieces and the whole.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{"cannot read " + path.string()};
  Sha256 whole;
  Sha256 piece;
  Sha256 range;
  std::size_t entry = 0;
  int64_t inRange = 0;
  int64_t inPiece = 0;
  int64_t at = 0;
  std::vector<char> buffer(1 << 20);
  // Reads exactly build_size bytes; a file that has become shorter gives got <= 0 and fails.
  while (at < manifest.build_size) {
    in.read(buffer.data(), static_cast<std::streamsize>(std::min<int64_t>(buffer.size(), manifest.build_size - at)));
    const auto got = static_cast<int64_t>(in.gcount());
    if (got <= 0) throw Failure{"cannot read " + path.string()};
    whole.update(buffer.data(), static_cast<std::size_t>(got));
    for (int64_t used = 0; used < got;) {
      // The next boundary: of the piece, of the entry's range, or of what was read.
      int64_t step = std::min(got - used, manifest.piece_size - inPiece);
      if (entry < manifest.entries.size()) step = std::min(step, manifest.entries[entry].length - inRange);
      const char* bytes = buffer.data() + used;
      piece.update(bytes, static_cast<std::size_t>(step));
      inPiece += step;
      if (entry < manifest.entries.size()) {
        range.update(bytes, static_cast<std::size_t>(step));
        inRange += step;
        if (inRange == manifest.entries[entry].length) {
          // Finishing the range restarts its hash and moves to the next entry.
          manifest.entries[entry++].raw_sha256 = range.finish();
          inRange = 0;
        }
      }
      if (inPiece == manifest.piece_size) {
        manifest.pieces.push_back(piece.finish());
        inPiece = 0;
      }
      used += step;
    }
    at += got;
  }
  // A last, shorter piece is still hashed.
  if (inPiece > 0) manifest.pieces.push_back(piece.finish());
  if (entry != manifest.entries.size()) throw Failure{"the entries reach past the archive"};
  manifest.build_sha256 = whole.finish();
}

}  // namespace

// The order matters: measureRanges needs the directory, and hashLayout needs the entries in offset
// order, which the loop below keeps.
MadeManifest makeBuildManifest(const fs::path& path, const std::string& zipSha256) {
  try {
    ZipFile zip(path);
    const Directory directory = locateDirectory(zip);
    std::vector<DirectoryEntry> entries = readDirectory(zip, directory);
    measureRanges(zip, entries, directory);
    // Nothing may hide before the first entry: a client checks that it unpacks exactly the
    // described ranges, and bytes outside them would be read by some tools and not by others.
    if (!entries.empty() && entries.front().local_offset != 0)
      throw Failure{"bytes before the first entry that the central directory does not describe"};
    std::size_t readCount = 0;
    auto read = readEntries(path, readCount);
    // Catches an entry only one of the two readers sees.
    if (readCount != entries.size()) throw Failure{"libarchive and the central directory count different entries"};

    tavrin::BuildManifest manifest;
    manifest.build_size = static_cast<int64_t>(zip.size());
    manifest.piece_size = tavrin::BuildManifest::pieceSizeFor(manifest.build_size);
    // Equals directory.offset either way, since measureRanges ends the last range there.
    manifest.directory_offset = entries.empty() ? static_cast<int64_t>(directory.offset)
                                                : static_cast<int64_t>(entries.back().local_offset + entries.back().length);
    for (const DirectoryEntry& entry : entries) {
      auto match = read.find(entry.name);
      if (match == read.end() || match->second.empty())
        throw Failure{"libarchive does not read the entry " + entry.name + " under that name"};
      // Each directory entry of a name uses up one reading, so duplicates pair off in order.
      const ReadEntry content = std::move(match->second.front());
      match->second.pop_front();
      tavrin::ManifestEntry item;
      item.path = entry.name;
      if (content.type == "file") {
        item.kind = tavrin::ManifestEntry::Kind::File;
        item.size = static_cast<int64_t>(content.size);
        item.sha256 = content.sha256;
      } else if (content.type == "link") {
        item.kind = tavrin::ManifestEntry::Kind::Link;
        item.target = content.target;
      } else {
        item.kind = tavrin::ManifestEntry::Kind::Folder;
      }
      // Only the low 12 bits of a Unix mode are kept, so 0100755 gives 0755; without one, folders
      // get 0755 and files and links 0644.
      item.mode = entry.unix_mode ? (*entry.unix_mode & 07777) : (content.type == "dir" ? 0755 : 0644);
      // Offset and length come from the central directory, not from libarchive.
      item.offset = static_cast<int64_t>(entry.local_offset);
      item.length = static_cast<int64_t>(entry.length);
      manifest.entries.push_back(std::move(item));
    }
    hashLayout(path, manifest);
    // An empty zipSha256 skips the comparison.
    if (!zipSha256.empty() && zipSha256 != manifest.build_sha256) throw Failure{"the build changed while it was read"};

    std::string text = manifest.toText();
    // What the launcher would refuse is not offered: it would only cost every client a fetch.
    std::string refusal;
    if (!tavrin::BuildManifest::parse(text, &refusal)) throw Failure{refusal};
    return text;
  } catch (const Failure& failure) {
    // Every Failure, from any helper, ends here with its reason.
    return tavrin::Failure{ManifestError::NotMade, failure.reason};
  } catch (const std::exception& e) {  // e.g. a name that is not UTF-8 has no JSON form
    return tavrin::Failure{ManifestError::NotMade, std::string(e.what())};
  }
}

}  // namespace tavrin::service
