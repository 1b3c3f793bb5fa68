#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tavrin::platform {

// What identifies a plain file's state without reading it: which file it is, its length, when
// its content was last written and when anything about it last changed. A program can set the
// modification time back, but not the change time: a file whose stamp is the same was not
// written since the stamp was taken.
struct FileStamp {
  int64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  uint64_t file_id = 0;  // the inode (Linux), the file index (Windows)
  uint64_t links = 0;    // names the file has

  bool operator==(const FileStamp&) const = default;
};

// The stamp of the plain file at `path`, not following a link; nullopt for anything else or
// when it cannot be read.
std::optional<FileStamp> stampOf(const std::filesystem::path& path);

}  // namespace tavrin::platform
