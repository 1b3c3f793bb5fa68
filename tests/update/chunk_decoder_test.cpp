// One chunk's archive bytes, fetched alone: proven before they are decoded, and decoded alone to
// exactly the content the manifest lists, or refused.
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/sha256.h"
#include "update/protocol/chunk_decoder.h"
#include "update/protocol/content_chunker.h"

namespace tavrin {
namespace {

// Hex SHA-256 of `bytes`, the form ManifestChunk digests take; a failing update is reported as a
// test failure.
std::string sha256Of(const std::string& bytes) {
  platform::Sha256 sha;
  EXPECT_TRUE(sha.update(bytes.data(), bytes.size()));
  return platform::Sha256::hex(*sha.finish());
}

// Text with some repetition, so that deflate refers back across chunk boundaries unless flushed.
std::string content(std::size_t size) {
  std::string text;
  // The number in each line takes at most 1000 values, so whole lines recur and deflate finds
  // matches in earlier text.
  for (unsigned i = 0; text.size() < size; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the file\n";
  text.resize(size);
  return text;
}

// `text` cut by the chunker and deflated as the publisher does, `flush` at each chunk's end; the
// chunks as the manifest lists them (raw offsets into the returned stream).
std::vector<ManifestChunk> deflated(const std::string& text, int flush, std::string& stream) {
  z_stream z{};
  // Negative window bits make a raw deflate stream with no zlib header or trailer, so ranges cut
  // from it hold only deflate data.
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<ManifestChunk> chunks;
  // Each chunk is deflated in one call, so its whole output must fit in this 1 MiB buffer, which
  // is reused for every chunk.
  std::string out(1 << 20, '\0');
  int64_t at = 0;
  const auto lengths = ContentChunker::chunkLengths(text.data(), text.size());
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    ManifestChunk chunk;
    chunk.offset = at;
    chunk.length = lengths[i];
    chunk.raw_offset = static_cast<int64_t>(stream.size());
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + at));
    z.avail_in = static_cast<uInt>(lengths[i]);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // Every chunk but the last ends with `flush`, which ends its output on a byte boundary so it
    // can be cut out; Z_FULL_FLUSH also drops the history while Z_SYNC_FLUSH keeps it. The last
    // chunk finishes the stream.
    EXPECT_NE(deflate(&z, i + 1 == lengths.size() ? Z_FINISH : flush), Z_STREAM_ERROR);
    stream.append(out.data(), out.size() - z.avail_out);
    chunk.raw_length = static_cast<int64_t>(stream.size()) - chunk.raw_offset;
    chunk.sha256 = sha256Of(text.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(lengths[i])));
    // At this point the stream ends with this chunk, so the suffix from raw_offset is exactly its
    // archive bytes.
    chunk.raw_sha256 = sha256Of(stream.substr(static_cast<std::size_t>(chunk.raw_offset)));
    chunks.push_back(chunk);
    at += lengths[i];
  }
  deflateEnd(&z);
  return chunks;
}

std::string rawOf(const std::string& stream, const ManifestChunk& chunk) {
  return stream.substr(static_cast<std::size_t>(chunk.raw_offset), static_cast<std::size_t>(chunk.raw_length));
}

TEST(ChunkDecoder, EachFlushedChunkDecodesAloneToItsContent) {
  const std::string text = content(1 << 20);
  std::string stream;
  const auto chunks = deflated(text, Z_FULL_FLUSH, stream);
  ASSERT_GT(chunks.size(), 3u);
  ChunkDecoder decoder;
  // Out of order, as a launcher fetches only some of them.
  for (std::size_t i = chunks.size(); i-- > 0;) {
    const std::string raw = rawOf(stream, chunks[i]);
    // One decoder is reused for every chunk in reverse order, so no chunk may depend on what was
    // decoded before it.
    const auto decoded = decoder.decode(chunks[i], raw.data(), raw.size());
    ASSERT_TRUE(decoded) << i << ": " << decoded.message();
    EXPECT_TRUE(*decoded == text.substr(static_cast<std::size_t>(chunks[i].offset), static_cast<std::size_t>(chunks[i].length)));
  }
  // A stored chunk is its content.
  ManifestChunk stored = chunks[1];
  // Clearing raw_sha256 marks the chunk stored: its archive bytes are the content itself, with
  // raw_length equal to length.
  stored.raw_sha256.clear();
  stored.raw_length = stored.length;
  const std::string plain = text.substr(static_cast<std::size_t>(stored.offset), static_cast<std::size_t>(stored.length));
  const auto decoded = decoder.decode(stored, plain.data(), plain.size());
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(*decoded == plain);
}

TEST(ChunkDecoder, BytesThatAreNotTheChunkAreRefused) {
  const std::string text = content(1 << 20);
  std::string stream;
  const auto chunks = deflated(text, Z_FULL_FLUSH, stream);
  std::string unflushed;
  const auto history = deflated(text, Z_SYNC_FLUSH, unflushed);  // later chunks refer back
  // Chunk 2 has chunks on both sides in the stream, so the next chunk's bytes are at hand as a
  // wrong answer.
  const ManifestChunk& middle = chunks[2];
  struct Case {
    const char* name;
    std::function<void(ManifestChunk&, std::string&)> spoil;
    ChunkError expected;
  } cases[] = {
      {"a byte changed", [](ManifestChunk&, std::string& raw) { raw[raw.size() / 2] ^= 1; }, ChunkError::NotTheBytes},
      {"a byte short", [](ManifestChunk&, std::string& raw) { raw.pop_back(); }, ChunkError::NotTheBytes},
      {"the next chunk's bytes", [&](ManifestChunk&, std::string& raw) { raw = rawOf(stream, chunks[3]); },
       ChunkError::NotTheBytes},
      {"listed shorter than it inflates",
       [](ManifestChunk& c, std::string&) { c.length -= 1; }, ChunkError::Undecodable},
      {"listed longer than it inflates", [](ManifestChunk& c, std::string&) { c.length += 1; }, ChunkError::Undecodable},
      {"listed with another content", [](ManifestChunk& c, std::string&) { c.sha256 = std::string(64, '0'); },
       ChunkError::NotTheContent},
      {"proven bytes that are no deflate data",
       [](ManifestChunk& c, std::string& raw) {
         // Bytes of one repeated value, given their own digest, pass the bytes check, so the
         // failure must come from inflating them.
         raw = std::string(static_cast<std::size_t>(c.raw_length), '\xff');
         c.raw_sha256 = sha256Of(raw);
       },
       ChunkError::Undecodable},
      {"a chunk that needs the one before",
       [&](ManifestChunk& c, std::string& raw) {
         // The sync-flushed chunk 2 has correct digests of its own, but its back-references reach
         // into chunk 1, which a lone decode does not have.
         c = history[2];
         raw = rawOf(unflushed, c);
       },
       ChunkError::Undecodable},
      {"stored bytes of another content",
       [](ManifestChunk& c, std::string& raw) {
         // A stored chunk of 'x' bytes: the test expects this mismatch to be reported as
         // NotTheBytes, since for a stored chunk the archive bytes are the content.
         c.raw_sha256.clear();
         raw = std::string(static_cast<std::size_t>(c.length), 'x');
         c.raw_length = c.length;
       },
       ChunkError::NotTheBytes},
  };
  ChunkDecoder decoder;
  for (const Case& c : cases) {
    // Each case starts from an unspoiled copy of the middle chunk and its bytes.
    ManifestChunk chunk = middle;
    std::string raw = rawOf(stream, middle);
    c.spoil(chunk, raw);
    const auto decoded = decoder.decode(chunk, raw.data(), raw.size());
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error(), c.expected) << c.name << ": " << decoded.message();
  }
  // The decoder is not left in a state that fails the next good chunk.
  const std::string raw = rawOf(stream, middle);
  // The same decoder that just refused nine spoiled chunks must still decode the unchanged middle
  // chunk.
  EXPECT_TRUE(decoder.decode(middle, raw.data(), raw.size()));
}

}  // namespace
}  // namespace tavrin
