// The publisher's own ZIPs. Large files are written in chunks: the ZIP stays one that the
// common tools and the launcher's reader unpack byte for byte, and each chunk's archive bytes,
// fetched alone, are proven by their digest and inflate alone to the content the manifest
// lists. More entries than the classic end record counts take the ZIP64 end records.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/sha256.h"
#include "support/test_support.h"
#include "update/protocol/build_manifest.h"
#include "update/protocol/content_chunker.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Small enough for quick tests, large enough for several chunks per large file.
constexpr int64_t kChunkedFrom = 300 << 10;

std::string sha256Of(const std::string& bytes) {
  platform::Sha256 sha;
  EXPECT_TRUE(sha.update(bytes.data(), bytes.size()));
  return platform::Sha256::hex(*sha.finish());
}

// Text that compresses, but not to nothing: words drawn from a small vocabulary.
std::string wordsText(std::size_t size, unsigned seed) {
  static const char* const kWords[] = {"launcher", "chunk", "delta", "archive", "build", "manifest", "offer",
                                       "piece",    "range", "0x1f",  "\n",      "update", "digest",   "zip"};
  std::string text;
  uint32_t x = seed * 2654435761u + 1;
  while (text.size() < size) {
    x = x * 1103515245 + 12345;
    text += kWords[(x >> 16) % (sizeof(kWords) / sizeof(*kWords))];
    text += ' ';
  }
  text.resize(size);
  return text;
}

// The build's regular files by name, with their contents.
const std::map<std::string, std::string>& buildFiles() {
  static const std::map<std::string, std::string> files = {
      {"app/data/words.txt", wordsText(3 << 20, 1)},
      {"app/data/noise.bin", randomBytes(1 << 20, 2)},
      {"app/data/at-threshold.txt", wordsText(kChunkedFrom, 3)},
      {"app/data/below-threshold.txt", wordsText(kChunkedFrom - 1, 4)},
      {"app/readme.txt", "a build\n"},
      {"app/empty", ""},
      {"app/gr\xc3\xbc\xc3\x9f" "e.txt", "umlaut\n"},
      {"app/bin/run", "#!/bin/sh\nexit 0\n"},
  };
  return files;
}

// The build published once for the whole suite.
class PublishedInChunks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const fs::path build = *dir_ / "build";
    for (const auto& [name, content] : buildFiles()) writeFile(build / name, content);
    fs::permissions(build / "app/bin/run", fs::perms::owner_exec, fs::perm_options::add);
    fs::create_directories(build / "app/empty-folder");
    fs::create_symlink("bin/run", build / "app/run-link");
    const RunResult published =
        runProcess({std::string(TAVRIN_BIN_DIR) + "/tavrin-publish", "--root", (*dir_ / "root").string(), "--app", "app",
                    "--platform", "linux", "--channel", "stable", "--version", "1.0.0", "--chunked-from",
                    std::to_string(kChunkedFrom), build.string()});
    ASSERT_EQ(published.exit_code, 0) << published.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path zip() { return *dir_ / "root/app/linux/stable/1.0.0/app-1.0.0.zip"; }
  static fs::path build() { return *dir_ / "build"; }
  static inline TempDir* dir_ = nullptr;
};

struct Unpacker {
  const char* name;
  const char* program;
  const char* command;  // bash; unpacks $ZIP into $OUT
  // Modes and links are stated in the central directory only: a reader that streams the ZIP
  // from its start sees contents (the launcher takes modes and links from the manifest then).
  bool central_directory = true;
};

class EveryToolUnpacksIt : public PublishedInChunks, public ::testing::WithParamInterface<Unpacker> {};

TEST_P(EveryToolUnpacksIt, ByteForByte) {
  const Unpacker& tool = GetParam();
  if (runProcess({"bash", "-c", std::string("command -v ") + tool.program}).exit_code != 0)
    GTEST_SKIP() << tool.program << " is not installed";
  TempDir out;
  const RunResult run = runProcess({"bash", "-c", tool.command}, {{"ZIP", zip().string()}, {"OUT", out.path().string()}});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  for (const auto& [name, content] : buildFiles()) {
    ASSERT_TRUE(fs::is_regular_file(out / name)) << name;
    EXPECT_TRUE(readFile(out / name) == content) << name << " differs";
  }
  if (!tool.central_directory) return;
  EXPECT_NE(fs::status(out / "app/bin/run").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(out / "app/readme.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_TRUE(fs::is_directory(out / "app/empty-folder"));
  ASSERT_TRUE(fs::is_symlink(out / "app/run-link"));
  EXPECT_EQ(fs::read_symlink(out / "app/run-link"), "bin/run");
}

INSTANTIATE_TEST_SUITE_P(
    PublishedInChunks, EveryToolUnpacksIt,
    ::testing::Values(Unpacker{"unzip", "unzip", "unzip -q \"$ZIP\" -d \"$OUT\""},
                      Unpacker{"bsdtar", "bsdtar", "bsdtar -xf \"$ZIP\" -C \"$OUT\""},
                      // libarchive's streaming reader, as the launcher unpacks a download while it arrives.
                      Unpacker{"bsdtar_streaming", "bsdtar", "cat \"$ZIP\" | bsdtar -xf - -C \"$OUT\"", false},
                      Unpacker{"sevenzip", "7z", "7z x -y -o\"$OUT\" \"$ZIP\" > /dev/null"}),
    [](const ::testing::TestParamInfo<Unpacker>& info) { return std::string(info.param.name); });

// The content of `raw` inflated by a fresh raw inflater (no history, no header); empty when it is
// no deflate data or does not end where `raw` ends.
std::string inflateAlone(const std::string& raw, std::size_t expected) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, -MAX_WBITS), Z_OK);
  std::string content(expected + 1, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  stream.avail_in = static_cast<uInt>(raw.size());
  stream.next_out = reinterpret_cast<Bytef*>(content.data());
  stream.avail_out = static_cast<uInt>(content.size());
  const int status = inflate(&stream, Z_SYNC_FLUSH);
  const bool consumed = stream.avail_in == 0 && (status == Z_OK || status == Z_STREAM_END);
  content.resize(stream.total_out);
  inflateEnd(&stream);
  return consumed ? content : std::string();
}

uint64_t le(const std::string& bytes, std::size_t at, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

TEST_F(PublishedInChunks, EachChunkIsProvenAndInflatesAloneToItsContent) {
  const std::string bytes = readFile(zip());
  std::string why;
  const auto manifest = BuildManifest::parse(readFile(zip().string() + ".manifest.json"), &why);
  ASSERT_TRUE(manifest) << why;
  std::size_t chunkedFiles = 0;
  for (const ManifestEntry& entry : manifest->entries) {
    SCOPED_TRACE(entry.path);
    const auto listed = buildFiles().find(entry.path);
    if (listed == buildFiles().end()) {
      EXPECT_TRUE(entry.chunks.empty());
      continue;
    }
    const std::string& content = listed->second;
    EXPECT_EQ(entry.chunks.empty(), static_cast<int64_t>(content.size()) < kChunkedFrom);
    if (entry.chunks.empty()) continue;
    ++chunkedFiles;
    // The chunks are the chunker's, as a launcher would cut the file it holds.
    std::vector<int64_t> lengths;
    for (const ManifestChunk& chunk : entry.chunks) lengths.push_back(chunk.length);
    EXPECT_EQ(lengths, ContentChunker::chunkLengths(content.data(), content.size()));
    // Their archive bytes are the entry's data from its first byte after the local header to
    // its last.
    const auto header = static_cast<std::size_t>(entry.offset);
    EXPECT_EQ(entry.chunks.front().raw_offset, entry.offset + 30 + le(bytes, header + 26, 2) + le(bytes, header + 28, 2));
    EXPECT_EQ(entry.chunks.back().raw_offset + entry.chunks.back().raw_length, entry.offset + entry.length);
    for (const ManifestChunk& chunk : entry.chunks) {
      const std::string raw = bytes.substr(static_cast<std::size_t>(chunk.raw_offset), static_cast<std::size_t>(chunk.raw_length));
      const std::string part = content.substr(static_cast<std::size_t>(chunk.offset), static_cast<std::size_t>(chunk.length));
      EXPECT_EQ(sha256Of(part), chunk.sha256) << chunk.offset;
      // Random content is stored, as deflate cannot shrink it: its chunks are the archive's bytes.
      ASSERT_EQ(chunk.compressed(), entry.path != "app/data/noise.bin");
      if (!chunk.compressed()) {
        EXPECT_TRUE(raw == part) << chunk.offset;
        continue;
      }
      EXPECT_EQ(sha256Of(raw), chunk.raw_sha256) << chunk.offset;
      EXPECT_TRUE(inflateAlone(raw, part.size()) == part) << "the chunk at " << chunk.offset << " does not inflate alone";
    }
  }
  EXPECT_EQ(chunkedFiles, 3u);
}

// The same folder gives the same bytes, chunks and all: a release can be made again and checked.
TEST_F(PublishedInChunks, TheSameFilesGiveTheSameZip) {
  const RunResult again =
      runProcess({std::string(TAVRIN_BIN_DIR) + "/tavrin-publish", "--root", (*dir_ / "again").string(), "--app", "app",
                  "--platform", "linux", "--channel", "stable", "--version", "1.0.0", "--chunked-from",
                  std::to_string(kChunkedFrom), build().string()});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  const fs::path other = *dir_ / "again/app/linux/stable/1.0.0/app-1.0.0.zip";
  EXPECT_TRUE(readFile(other) == readFile(zip()));
  EXPECT_EQ(readFile(other.string() + ".manifest.json"), readFile(zip().string() + ".manifest.json"));
}

// Python's zipfile reads ZIP64 end records and checks every entry's CRC.
constexpr const char* kPythonCheck = R"(import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
print(len(z.namelist()))
)";

TEST(PublishedZip, MoreEntriesThanTheClassicEndRecordCountsAreAllRead) {
  TempDir dir;
  constexpr int kFiles = 0xffff + 5;
  for (int i = 0; i < kFiles; ++i) writeFile(dir / ("build/many/" + std::to_string(i)), std::to_string(i));
  const RunResult published =
      runProcess({std::string(TAVRIN_BIN_DIR) + "/tavrin-publish", "--root", (dir / "root").string(), "--app", "app",
                  "--platform", "linux", "--channel", "stable", "--version", "1.0.0", (dir / "build").string()});
  ASSERT_EQ(published.exit_code, 0) << published.err;
  const fs::path zip = dir / "root/app/linux/stable/1.0.0/app-1.0.0.zip";
  const std::string bytes = readFile(zip);
  EXPECT_NE(bytes.find(std::string("PK\x06\x06", 4)), std::string::npos) << "no ZIP64 end record";
  const RunResult checked = runProcess({"python3", "-c", kPythonCheck, zip.string()});
  ASSERT_EQ(checked.exit_code, 0) << checked.err;
  EXPECT_EQ(checked.out, std::to_string(kFiles + 1) + "\n");  // and the folder
  const RunResult listed = runProcess({"bash", "-c", "bsdtar -tf \"$ZIP\" | wc -l"}, {{"ZIP", zip.string()}});
  EXPECT_EQ(listed.out, std::to_string(kFiles + 1) + "\n");
  const auto manifest = BuildManifest::parse(readFile(zip.string() + ".manifest.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->entries.size(), static_cast<std::size_t>(kFiles + 1));
}

}  // namespace
}  // namespace tavrin
