#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>

namespace tavrin {

// A file that another thread is still writing, read from the start while it grows: a read
// waits until the bytes it wants are there, or the writer says the file is complete. Lets the
// archive be unpacked while it downloads.
class GrowingFile {
 public:
  explicit GrowingFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~GrowingFile();
  GrowingFile(const GrowingFile&) = delete;
  GrowingFile& operator=(const GrowingFile&) = delete;

  // Writer side. `restarted` (the file was emptied to begin again) ends the reading for good:
  // what was read no longer matches the file.
  void grew(int64_t bytesInFile, bool restarted);
  void complete(int64_t totalBytes);
  // Stops the reader wherever it is; its reads fail from then on.
  void abandon();

  // Reader side: up to `length` bytes at the current position; 0 at the end of a complete
  // file, -1 once abandoned or on a read error.
  int64_t read(void* buffer, int64_t length);
  // Whether reading ended because the file was abandoned or restarted, not by its own fault.
  bool abandoned() const;

 private:
  // What was read is written out and its pages let go, a step behind the reading.
  void release();

  std::filesystem::path path_;
  std::FILE* file_ = nullptr;  // the reader's own handle, opened on first read
  int64_t position_ = 0;
  int64_t writeback_started_ = 0;  // the reader's: written out up to here
  int64_t dropped_ = 0;            // the reader's: pages let go up to here

  mutable std::mutex lock_;
  std::condition_variable grown_;
  int64_t available_ = 0;
  bool complete_ = false;
  bool abandoned_ = false;
};

}  // namespace tavrin
