#include "zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include "platform/sha256.h"
#include "update/protocol/content_chunker.h"

namespace tavrin::publish {
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kLocalHeader = 0x04034b50;
constexpr uint32_t kCentralHeader = 0x02014b50;
constexpr uint32_t kEndOfCentralDirectory = 0x06054b50;
constexpr uint32_t kZip64End = 0x06064b50;
constexpr uint32_t kZip64Locator = 0x07064b50;
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;
constexpr uint16_t kUtf8Name = 1 << 11;
// Made on Unix (the high byte), by a writer of version 2.0 or 4.5 of the format (ZIP64).
constexpr uint16_t kMadeOnUnix = 3 << 8;
constexpr uint16_t kVersion = 20;
constexpr uint16_t kVersionZip64 = 45;
// 1980-01-01 00:00:00, the earliest a ZIP can state: the bytes depend on names and contents only.
constexpr uint16_t kDosTime = 0;
constexpr uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr uint32_t kUnixTime = 315532800;
constexpr uint32_t kFolderMode = 0040755;
constexpr uint32_t kLinkMode = 0120777;
constexpr uint32_t kFileType = 0100000;
constexpr uint64_t k32BitLimit = 0xffffffff;
// A file from this size on gets ZIP64 sizes in its local header, written before its compressed
// size is known: deflate never grows content by anything near the margin this leaves.
constexpr uint64_t kZip64FileSize = 0xf0000000;
constexpr std::size_t kBufferSize = 1 << 20;

class Bytes {
 public:
  Bytes& u8(uint64_t v) { return put(v, 1); }
  Bytes& u16(uint64_t v) { return put(v, 2); }
  Bytes& u32(uint64_t v) { return put(v, 4); }
  Bytes& u64(uint64_t v) { return put(v, 8); }
  Bytes& text(const std::string& s) {
    bytes_ += s;
    return *this;
  }
  const std::string& str() const { return bytes_; }

 private:
  Bytes& put(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
  }
  std::string bytes_;
};

bool outsideAscii(const std::string& name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The extra fields every entry carries in both headers, as Info-ZIP and libarchive write them:
// the modification time in Unix form and owner 0.
std::string timeAndOwner() {
  return Bytes()
      .u16(0x5455).u16(5).u8(1).u32(kUnixTime)              // modification time only
      .u16(0x7875).u16(11).u8(1).u8(4).u32(0).u8(4).u32(0)  // version 1, 4-byte uid and gid
      .str();
}

Failure<ZipError> storage(std::string why) { return Failure{ZipError::Storage, std::move(why)}; }

}  // namespace

ZipWriter::ZipWriter(const fs::path& path) : out_(path, std::ios::binary | std::ios::trunc), path_(path) {}

bool ZipWriter::write(const void* data, std::size_t length) {
  out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(length));
  at_ += length;
  return static_cast<bool>(out_);
}

bool ZipWriter::writeLocalHeader(const Written& entry, bool zip64) {
  const std::string extra = zip64 ? Bytes().u16(0x0001).u16(16).u64(entry.size).u64(entry.compressed).str() + timeAndOwner()
                                  : timeAndOwner();
  const std::string header = Bytes()
                                 .u32(kLocalHeader)
                                 .u16(zip64 ? kVersionZip64 : kVersion)
                                 .u16(outsideAscii(entry.name) ? kUtf8Name : 0)
                                 .u16(entry.method)
                                 .u16(kDosTime)
                                 .u16(kDosDate)
                                 .u32(entry.crc)
                                 .u32(zip64 ? k32BitLimit : entry.compressed)
                                 .u32(zip64 ? k32BitLimit : entry.size)
                                 .u16(entry.name.size())
                                 .u16(extra.size())
                                 .text(entry.name)
                                 .text(extra)
                                 .str();
  return write(header.data(), header.size());
}

Outcome<void, ZipError> ZipWriter::addStored(const std::string& name, const std::string& content, uint32_t mode) {
  Written entry{name, kStored, 0, content.size(), content.size(), at_, mode};
  entry.crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
  if (!writeLocalHeader(entry, false) || !write(content.data(), content.size())) return storage("cannot write " + path_.string());
  entries_.push_back(std::move(entry));
  return {};
}

Outcome<void, ZipError> ZipWriter::addFolder(const std::string& name) { return addStored(name, {}, kFolderMode); }

Outcome<void, ZipError> ZipWriter::addLink(const std::string& name, const std::string& target) {
  return addStored(name, target, kLinkMode);
}

namespace {

// One file's raw deflate stream, its output handed to a sink as it comes.
class RawDeflater {
 public:
  using Sink = std::function<bool(const unsigned char*, std::size_t)>;
  // `outputSize`: how much output is handed on at a time; more output just takes more rounds.
  RawDeflater(Sink sink, std::size_t outputSize) : sink_(std::move(sink)), output_(outputSize) {
    ready_ = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~RawDeflater() {
    if (ready_) deflateEnd(&stream_);
  }
  RawDeflater(const RawDeflater&) = delete;
  RawDeflater& operator=(const RawDeflater&) = delete;

  bool ready() const { return ready_; }
  // `flush`: Z_NO_FLUSH, Z_FULL_FLUSH (the output so far can be inflated, and what follows
  // refers to nothing before it) or Z_FINISH.
  bool deflateBytes(const unsigned char* data, std::size_t length, int flush) {
    stream_.next_in = const_cast<Bytef*>(data);
    stream_.avail_in = static_cast<uInt>(length);
    int status = Z_OK;
    do {
      stream_.next_out = output_.data();
      stream_.avail_out = static_cast<uInt>(output_.size());
      status = deflate(&stream_, flush);
      if (status == Z_STREAM_ERROR) return false;
      const std::size_t produced = output_.size() - stream_.avail_out;
      if (produced > 0 && !sink_(output_.data(), produced)) return false;
    } while (stream_.avail_out == 0);
    return stream_.avail_in == 0 && (flush != Z_FINISH || status == Z_STREAM_END);
  }

 private:
  Sink sink_;
  std::vector<unsigned char> output_;
  z_stream stream_{};
  bool ready_ = false;
};

// The chunk being written: its content and its compressed bytes, counted and hashed.
struct OpenChunk {
  ManifestChunk chunk;
  std::unique_ptr<platform::Sha256> content = std::make_unique<platform::Sha256>();
  std::unique_ptr<platform::Sha256> raw = std::make_unique<platform::Sha256>();
  bool hashed = true;
};

}  // namespace

Outcome<std::vector<ManifestChunk>, ZipError> ZipWriter::addFile(const std::string& name, const fs::path& source,
                                                                 uint32_t permissions, bool chunked) {
  std::error_code ec;
  const uint64_t size = fs::file_size(source, ec);
  std::ifstream in(source, std::ios::binary);
  if (ec || !in) return storage("cannot read " + source.string());
  chunked = chunked && size > 0;
  Written entry{name, kDeflated, 0, 0, size, at_, kFileType | (permissions & 07777)};
  const bool zip64 = size >= kZip64FileSize;
  if (!writeLocalHeader(entry, zip64)) return storage("cannot write " + path_.string());
  const uint64_t dataStart = at_;

  // Buffers no larger than the file: a build of many small files would otherwise spend most of
  // its time clearing them.
  const auto bufferSize = static_cast<std::size_t>(std::clamp<uint64_t>(size, 4096, kBufferSize));
  std::vector<ManifestChunk> chunks;
  OpenChunk open;
  open.chunk.raw_offset = static_cast<int64_t>(at_);
  RawDeflater deflater([&](const unsigned char* bytes, std::size_t length) {
    if (chunked) {
      open.hashed = open.raw->update(bytes, length) && open.hashed;
      open.chunk.raw_length += static_cast<int64_t>(length);
    }
    return write(bytes, length);
  }, bufferSize);
  if (!deflater.ready()) return Failure{ZipError::Compression, "zlib cannot deflate"};
  auto failed = [&]() -> Failure<ZipError> {
    if (!out_) return storage("cannot write " + path_.string());
    return Failure{ZipError::Compression, "zlib cannot deflate " + source.string()};
  };
  // Ends the open chunk with `flush`; the next one starts where its compressed bytes end.
  auto closeChunk = [&](int flush) -> bool {
    if (!deflater.deflateBytes(nullptr, 0, flush)) return false;
    const auto content = open.content->finish();
    const auto raw = open.raw->finish();
    if (!open.hashed || !content || !raw) return false;
    open.chunk.sha256 = platform::Sha256::hex(*content);
    open.chunk.raw_sha256 = platform::Sha256::hex(*raw);
    const int64_t nextOffset = open.chunk.offset + open.chunk.length;
    chunks.push_back(std::move(open.chunk));
    open = OpenChunk{};
    open.chunk.offset = nextOffset;
    open.chunk.raw_offset = static_cast<int64_t>(at_);
    return true;
  };

  ContentChunker chunker;
  bool cutPending = false;
  uint32_t crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
  uint64_t read = 0;
  std::vector<unsigned char> buffer(bufferSize);
  while (in) {
    in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    read += got;
    crc = static_cast<uint32_t>(crc32(crc, buffer.data(), static_cast<uInt>(got)));
    if (!chunked) {
      if (!deflater.deflateBytes(buffer.data(), got, Z_NO_FLUSH)) return failed();
      continue;
    }
    for (std::size_t at = 0; at < got;) {
      // A chunk is closed only once more content follows: the content's last chunk ends the
      // stream instead.
      if (cutPending && !closeChunk(Z_FULL_FLUSH)) return failed();
      cutPending = false;
      const std::size_t taken = chunker.scan(buffer.data() + at, got - at, cutPending);
      open.hashed = open.content->update(buffer.data() + at, taken) && open.hashed;
      open.chunk.length += static_cast<int64_t>(taken);
      if (!deflater.deflateBytes(buffer.data() + at, taken, Z_NO_FLUSH)) return failed();
      at += taken;
    }
  }
  if (in.bad()) return storage("cannot read " + source.string());
  if (read != size) return Failure{ZipError::Changed, source.string() + " changed while it was written"};
  if (chunked ? !closeChunk(Z_FINISH) : !deflater.deflateBytes(nullptr, 0, Z_FINISH)) return failed();

  entry.crc = crc;
  entry.compressed = at_ - dataStart;
  // Content deflate cannot shrink (media, packed data) is stored, as packers do: the launcher
  // then copies it without inflating, and its chunks are ranges of the archive as they are.
  if (!zip64 && size > 0 && entry.compressed >= size) return storeInstead(std::move(entry), source, std::move(chunks));
  if (!zip64 && entry.compressed >= k32BitLimit)
    return storage(source.string() + " compresses to more than a ZIP entry without ZIP64 sizes holds");
  // The sizes are known now: the local header is written again in place, of the same length.
  const uint64_t end = at_;
  out_.seekp(static_cast<std::streamoff>(entry.offset));
  at_ = entry.offset;
  const bool rewritten = writeLocalHeader(entry, zip64);
  out_.seekp(static_cast<std::streamoff>(end));
  at_ = end;
  if (!rewritten || !out_) return storage("cannot write " + path_.string());
  entries_.push_back(std::move(entry));
  return chunks;
}

// Writes `entry` again in place, stored: its deflated form was no shorter than its content.
Outcome<std::vector<ManifestChunk>, ZipError> ZipWriter::storeInstead(Written entry, const fs::path& source,
                                                                      std::vector<ManifestChunk> chunks) {
  out_.seekp(static_cast<std::streamoff>(entry.offset));
  at_ = entry.offset;
  entry.method = kStored;
  entry.compressed = entry.size;
  if (!writeLocalHeader(entry, false)) return storage("cannot write " + path_.string());
  const uint64_t dataStart = at_;
  std::ifstream in(source, std::ios::binary);
  std::vector<char> buffer(static_cast<std::size_t>(std::min<uint64_t>(entry.size, kBufferSize)));
  uint32_t crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
  uint64_t copied = 0;
  while (in && copied < entry.size) {
    in.read(buffer.data(), static_cast<std::streamsize>(std::min<uint64_t>(buffer.size(), entry.size - copied)));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    crc = static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(got)));
    if (!write(buffer.data(), got)) return storage("cannot write " + path_.string());
    copied += got;
  }
  if (in.bad()) return storage("cannot read " + source.string());
  if (copied != entry.size || crc != entry.crc || in.peek() != std::char_traits<char>::eof())
    return Failure{ZipError::Changed, source.string() + " changed while it was written"};
  for (ManifestChunk& chunk : chunks) {
    chunk.raw_offset = static_cast<int64_t>(dataStart) + chunk.offset;
    chunk.raw_length = chunk.length;
    chunk.raw_sha256.clear();
  }
  entries_.push_back(std::move(entry));
  return chunks;
}

Outcome<void, ZipError> ZipWriter::finish() {
  const uint64_t directoryOffset = at_;
  for (const Written& entry : entries_) {
    // A file whose local header has ZIP64 sizes states them so here too.
    const bool bigSizes = entry.size >= kZip64FileSize && entry.method == kDeflated;
    const bool farOffset = entry.offset >= k32BitLimit;
    Bytes zip64;
    if (bigSizes) zip64.u64(entry.size).u64(entry.compressed);
    if (farOffset) zip64.u64(entry.offset);
    std::string extra = zip64.str().empty() ? std::string() : Bytes().u16(0x0001).u16(zip64.str().size()).str() + zip64.str();
    extra += timeAndOwner();
    const bool needs64 = bigSizes || farOffset;
    const std::string header = Bytes()
                                   .u32(kCentralHeader)
                                   .u16(kMadeOnUnix | (needs64 ? kVersionZip64 : kVersion))
                                   .u16(needs64 ? kVersionZip64 : kVersion)
                                   .u16(outsideAscii(entry.name) ? kUtf8Name : 0)
                                   .u16(entry.method)
                                   .u16(kDosTime)
                                   .u16(kDosDate)
                                   .u32(entry.crc)
                                   .u32(bigSizes ? k32BitLimit : entry.compressed)
                                   .u32(bigSizes ? k32BitLimit : entry.size)
                                   .u16(entry.name.size())
                                   .u16(extra.size())
                                   .u16(0)  // comment
                                   .u16(0)  // disk
                                   .u16(0)  // internal attributes
                                   .u32(static_cast<uint64_t>(entry.mode) << 16)
                                   .u32(farOffset ? k32BitLimit : entry.offset)
                                   .text(entry.name)
                                   .text(extra)
                                   .str();
    if (!write(header.data(), header.size())) return storage("cannot write " + path_.string());
  }
  const uint64_t directorySize = at_ - directoryOffset;
  const uint64_t count = entries_.size();
  const bool zip64 = count >= 0xffff || directoryOffset >= k32BitLimit || directorySize >= k32BitLimit;
  Bytes end;
  if (zip64) {
    const uint64_t recordOffset = at_;
    end.u32(kZip64End).u64(44).u16(kMadeOnUnix | kVersionZip64).u16(kVersionZip64).u32(0).u32(0).u64(count).u64(count)
        .u64(directorySize).u64(directoryOffset);
    end.u32(kZip64Locator).u32(0).u64(recordOffset).u32(1);
  }
  end.u32(kEndOfCentralDirectory).u16(0).u16(0)
      .u16(zip64 ? 0xffff : count).u16(zip64 ? 0xffff : count)
      .u32(zip64 ? k32BitLimit : directorySize).u32(zip64 ? k32BitLimit : directoryOffset)
      .u16(0);
  if (!write(end.str().data(), end.str().size())) return storage("cannot write " + path_.string());
  out_.close();
  if (!out_) return storage("cannot finish " + path_.string());
  // A file stored over its longer deflated form may have left bytes beyond the end.
  std::error_code ec;
  if (fs::file_size(path_, ec) != at_) fs::resize_file(path_, at_, ec);
  if (ec) return storage("cannot finish " + path_.string());
  return {};
}

}  // namespace tavrin::publish
