#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
// The manifest is bound to its offer by `manifest_sha256`; every digest in it vouches for bytes
// as much as the offer's own digest does.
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
};

struct BuildManifest {
  static constexpr const char* kFormat = "tavrin-build-manifest-2";
  // Beyond these a manifest is refused: they bound the memory an update may take.
  static constexpr int64_t kMaxTextBytes = 32ll << 20;
  static constexpr std::size_t kMaxEntries = 200000;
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
  // of their own once installed; `why` says which.
  static std::optional<BuildManifest> parse(const std::string& text, std::string* why = nullptr);
  // The text of the manifest, as parse reads it.
  std::string toText() const;

  // The piece size a publisher uses for an archive of `buildSize` bytes: 1 MiB, or more for
  // archives so large that the list would grow past 16,384 pieces.
  static int64_t pieceSizeFor(int64_t buildSize);
};

// Two hex digests name the same bytes, whatever the case of their letters.
bool sameDigest(const std::string& a, const std::string& b);

}  // namespace tavrin
