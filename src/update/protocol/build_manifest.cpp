/*
 * Parses and writes the JSON manifest describing a build archive: its size and digest, a digest
 * per fixed-size piece, and entries with their archive byte ranges and optional content chunks.
 * parse refuses anything oversized, malformed or inconsistent: the pieces must exactly cover
 * build_size, the entries must tile the archive from byte 0 up to directory_offset, names must be
 * plain relative paths accepted by EntryNameSet, and chunks must tile each file's content. Any
 * exception from a missing member or wrong type becomes a refusal whose reason goes to *why.
 * toText writes the same members back, choosing the chunked format only when some entry has
 * chunks.
 */
#include "update/protocol/build_manifest.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "update/protocol/entry_names.h"

namespace tavrin {

namespace {

// Lowercase only, 64 characters; sameDigest below compares without regard to case.
bool isHexDigest(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A name for something inside the build: relative, no "..", "." or empty step, no backslash
// or drive letter (which Windows would read as a separator or a root). Files are copied and
// linked under these names, so one that leads elsewhere would write outside the new build.
bool isPlainRelativePath(const std::string& path) {
  // A colon anywhere is refused, not only after a drive letter, so "a:b" fails too.
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string::npos || path.find(':') != std::string::npos ||
      path.find('\0') != std::string::npos)
    return false;
  std::size_t start = 0;
  // Example: "bin/tool/" (9 characters) gives end 8, so the steps are "bin" and "tool"; "a//b"
  // yields an empty step and is refused.
  const std::size_t end = path.back() == '/' ? path.size() - 1 : path.size();  // a folder's trailing slash
  // The loop ends once start passes end, after the last step has been checked.
  while (start <= end) {
    std::size_t stop = path.find('/', start);
    if (stop == std::string::npos || stop > end) stop = end;
    const std::string step = path.substr(start, stop - start);
    if (step.empty() || step == "." || step == "..") return false;
    start = stop + 1;
  }
  return true;
}

// A whole number of the document: a fraction, a huge value or another type is a malformed
// manifest (converting such a float to an integer is undefined behaviour).
int64_t integerMember(const nlohmann::json& object, const char* name) {
  const auto& value = object.at(name);
  // Unsigned values also count as integers to is_number_integer, so ones above INT64_MAX are
  // caught first instead of wrapping in get<int64_t>; floats and other types fail the next check.
  if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
    throw std::out_of_range(std::string(name) + " out of range");
  if (!value.is_number_integer()) throw std::invalid_argument(std::string(name) + " is not a whole number");
  return value.get<int64_t>();
}

std::string digestMember(const nlohmann::json& object, const char* name) {
  // A non-string member throws from get, and parse turns that into a refusal.
  std::string digest = object.at(name).get<std::string>();
  if (!isHexDigest(digest)) throw std::invalid_argument(std::string(name) + " is not a SHA-256 digest");
  return digest;
}

const char* kindName(ManifestEntry::Kind kind) {
  switch (kind) {
    case ManifestEntry::Kind::Folder: return "dir";
    case ManifestEntry::Kind::Link: return "link";
    // File and any other value are written as "file".
    default: return "file";
  }
}

// The local header before an entry's data: signature and fixed fields, then the name.
constexpr int64_t kLocalHeaderSize = 30;

// The chunks of `entry` from `list`, or why they cannot be: they must tile the file's content
// (so that the file is made of them and of nothing else), and their archive ranges must follow
// one another inside the entry's range after its local header (so that each range is the
// entry's own bytes, fetched once and proven before it is decoded).
std::optional<std::string> readChunks(const nlohmann::json& list, ManifestEntry& entry, std::size_t& total) {
  // Chunk lists on folders or links are refused.
  if (entry.kind != ManifestEntry::Kind::File) return "chunks of something that is not a file";
  if (!list.is_array() || list.empty()) return "an empty chunk list";
  // The total counts chunks across all entries, so kMaxChunks bounds the whole manifest, checked
  // before any item is read.
  total += list.size();
  if (total > BuildManifest::kMaxChunks) return "too many chunks";
  entry.chunks.reserve(list.size());
  int64_t content = 0;
  // Example: an entry at offset 1000 named "bin/a" (5 bytes) has its data no earlier than 1035.
  // The first chunk may start later, leaving room for extra header fields; later chunks must
  // follow exactly.
  int64_t raw = entry.offset + kLocalHeaderSize + static_cast<int64_t>(entry.path.size());
  const int64_t rawEnd = entry.offset + entry.length;
  for (const auto& item : list) {
    ManifestChunk chunk;
    chunk.offset = integerMember(item, "offset");
    chunk.length = integerMember(item, "length");
    chunk.sha256 = digestMember(item, "sha256");
    chunk.raw_offset = integerMember(item, "raw_offset");
    chunk.raw_length = integerMember(item, "raw_length");
    if (item.contains("raw_sha256")) chunk.raw_sha256 = digestMember(item, "raw_sha256");
    // Example: a 300-byte file may be chunked as 200 at offset 0 then 100 at offset 200; any
    // further chunk would exceed entry.size.
    if (chunk.offset != content || chunk.length <= 0 || chunk.length > ContentChunker::kMaxChunk ||
        chunk.length > entry.size - content)
      return "chunks that do not tile the file, overlap or exceed the chunk size";
    if (chunk.raw_offset < raw || (!entry.chunks.empty() && chunk.raw_offset != raw))
      return "chunk ranges that are not consecutive after the entry's header";
    // raw_length may not run past the entry's own range.
    if (chunk.raw_length <= 0 || chunk.raw_length > BuildManifest::kMaxRawChunk ||
        chunk.raw_length > rawEnd - chunk.raw_offset)
      return "a chunk range outside its entry";
    if (!entry.chunks.empty() && chunk.compressed() != entry.chunks.front().compressed())
      return "an entry with both stored and compressed chunks";
    // A stored chunk's archive bytes are its content, so both lengths must match.
    if (!chunk.compressed() && chunk.raw_length != chunk.length) return "a stored chunk of another length";
    content += chunk.length;
    raw = chunk.raw_offset + chunk.raw_length;
    entry.chunks.push_back(std::move(chunk));
  }
  // Chunks ending short of entry.size leave content unaccounted for.
  if (content != entry.size) return "chunks that do not reach the end of the file";
  return std::nullopt;
}

}  // namespace

// Starts at 1 MiB and doubles while the build would have more than 16384 whole pieces. Example: 20
// GiB gives 20480 pieces at 1 MiB, so 2 MiB (10240 pieces) is returned. kMaxPieceSize caps the
// doubling.
int64_t BuildManifest::pieceSizeFor(int64_t buildSize) {
  int64_t size = 1 << 20;
  while (size < kMaxPieceSize && buildSize / size > 16384) size *= 2;
  return size;
}

std::optional<BuildManifest> BuildManifest::parse(const std::string& text, std::string* why) {
  // Records the reason only when the caller passed a place for it.
  auto refuse = [&](const std::string& reason) -> std::optional<BuildManifest> {
    if (why) *why = reason;
    return std::nullopt;
  };
  // The size limit is applied before any parsing.
  if (static_cast<int64_t>(text.size()) > kMaxTextBytes) return refuse("the manifest is larger than the limit");
  try {
    const auto json = nlohmann::json::parse(text);
    const std::string format = json.at("format").get<std::string>();
    if (format != kFormat && format != kFormatWithoutChunks) return refuse("unknown manifest format");
    // Chunk lists are read only under kFormat; under the other format they are ignored.
    const bool chunked = format == kFormat;
    BuildManifest manifest;
    manifest.build_size = integerMember(json, "build_size");
    manifest.build_sha256 = digestMember(json, "build_sha256");
    if (manifest.build_size <= 0) return refuse("no build size");

    manifest.piece_size = integerMember(json, "piece_size");
    // Example: 3 MiB is refused because 3 MiB & (3 MiB − 1) is not zero; only powers of two within
    // the limits pass.
    if (manifest.piece_size < kMinPieceSize || manifest.piece_size > kMaxPieceSize ||
        (manifest.piece_size & (manifest.piece_size - 1)) != 0)
      return refuse("an impossible piece size");
    const auto& pieces = json.at("pieces");
    // Ceiling division: a 2.5 MiB build with 1 MiB pieces needs 3 digests, the last covering a
    // partial piece.
    const int64_t pieceCount = (manifest.build_size + manifest.piece_size - 1) / manifest.piece_size;
    if (!pieces.is_array() || static_cast<int64_t>(pieces.size()) != pieceCount)
      return refuse("the pieces do not cover the archive");
    manifest.pieces.reserve(pieces.size());
    for (const auto& piece : pieces) {
      manifest.pieces.push_back(piece.get<std::string>());
      if (!isHexDigest(manifest.pieces.back())) return refuse("a piece without a digest");
    }

    manifest.directory_offset = integerMember(json, "directory_offset");
    // A directory_offset equal to build_size is accepted.
    if (manifest.directory_offset < 0 || manifest.directory_offset > manifest.build_size)
      return refuse("the central directory lies outside the archive");
    const auto& entries = json.at("entries");
    // A non-array is refused with the same message as an oversized list.
    if (!entries.is_array() || entries.size() > kMaxEntries) return refuse("too many entries");
    manifest.entries.reserve(entries.size());
    EntryNameSet names;
    int64_t end = 0;
    std::size_t chunks = 0;
    for (const auto& item : entries) {
      ManifestEntry entry;
      entry.path = item.at("path").get<std::string>();
      const std::string kind = item.at("type").get<std::string>();
      // An absent mode is 0; 07777 admits the permission bits plus the setuid, setgid and sticky
      // bits.
      const int64_t mode = item.contains("mode") ? integerMember(item, "mode") : 0;
      if (mode < 0 || mode > 07777) return refuse("an entry with impossible permissions: " + entry.path);
      entry.mode = static_cast<uint32_t>(mode);
      entry.offset = integerMember(item, "offset");
      entry.length = integerMember(item, "length");
      // Every kind, not just files, must carry raw_sha256.
      entry.raw_sha256 = digestMember(item, "raw_sha256");
      if (kind == "file") {
        entry.kind = ManifestEntry::Kind::File;
        entry.size = integerMember(item, "size");
        entry.sha256 = digestMember(item, "sha256");
        // A size of 0, an empty file, is accepted.
        if (entry.size < 0) return refuse("a file without a size: " + entry.path);
      } else if (kind == "dir") {
        entry.kind = ManifestEntry::Kind::Folder;
      } else if (kind == "link") {
        entry.kind = ManifestEntry::Kind::Link;
        // The link target is not checked by isPlainRelativePath here.
        entry.target = item.at("target").get<std::string>();
      } else {
        return refuse("an entry of unknown type: " + entry.path);
      }
      // The path is checked after the type, so an unknown type is reported first.
      if (!isPlainRelativePath(entry.path)) return refuse("an entry outside the build: " + entry.path);
      if (auto added = names.add(entry.path, entry.kind == ManifestEntry::Kind::Folder); !added)
        return refuse(added.message());
      // The entries tile the archive from its first byte: no byte before the central directory
      // lies outside a described entry, where a hidden one could sit.
      if (entry.offset != end || entry.length <= 0 || entry.length > manifest.directory_offset - entry.offset)
        return refuse("an entry outside the archive, overlapping another or leaving a gap: " + entry.path);
      // Example: an entry at 0 with length 500 requires the next to start at 500; each must also
      // end no later than directory_offset.
      end = entry.offset + entry.length;
      if (chunked && item.contains("chunks")) {
        if (auto wrong = readChunks(item.at("chunks"), entry, chunks)) return refuse(*wrong + ": " + entry.path);
      }
      manifest.entries.push_back(std::move(entry));
    }
    // With no entries, end stays 0, so directory_offset must be 0 as well.
    if (end != manifest.directory_offset) return refuse("bytes between the last entry and the central directory");
    return manifest;
  } catch (const std::exception& e) {
    // Covers exceptions from nlohmann, integerMember and digestMember alike.
    return refuse(std::string("unreadable manifest: ") + e.what());
  }
}

std::string BuildManifest::toText() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // The written format depends only on whether any entry has chunks, so a chunked-format manifest
  // with no chunks is written back in the format without chunks.
  bool chunked = false;
  for (const ManifestEntry& entry : entries) {
    nlohmann::ordered_json item = {{"path", entry.path}, {"type", kindName(entry.kind)}};
    if (entry.kind == ManifestEntry::Kind::File) {
      item["size"] = entry.size;
      item["sha256"] = entry.sha256;
    } else if (entry.kind == ManifestEntry::Kind::Link) {
      item["target"] = entry.target;
    }
    // mode, offset, length and raw_sha256 are written for every kind; size and sha256 only for
    // files, target only for links.
    item["mode"] = entry.mode;
    item["offset"] = entry.offset;
    item["length"] = entry.length;
    item["raw_sha256"] = entry.raw_sha256;
    if (!entry.chunks.empty()) {
      chunked = true;
      nlohmann::ordered_json chunks = nlohmann::ordered_json::array();
      for (const ManifestChunk& chunk : entry.chunks) {
        nlohmann::ordered_json listed = {{"offset", chunk.offset},         {"length", chunk.length},
                                         {"sha256", chunk.sha256},         {"raw_offset", chunk.raw_offset},
                                         {"raw_length", chunk.raw_length}};
        // raw_sha256 is written only for compressed chunks, matching parse, which reads it only
        // when present.
        if (chunk.compressed()) listed["raw_sha256"] = chunk.raw_sha256;
        chunks.push_back(std::move(listed));
      }
      item["chunks"] = std::move(chunks);
    }
    list.push_back(std::move(item));
  }
  const nlohmann::ordered_json document = {{"format", chunked ? kFormat : kFormatWithoutChunks},
                                           {"build_size", build_size},
                                           {"build_sha256", build_sha256},
                                           {"piece_size", piece_size},
                                           {"pieces", pieces},
                                           {"directory_offset", directory_offset},
                                           {"entries", std::move(list)}};
  // ordered_json keeps insertion order, so the members always appear in this fixed order, with no
  // indentation.
  return document.dump();
}

// Strings of different lengths never match; otherwise each character is compared after tolower.
bool sameDigest(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace tavrin
