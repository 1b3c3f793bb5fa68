/*
 * Writes a download to disk while a second thread hashes the same bytes, either into one SHA-256
 * of the whole file or piece by piece against listed digests. Data goes from append into the
 * current_ block, flushCurrent writes it, handToHasher queues it in to_hash_, and hashLoop hashes
 * it and returns the emptied buffer to free_blocks_, so a fixed set of blocks circulates between
 * the two threads under lock_ and changed_. create starts a fresh file and resume continues a kept
 * one; restart can empty it midway, and finish, keep or abandon closes it. bytes_ counts what
 * reached the file, verified_ the proven run of whole pieces.
 */
#include "net/sha256_pipeline.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <system_error>

#include "platform/file_io.h"
#include "platform/sha256.h"

namespace tavrin {
std::unique_ptr<Sha256FileWriter> Sha256FileWriter::create(const std::filesystem::path& path,
                                                           const PieceDigests* pieces) {
  std::error_code ec;
  // Removing first is what defeats a planted link: remove() takes the link, not its target,
  // and the exclusive create below refuses to follow anything put back in between.
  std::filesystem::remove(path, ec);
  std::FILE* file = platform::createExclusiveBinary(path);
  if (!file) return nullptr;
  std::setvbuf(file, nullptr, _IONBF, 0);  // whole blocks are written; a second buffer only costs copies
  return std::unique_ptr<Sha256FileWriter>(new Sha256FileWriter(file, path, pieces));
}

std::unique_ptr<Sha256FileWriter> Sha256FileWriter::resume(const std::filesystem::path& path, int64_t keepBytes,
                                                           const PieceDigests* pieces) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // A negative keepBytes or one beyond the file's size cannot be a prefix of it; a missing file
  // sets ec and also gives nullptr.
  if (ec || keepBytes < 0 || static_cast<uint64_t>(keepBytes) > size) return nullptr;
  std::FILE* file = platform::openExistingBinary(path);
  if (!file) return nullptr;
  std::setvbuf(file, nullptr, _IONBF, 0);
  std::unique_ptr<Sha256FileWriter> writer(new Sha256FileWriter(file, path, pieces));
  if (pieces) {
    // Only what proves itself is kept: the file's length says nothing about what reached the
    // disk before a crash.
    const int64_t proven = writer->verifiedPrefix(keepBytes);
    if (proven < 0 || !platform::truncateOpenFile(file, proven) || std::fseek(file, 0, SEEK_END) != 0) return nullptr;
    // The constructor's startHasher set both to 0; taking the proven length here makes hashPieces
    // go on at the next piece and lets finish compare against total_bytes.
    writer->bytes_ = writer->verified_ = proven;
    return writer;
  }
  // Whatever lies past the kept prefix (a block half written when the process died) goes.
  if (!platform::truncateOpenFile(file, keepBytes) || !writer->hashPrefix(keepBytes)) return nullptr;
  // Without pieces the hasher has now taken in the kept bytes, so the final digest covers the
  // whole file and not only what is appended later.
  return writer;
}

// The bytes at the file's start, up to `length`, that make whole pieces matching their
// digests; -1 when the file cannot be read.
int64_t Sha256FileWriter::verifiedPrefix(int64_t length) {
  std::vector<char> buffer(kBlockSize);
  int64_t proven = 0;
  for (std::size_t index = 0; index < pieces_->sha256.size(); ++index) {
    // Example: piece_size 4 MiB, total_bytes 10 MiB, length 9 MiB gives pieces of 4, 4 and 2 MiB;
    // after two match, proven is 8 MiB, and 8 + 2 > 9 stops the loop, returning 8 MiB.
    const int64_t pieceLength = std::min(pieces_->piece_size, pieces_->total_bytes - proven);
    if (pieceLength <= 0 || proven + pieceLength > length) break;
    platform::Sha256 sha;
    for (int64_t left = pieceLength; left > 0;) {
      const auto take = static_cast<std::size_t>(std::min<int64_t>(left, static_cast<int64_t>(buffer.size())));
      // A short read gives -1, and resume then returns nullptr.
      if (std::fread(buffer.data(), 1, take, file_) != take) return -1;
      if (!sha.update(buffer.data(), take)) return -1;
      left -= static_cast<int64_t>(take);
    }
    const auto digest = sha.finish();
    // The first piece that does not match ends the proven prefix; pieces after it are not read.
    if (!digest || platform::Sha256::hex(*digest) != pieces_->sha256[index]) break;
    proven += pieceLength;
  }
  return proven;
}

void Sha256FileWriter::setWrittenListener(WrittenListener listener) {
  listener_ = std::move(listener);
  // A resumed file's proven start can be read at once.
  if (listener_ && pieces_ && verified_ > 0) listener_(verified_, false);
}

Sha256FileWriter::Sha256FileWriter(std::FILE* file, std::filesystem::path path, const PieceDigests* pieces)
    : file_(file), path_(std::move(path)), pieces_(pieces) {
  current_.reserve(kBlockSize);
  // kBlockCount - 1 free buffers plus current_ make kBlockCount blocks in all; handToHasher waits
  // when none is free, which bounds memory.
  for (std::size_t i = 1; i < kBlockCount; ++i) {
    free_blocks_.emplace_back();
    free_blocks_.back().reserve(kBlockSize);
  }
  startHasher();
}

void Sha256FileWriter::startHasher() {
  input_done_ = false;
  hash_failed_ = false;
  mismatch_ = false;
  digest_.clear();
  in_piece_ = 0;
  // verified_ starts at bytes_, which is 0 for a new or restarted file; resume sets both
  // afterwards.
  verified_ = bytes_;
  if (pieces_) piece_hash_ = std::make_unique<platform::Sha256>();
  hasher_ = std::thread([this] { hashLoop(); });
}

// Reads the kept prefix through the hasher, block by block, the way appended data goes.
bool Sha256FileWriter::hashPrefix(int64_t length) {
  while (length > 0) {
    const auto take = static_cast<std::size_t>(std::min<int64_t>(length, static_cast<int64_t>(kBlockSize)));
    current_.resize(take);
    if (std::fread(current_.data(), 1, take, file_) != take) {
      current_.clear();
      return false;
    }
    length -= static_cast<int64_t>(take);
    bytes_ += static_cast<int64_t>(take);
    if (!handToHasher()) return false;
  }
  // Appended blocks must land after the prefix, not over it.
  return std::fseek(file_, 0, SEEK_END) == 0;
}

Sha256FileWriter::~Sha256FileWriter() {
  stopHasher();
  if (file_) std::fclose(file_);
}

bool Sha256FileWriter::append(const char* data, std::size_t length) {
  if (!error_.empty() || finished_) return false;
  while (length > 0) {
    const std::size_t room = kBlockSize - current_.size();
    // A partial block stays in current_ until it fills or finish or keep flushes it.
    const std::size_t take = length < room ? length : room;
    current_.insert(current_.end(), data, data + take);
    data += take;
    length -= take;
    if (current_.size() == kBlockSize && !flushCurrent()) return false;
  }
  return true;
}

bool Sha256FileWriter::flushCurrent() {
  if (current_.empty()) return true;
  for (std::size_t done = 0; done < current_.size();) {
    const std::size_t slice = std::min(platform::kWriteSlice, current_.size() - done);
    if (std::fwrite(current_.data() + done, 1, slice, file_) != slice) {
      // finish turns a full disk into NoSpace and any other write error into Storage.
      no_space_ = errno == ENOSPC;
      error_ = std::string("Failed to write download file: ") + std::strerror(errno);
      return false;
    }
    done += slice;
  }
  // bytes_ grows only after the whole block is written, so keep never counts a block that failed
  // midway; resume truncates whatever part of it reached the file.
  bytes_ += static_cast<int64_t>(current_.size());
  return handToHasher();
}

bool Sha256FileWriter::handToHasher() {
  std::unique_lock guard(lock_);
  // current_ is left moved-from until a free block replaces it below.
  to_hash_.push_back(std::move(current_));
  changed_.notify_all();
  // Back-pressure: wait for the hasher to hand a block back rather than growing memory.
  changed_.wait(guard, [this] { return !free_blocks_.empty() || hash_failed_; });
  // hash_failed_ stops the writer at its next block, so a mismatch ends the download as soon as
  // the hasher sees it rather than at finish.
  if (hash_failed_) {
    error_ = mismatch_ ? "the download does not match the pieces its manifest lists" : "SHA-256 computation failed";
    return false;
  }
  current_ = std::move(free_blocks_.back());
  free_blocks_.pop_back();
  current_.clear();
  return true;
}

void Sha256FileWriter::hashLoop() {
  platform::Sha256 sha;
  bool ok = true;
  while (true) {
    std::vector<char> block;
    {
      std::unique_lock guard(lock_);
      changed_.wait(guard, [this] { return !to_hash_.empty() || input_done_; });
      // The loop exits only once the queue is drained and input_done_ is set, so stopping never
      // drops queued blocks.
      if (to_hash_.empty()) break;
      block = std::move(to_hash_.front());
      to_hash_.pop_front();
    }
    // Hashing runs outside the lock so the writer can fill its next block meanwhile; after a
    // failure, later blocks go back unhashed.
    if (ok) ok = pieces_ ? hashPieces(block) : sha.update(block.data(), block.size());
    std::lock_guard guard(lock_);
    block.clear();
    free_blocks_.push_back(std::move(block));
    if (!ok) hash_failed_ = true;
    changed_.notify_all();
  }
  if (pieces_) return;  // each piece was judged as it came
  std::optional<platform::Sha256::Digest> digest;
  if (ok) digest = sha.finish();
  std::lock_guard guard(lock_);
  if (digest) {
    digest_ = platform::Sha256::hex(*digest);
  } else {
    hash_failed_ = true;
  }
}

bool Sha256FileWriter::hashPieces(const std::vector<char>& block) {
  for (std::size_t used = 0; used < block.size();) {
    // Example: piece_size 4 MiB, verified_ 4 MiB, in_piece_ 1 MiB and a 2 MiB block give index 1
    // and step min(2, 4 - 1) = 2 MiB; in_piece_ becomes 3 MiB, short of 4, so piece 1 is completed
    // by the next block.
    const auto index = static_cast<std::size_t>(verified_ / pieces_->piece_size);
    const int64_t pieceLength = std::min(pieces_->piece_size, pieces_->total_bytes - verified_);
    if (index >= pieces_->sha256.size() || pieceLength <= 0) {
      std::lock_guard guard(lock_);
      mismatch_ = true;  // more bytes than the file has
      return false;
    }
    const auto step = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(block.size() - used), pieceLength - in_piece_));
    if (!piece_hash_->update(block.data() + used, step)) return false;
    used += step;
    in_piece_ += static_cast<int64_t>(step);
    if (in_piece_ < pieceLength) continue;
    const auto digest = piece_hash_->finish();
    if (!digest) return false;
    piece_hash_ = std::make_unique<platform::Sha256>();
    in_piece_ = 0;
    if (platform::Sha256::hex(*digest) != pieces_->sha256[index]) {
      std::lock_guard guard(lock_);
      mismatch_ = true;
      return false;
    }
    // verified_ advances only over whole pieces that matched.
    verified_ += pieceLength;
    if (listener_) listener_(verified_, false);
  }
  return true;
}

void Sha256FileWriter::stopHasher() {
  {
    std::lock_guard guard(lock_);
    input_done_ = true;
    changed_.notify_all();
  }
  // The join orders the hasher's last writes to verified_, digest_ and hash_failed_ before finish
  // and keep read them.
  if (hasher_.joinable()) hasher_.join();
}

Sha256FileWriter::Finished Sha256FileWriter::finish() {
  if (finished_) return Failure{NetError::Storage, "download file already finished"};
  // A writer that already failed skips the last flush, leaving flushed false.
  const bool flushed = error_.empty() && flushCurrent();
  finished_ = true;
  stopHasher();
  if (file_) {
    // Buffered data of the file system (and a full disk) may only show up at close.
    if (std::fclose(file_) != 0 && error_.empty()) {
      no_space_ = errno == ENOSPC;
      error_ = std::string("Failed to write download file: ") + std::strerror(errno);
    }
    file_ = nullptr;
  }
  if (!flushed || !error_.empty()) {
    // A piece mismatch is reported ahead of a full disk, and a full disk ahead of other storage
    // errors.
    const NetError why = mismatch_ ? NetError::Mismatch : no_space_ ? NetError::NoSpace : NetError::Storage;
    return Failure{why, error_.empty() ? "Failed to write download file" : error_};
  }
  if (pieces_) {
    // Both counts must equal total_bytes: a short download whose pieces all matched still fails
    // here as Mismatch.
    if (mismatch_ || hash_failed_ || verified_ != pieces_->total_bytes || bytes_ != pieces_->total_bytes) {
      if (hash_failed_ && !mismatch_) return Failure{NetError::Storage, "SHA-256 computation failed"};
      return Failure{NetError::Mismatch, "the download does not match the pieces its manifest lists"};
    }
    return WrittenFile{bytes_, {}, true};
  }
  // An empty digest_ means the hasher never finished its SHA-256.
  if (hash_failed_ || digest_.empty()) return Failure{NetError::Storage, "SHA-256 computation failed"};
  return WrittenFile{bytes_, digest_, false};
}

bool Sha256FileWriter::restart() {
  if (finished_ || !file_) return false;
  stopHasher();
  {
    std::lock_guard guard(lock_);
    for (auto& block : to_hash_) free_blocks_.push_back(std::move(block));
    to_hash_.clear();
  }
  current_.clear();
  // Error state is cleared so a writer that failed can be begun again; startHasher resets
  // mismatch_ and verified_.
  bytes_ = 0;
  error_.clear();
  no_space_ = false;
  const bool rewound = platform::truncateOpenFile(file_, 0) && std::fseek(file_, 0, SEEK_SET) == 0;
  startHasher();
  // Readers following the file are told its proven part is gone.
  if (listener_) listener_(0, true);
  // A non-empty error_ makes every later append return false.
  if (!rewound) error_ = "Failed to empty the download file";
  return rewound;
}

int64_t Sha256FileWriter::keep() {
  // The partial block still in current_ is written too, so bytes_ includes it.
  const bool flushed = !finished_ && error_.empty() && flushCurrent();
  finished_ = true;
  stopHasher();
  bool closed = true;
  if (file_) {
    // On the disk before anyone counts on it: a later run resumes after exactly these bytes.
    closed = platform::flushOpenFile(file_);
    closed = std::fclose(file_) == 0 && closed;
    file_ = nullptr;
  }
  // With pieces, only the proven start is worth going on from.
  if (pieces_) return flushed && closed ? verified_ : -1;
  // This count is what a later resume is given as keepBytes.
  return flushed && closed ? bytes_ : -1;
}

void Sha256FileWriter::abandon() {
  stopHasher();
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  finished_ = true;
  std::error_code ec;
  // Removal errors are ignored; the partial file may remain.
  std::filesystem::remove(path_, ec);
}

}  // namespace tavrin
