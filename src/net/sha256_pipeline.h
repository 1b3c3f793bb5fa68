#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/net_error.h"
#include "platform/outcome.h"
#include "platform/sha256.h"

namespace tavrin {

// The digests of a file's fixed-size pieces, as a publisher lists them: lets a download be
// checked piece by piece as it arrives, so nothing reads a byte of it that is not proven.
struct PieceDigests {
  int64_t piece_size = 0;
  std::vector<std::string> sha256;  // lower-case hex, one per piece; the last piece may be shorter
  int64_t total_bytes = 0;          // of the whole file
};

// Writes a stream of chunks to a new file and computes their SHA-256 on a thread of its own,
// so that hashing overlaps with receiving and writing instead of adding to them. Chunks are
// gathered into large blocks (few system calls); a bounded pool of blocks keeps memory flat
// whatever the file's size.
class Sha256FileWriter {
 public:
  struct WrittenFile {
    int64_t bytes = 0;
    std::string sha256;  // lower-case hex of the whole file, set without pieces
    bool pieces_verified = false;  // with pieces: every piece matched and the file is whole
  };
  // Fails as Mismatch (a piece is not the one listed, or the file runs past its length),
  // NoSpace (the disk is full) or Storage.
  using Finished = Outcome<WrittenFile, NetError>;

  // Creates `path` afresh. A stale file or a planted link at that name is removed first and the
  // new file is created exclusively, so the write can never land somewhere else. With `pieces`
  // (which must outlive the writer) each piece is checked instead of hashing the whole file.
  // Null on failure.
  static std::unique_ptr<Sha256FileWriter> create(const std::filesystem::path& path,
                                                  const PieceDigests* pieces = nullptr);
  // Continues a file that a stopped download left. Without pieces: keeps its first `keepBytes`
  // (a count the caller knows to be on the disk), hashes them again so the digest covers the
  // whole file, and appends after them. With pieces: keeps the longest run of whole pieces,
  // within `keepBytes`, that match their digests (bytes a crash left as zeros do not), and cuts
  // the rest. Null when the file is missing, shorter than `keepBytes`, not a plain file, or
  // cannot be read.
  static std::unique_ptr<Sha256FileWriter> resume(const std::filesystem::path& path, int64_t keepBytes,
                                                  const PieceDigests* pieces = nullptr);

  // Told each time more of the file may be read by another handle (the bytes it now holds
  // that were proven against their pieces), and with `restarted` when the file was emptied to
  // start over. Only with pieces: without them nothing may read the file before it is whole
  // and checked. Called from the hashing thread; set before the first append.
  using WrittenListener = std::function<void(int64_t bytesInFile, bool restarted)>;
  void setWrittenListener(WrittenListener listener);

  ~Sha256FileWriter();
  Sha256FileWriter(const Sha256FileWriter&) = delete;
  Sha256FileWriter& operator=(const Sha256FileWriter&) = delete;

  // False once anything could not be written; the caller then ends the transfer.
  [[nodiscard]] bool append(const char* data, std::size_t length);
  // Writes what is left, closes the file and waits for the digest. Call once.
  Finished finish();
  // Removes the file (after finish, or instead of it).
  void abandon();
  // Empties the file and the digest so the same writer starts over (the server sent the whole
  // file instead of the rest). False when the file could not be emptied.
  [[nodiscard]] bool restart();
  // Writes what is buffered and closes the file, leaving it for a later resume; answers the
  // bytes it holds, or -1 when they could not all be written.
  int64_t keep();
  // Bytes taken so far, the ones still gathering into a block included.
  int64_t bytes() const { return bytes_ + static_cast<int64_t>(current_.size()); }

  static constexpr std::size_t kBlockSize = 1 << 20;
  static constexpr std::size_t kBlockCount = 4;

 private:
  Sha256FileWriter(std::FILE* file, std::filesystem::path path, const PieceDigests* pieces);
  bool flushCurrent();
  bool handToHasher();
  bool hashPrefix(int64_t length);
  int64_t verifiedPrefix(int64_t length);
  // The hashing thread's work on one block: the whole-file digest, or the pieces.
  bool hashPieces(const std::vector<char>& block);
  void startHasher();
  void hashLoop();
  void stopHasher();

  std::FILE* file_;
  std::filesystem::path path_;
  std::vector<char> current_;
  int64_t bytes_ = 0;
  std::string error_;
  bool no_space_ = false;
  bool finished_ = false;
  WrittenListener listener_;

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::vector<char>> to_hash_;
  std::vector<std::vector<char>> free_blocks_;
  bool input_done_ = false;
  bool hash_failed_ = false;
  std::string digest_;
  std::thread hasher_;

  // With pieces (hashing thread only, but for the start of a run).
  const PieceDigests* pieces_ = nullptr;
  std::unique_ptr<platform::Sha256> piece_hash_;
  int64_t in_piece_ = 0;
  int64_t verified_ = 0;
  bool mismatch_ = false;
};

}  // namespace tavrin
