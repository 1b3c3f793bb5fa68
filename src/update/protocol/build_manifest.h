#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "update/protocol/content_chunker.h"

namespace tavrin {

// What a build holds, as its publisher describes it beside the archive, in one format that the
// update service writes and the launcher reads:
// - every entry's name, kind, size, content digest and permissions, and the bytes of the
//   archive that hold it (its local header through its data, up to the next entry) with their
//   own digest, so that an update can fetch only the entries that changed and check them
//   before anything decodes them;
// - the digests of the archive's fixed-size pieces, so that a download can be checked piece by
//   piece as it arrives and unpacked while it downloads without any unchecked byte reaching
//   the decoder.
// - for large files, the content-defined chunks of their content (ContentChunker), each with
//   the range of the archive that decodes to it on its own, so that a file of which a little
//   changed can be rebuilt from the chunks a client holds and the few it fetches.
// The manifest is bound to its offer by `manifest_sha256`; every digest in it vouches for bytes
// as much as the offer's own digest does.

// One chunk of a file's content, and the bytes of the archive that hold it alone: a compressed
// entry's deflate stream is flushed and its history emptied at each chunk's end, so that these
// bytes inflate with a fresh raw inflater to exactly the chunk; a stored entry's are the chunk.
struct ManifestChunk {
  int64_t offset = 0;  // in the file's content
  int64_t length = 0;
  std::string sha256;      // of the content
  int64_t raw_offset = 0;  // in the archive
  int64_t raw_length = 0;
  // Of the archive's bytes when they are compressed; empty when the entry is stored and the
  // bytes are the content (`sha256` proves them).
  std::string raw_sha256;
  bool compressed() const { return !raw_sha256.empty(); }
};

struct ManifestEntry {
  enum class Kind { File, Folder, Link };
  std::string path;  // as the archive names it
  Kind kind = Kind::File;
  int64_t size = 0;    // files
  std::string sha256;  // files: lower-case hex of the content
  std::string target;  // links
  uint32_t mode = 0;
  int64_t offset = 0;      // of the entry's local header in the archive
  int64_t length = 0;      // bytes from there up to the next entry (or the central directory)
  std::string raw_sha256;  // of those bytes
  // Files: the content's chunks in order, tiling it; empty for files listed whole. Their archive
  // ranges follow one another inside the entry's range, the first after its local header.
  std::vector<ManifestChunk> chunks;
};

struct BuildManifest {
  // The format that lists chunks. A manifest without any is written in the format before it, which
  // launchers that do not know chunks read as well (with chunks, they cannot read it and
  // download the build whole).
  static constexpr const char* kFormat = "tavrin-build-manifest-3";
  static constexpr const char* kFormatWithoutChunks = "tavrin-build-manifest-2";
  // Beyond these a manifest is refused: they bound the memory an update may take.
  static constexpr int64_t kMaxTextBytes = 32ll << 20;
  static constexpr std::size_t kMaxEntries = 200000;
  // About 9 GB of chunked files at the chunker's average size.
  static constexpr std::size_t kMaxChunks = 1 << 17;
  // A chunk's archive bytes are held whole to be proven before they are decoded: a compressed
  // chunk is never much larger than its content (deflate's stored blocks add 5 bytes in 16 KiB).
  static constexpr int64_t kMaxRawChunk = 2 * ContentChunker::kMaxChunk;
  static constexpr int64_t kMinPieceSize = 64 << 10;
  static constexpr int64_t kMaxPieceSize = 1ll << 30;

  int64_t build_size = 0;
  std::string build_sha256;
  int64_t piece_size = 0;
  std::vector<std::string> pieces;  // SHA-256 of each piece, in order; the last may be shorter
  int64_t directory_offset = 0;     // where the entries end and the central directory begins
  std::vector<ManifestEntry> entries;  // in the order of their offsets, tiling [0, directory_offset)

  // Nullopt when the text is not a manifest of this format or contradicts itself: entries that
  // do not tile the archive from its first byte to its central directory, pieces that do not
  // cover it, a file without a digest, names that lead out of the build or would not be files
  // of their own once installed, chunks that do not tile their file or whose archive ranges are
  // not consecutive inside their entry's; `why` says which. Reads both formats.
  static std::optional<BuildManifest> parse(const std::string& text, std::string* why = nullptr);
  // The text of the manifest, as parse reads it: in the format without chunks when no entry has
  // any.
  std::string toText() const;

  // The piece size a publisher uses for an archive of `buildSize` bytes: 1 MiB, or more for
  // archives so large that the list would grow past 16,384 pieces.
  static int64_t pieceSizeFor(int64_t buildSize);
};

// Two hex digests name the same bytes, whatever the case of their letters.
bool sameDigest(const std::string& a, const std::string& b);

}  // namespace tavrin
