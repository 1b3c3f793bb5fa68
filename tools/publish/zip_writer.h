#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/outcome.h"
#include "update/protocol/build_manifest.h"

namespace tavrin::publish {

enum class ZipError {
  Storage,      // the ZIP could not be written, or a source could not be read
  Changed,      // a source file changed size while it was read
  Compression,  // zlib refused
};

// Writes a ZIP the way the launcher and the common tools (unzip, bsdtar, 7-Zip, Windows) read
// it: entries in the order they are added, sizes in the local headers (no data descriptors, so
// that a streaming reader knows each entry's length), fixed times, owner 0, Unix modes, UTF-8
// names flagged as such, ZIP64 records only where a size, an offset or the entry count needs
// them. Files are deflated with zlib (raw deflate at the default level), or stored when that
// does not make them shorter; a deflated file written in chunks has its deflate stream fully
// flushed at each content-defined chunk's end, so that the bytes of each chunk inflate alone
// while the stream stays one standard deflate stream.
class ZipWriter {
 public:
  explicit ZipWriter(const std::filesystem::path& path);
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  [[nodiscard]] Outcome<void, ZipError> addFolder(const std::string& name);  // with its trailing '/'
  [[nodiscard]] Outcome<void, ZipError> addLink(const std::string& name, const std::string& target);
  // The file's chunks (content and archive ranges, with their digests) when `chunked`; none else.
  [[nodiscard]] Outcome<std::vector<ManifestChunk>, ZipError> addFile(const std::string& name,
                                                                      const std::filesystem::path& source,
                                                                      uint32_t permissions, bool chunked);
  // The central directory and the end records; the ZIP is complete once this succeeded.
  [[nodiscard]] Outcome<void, ZipError> finish();

 private:
  struct Written {
    std::string name;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t size = 0;
    uint64_t offset = 0;  // of the local header
    uint32_t mode = 0;    // type and permission bits
  };
  [[nodiscard]] Outcome<void, ZipError> addStored(const std::string& name, const std::string& content, uint32_t mode);
  [[nodiscard]] Outcome<std::vector<ManifestChunk>, ZipError> storeInstead(Written entry,
                                                                           const std::filesystem::path& source,
                                                                           std::vector<ManifestChunk> chunks);
  [[nodiscard]] bool writeLocalHeader(const Written& entry, bool zip64);
  [[nodiscard]] bool write(const void* data, std::size_t length);

  std::ofstream out_;
  std::filesystem::path path_;
  uint64_t at_ = 0;
  std::vector<Written> entries_;
};

}  // namespace tavrin::publish
