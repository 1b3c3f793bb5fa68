// Build manifests of ZIPs written by the tools publishers use: the byte ranges a client cuts
// out of the ZIP, the content digests, the modes and links, and no manifest for a damaged ZIP.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <functional>
#include <map>

#include "build_manifest.h"
#include "platform/sha256.h"
#include "support/test_support.h"
#include "update/protocol/build_manifest.h"

namespace fs = std::filesystem;
using namespace tavrin::testing;
using nlohmann::json;
using tavrin::service::makeBuildManifest;

namespace {

uint64_t le(const std::string& bytes, std::size_t at, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::string sha256sum(const fs::path& file) { return runProcess({"sha256sum", file.string()}).out.substr(0, 64); }

// What the staged tree holds, as a manifest must describe it.
struct Expected {
  std::string type;
  int mode = 0;
  std::string target;  // links
};

// A small build tree: an executable, a text file, an empty file, a larger incompressible
// file, a nested folder, a link and a name outside ASCII.
class Stage {
 public:
  explicit Stage(bool withLink = true) {
    const fs::path app = dir_ / "app";
    fs::create_directories(app / "bin");
    fs::create_directories(app / "data" / "nested");
    writeFile(app / "bin" / "run", "#!/bin/sh\necho run\n");
    writeFile(app / "readme.txt", std::string(5000, 'r'));
    writeFile(app / "empty", "");
    writeFile(app / "gr\xc3\xbc\xc3\x9f" "e.txt", "umlaut");
    std::string noise(300'000, '\0');
    uint32_t x = 12345;
    for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    writeFile(app / "data" / "nested" / "noise.bin", noise);
    for (const char* folder : {"", "/bin", "/data", "/data/nested"}) ::chmod((app.string() + folder).c_str(), 0755);
    ::chmod((app / "bin" / "run").c_str(), 0755);
    for (const char* file : {"readme.txt", "empty", "gr\xc3\xbc\xc3\x9f" "e.txt", "data/nested/noise.bin"})
      ::chmod((app / file).c_str(), 0644);
    expected_ = {{"app/bin/run", {"file", 0755, ""}},
                 {"app/readme.txt", {"file", 0644, ""}},
                 {"app/empty", {"file", 0644, ""}},
                 {"app/gr\xc3\xbc\xc3\x9f" "e.txt", {"file", 0644, ""}},
                 {"app/data/nested/noise.bin", {"file", 0644, ""}}};
    if (withLink) {
      fs::create_symlink("bin/run", app / "run-link");
      expected_["app/run-link"] = {"link", 0777, "bin/run"};
    }
  }
  const fs::path& path() const { return dir_.path(); }
  const std::map<std::string, Expected>& expected() const { return expected_; }

 private:
  TempDir dir_;
  std::map<std::string, Expected> expected_;
};

// Python's zipfile, with folders and a link stored the way Unix tools store them.
constexpr const char* kPythonZip = R"(import os, stat, sys, zipfile
out, stage = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
    for folder, dirs, files in os.walk(os.path.join(stage, 'app')):
        dirs.sort()
        rel = os.path.relpath(folder, stage)
        info = zipfile.ZipInfo(rel + '/')
        info.create_system = 3
        info.external_attr = (stat.S_IFDIR | 0o755) << 16 | 0x10
        z.writestr(info, b'')
        for name in sorted(files):
            path = os.path.join(folder, name)
            if os.path.islink(path):
                info = zipfile.ZipInfo(os.path.join(rel, name))
                info.create_system = 3
                info.external_attr = (stat.S_IFLNK | 0o777) << 16
                z.writestr(info, os.readlink(path))
            else:
                z.write(path, os.path.join(rel, name))
)";

// More entries than the classic end record can count: Python then writes the ZIP64 end
// record and its locator.
constexpr const char* kPythonZip64 = R"(import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:
    for i in range(65536 + 10):
        z.writestr('many/%05d' % i, b'%d' % i)
)";

struct Producer {
  std::string name;
  std::string command;  // bash, in the stage folder; writes $OUT
  bool link = true;
  bool descriptors = false;  // sizes after the data (general purpose flag bit 3)
};

json manifestOf(const fs::path& zip) {
  const auto made = makeBuildManifest(zip);
  EXPECT_TRUE(made) << made.message();
  return made ? json::parse(made.value()) : json();
}

// The ranges start at 0, each at a local header naming its entry, each ending where the next
// begins and the last where the central directory begins.
void expectRangesTile(const std::string& zip, const json& entries) {
  uint64_t expectedOffset = 0;
  for (const auto& entry : entries) {
    const uint64_t offset = entry.at("offset");
    const uint64_t length = entry.at("length");
    EXPECT_EQ(offset, expectedOffset) << entry.at("path");
    ASSERT_LE(offset + length, zip.size());
    const std::string cut = zip.substr(offset, length);
    ASSERT_GE(cut.size(), 30u);
    EXPECT_EQ(cut.substr(0, 4), std::string("PK\x03\x04", 4)) << entry.at("path");
    EXPECT_EQ(cut.substr(30, le(cut, 26, 2)), entry.at("path").get<std::string>());
    expectedOffset = offset + length;
  }
  EXPECT_EQ(zip.substr(expectedOffset, 4), std::string("PK\x01\x02", 4)) << "the last range stops short of the central directory";
}

std::string sha256Of(const std::string& bytes) {
  tavrin::platform::Sha256 sha;
  EXPECT_TRUE(sha.update(bytes.data(), bytes.size()));
  return tavrin::platform::Sha256::hex(*sha.finish());
}

// Every byte of the ZIP is vouched for twice: by its piece's digest, and (up to the central
// directory) by the digest of the entry range it lies in.
void expectDigestsCover(const std::string& zip, const json& manifest) {
  const std::size_t piece = manifest.at("piece_size");
  const auto& pieces = manifest.at("pieces");
  ASSERT_EQ(pieces.size(), (zip.size() + piece - 1) / piece);
  for (std::size_t i = 0; i < pieces.size(); ++i) EXPECT_EQ(pieces[i], sha256Of(zip.substr(i * piece, piece))) << i;
  uint64_t end = 0;
  for (const auto& entry : manifest.at("entries")) {
    const uint64_t offset = entry.at("offset");
    const uint64_t length = entry.at("length");
    EXPECT_EQ(entry.at("raw_sha256"), sha256Of(zip.substr(offset, length))) << entry.at("path");
    end = offset + length;
  }
  EXPECT_EQ(manifest.at("directory_offset"), end);
}

}  // namespace

TEST(BuildManifest, DescribesZipsOfEveryProducer) {
  const Producer producers[] = {
      {"zip", "zip -q -r -y \"$OUT\" app"},
      // Streamed output: sizes go into data descriptors after the data (links cannot be streamed).
      {"zip streamed", "zip -q -r - app | cat > \"$OUT\"", false, true},
      // libarchive writes as a stream too: every entry with a data descriptor.
      {"bsdtar", "bsdtar --format zip -cf \"$OUT\" app", true, true},
      {"python zipfile", "python3 -c \"$PY\" \"$OUT\" ."},
  };
  for (const auto& producer : producers) {
    SCOPED_TRACE(producer.name);
    const Stage stage(producer.link);
    TempDir out;
    const fs::path zip = out / "build.zip";
    const RunResult made = runProcess({"bash", "-c", "cd '" + stage.path().string() + "' && " + producer.command},
                                      {{"OUT", zip.string()}, {"PY", kPythonZip}});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const json manifest = manifestOf(zip);
    ASSERT_TRUE(manifest.is_object());
    EXPECT_EQ(manifest.at("format"), "tavrin-build-manifest-2");
    EXPECT_EQ(manifest.at("build_size"), fs::file_size(zip));
    EXPECT_EQ(manifest.at("build_sha256"), sha256sum(zip));
    const std::string bytes = readFile(zip);
    expectRangesTile(bytes, manifest.at("entries"));
    expectDigestsCover(bytes, manifest);
    EXPECT_TRUE(tavrin::BuildManifest::parse(manifest.dump())) << "the launcher reads what the service writes";
    bool anyDescriptor = false;
    for (const auto& entry : manifest.at("entries"))
      anyDescriptor = anyDescriptor || (le(bytes, entry.at("offset").get<std::size_t>() + 6, 2) & 0x8) != 0;
    EXPECT_EQ(anyDescriptor, producer.descriptors);

    std::map<std::string, Expected> seen;
    for (const auto& entry : manifest.at("entries")) {
      const std::string path = entry.at("path");
      const std::string type = entry.at("type");
      if (type == "dir") {
        EXPECT_EQ(path.back(), '/');
        EXPECT_EQ(entry.at("mode"), 0755) << path;
        EXPECT_FALSE(entry.contains("size") || entry.contains("sha256") || entry.contains("target")) << path;
        continue;
      }
      seen[path] = {type, entry.at("mode").get<int>(), entry.value("target", "")};
      if (type == "file") {
        const fs::path original = stage.path() / path;
        EXPECT_EQ(entry.at("size"), fs::file_size(original)) << path;
        EXPECT_EQ(entry.at("sha256"), sha256sum(original)) << path;
        EXPECT_FALSE(entry.contains("target")) << path;
      } else {
        EXPECT_FALSE(entry.contains("size") || entry.contains("sha256")) << path;
      }
    }
    ASSERT_EQ(seen.size(), stage.expected().size());
    for (const auto& [path, want] : stage.expected()) {
      ASSERT_TRUE(seen.count(path)) << path;
      EXPECT_EQ(seen[path].type, want.type) << path;
      EXPECT_EQ(seen[path].mode, want.mode) << path;
      EXPECT_EQ(seen[path].target, want.target) << path;
    }
  }
}

// ZIP64 in both places it shows up: a streamed entry whose local header and data descriptor
// carry 64-bit sizes, and an archive with more entries than the classic end record counts.
TEST(BuildManifest, ReadsZip64Records) {
  TempDir dir;
  const std::string content(100'000, 's');
  writeFile(dir / "content", content);
  const fs::path streamed = dir / "streamed.zip";
  ASSERT_EQ(runProcess({"bash", "-c", "zip -q - - < '" + (dir / "content").string() + "' | cat > '" + streamed.string() + "'"})
                .exit_code,
            0);
  json manifest = manifestOf(streamed);
  ASSERT_EQ(manifest.at("entries").size(), 1u);
  const json& entry = manifest.at("entries")[0];
  EXPECT_EQ(entry.at("path"), "-");
  EXPECT_EQ(entry.at("size"), content.size());
  EXPECT_EQ(entry.at("sha256"), sha256sum(dir / "content"));
  expectRangesTile(readFile(streamed), manifest.at("entries"));

  const fs::path many = dir / "many.zip";
  const RunResult made = runProcess({"python3", "-c", kPythonZip64, many.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string bytes = readFile(many);
  ASSERT_NE(bytes.find(std::string("PK\x06\x06", 4)), std::string::npos) << "no ZIP64 end record";
  manifest = manifestOf(many);
  ASSERT_EQ(manifest.at("entries").size(), 65536u + 10);
  expectRangesTile(bytes, manifest.at("entries"));
  EXPECT_EQ(manifest.at("entries")[65540].at("path"), "many/65540");
  EXPECT_EQ(manifest.at("entries")[65540].at("size"), 5);
}

// Damage anywhere gives no manifest: a client must never take ranges or digests from it.
TEST(BuildManifest, RefusesDamagedArchives) {
  const Stage stage;
  TempDir dir;
  const fs::path good = dir / "good.zip";
  ASSERT_EQ(runProcess({"bash", "-c", "cd '" + stage.path().string() + "' && zip -q -r -y '" + good.string() + "' app"})
                .exit_code,
            0);
  const std::string bytes = readFile(good);
  const json manifest = manifestOf(good);
  ASSERT_TRUE(manifest.is_object());
  const auto& entries = manifest.at("entries");
  const std::size_t directory = bytes.rfind(std::string("PK\x05\x06", 4));
  const std::size_t firstCentral = bytes.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(directory, std::string::npos);
  // The noise file is stored (it does not compress): a flipped byte inside it fails its CRC.
  uint64_t noiseData = 0;
  for (const auto& e : entries)
    if (e.at("path") == "app/data/nested/noise.bin") noiseData = e.at("offset").get<uint64_t>() + 1000;

  struct Case {
    std::string name;
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"not a ZIP", [](std::string& z) { z = std::string(4000, 'x'); }},
      {"truncated before the end record", [&](std::string& z) { z.resize(directory); }},
      {"central directory cut short", [&](std::string& z) { z.erase(firstCentral + 10, 40); }},
      {"content changed", [&](std::string& z) { z[noiseData] = static_cast<char>(z[noiseData] ^ 0x55); }},
      {"two entries at one offset",
       [&](std::string& z) {
         // The second central record points at the first local header.
         const std::size_t second = z.find(std::string("PK\x01\x02", 4), firstCentral + 4);
         std::memset(&z[second + 42], 0, 4);
       }},
      {"local header offset past the central directory",
       [&](std::string& z) { std::memset(&z[firstCentral + 42], 0x7f, 4); }},
      {"bytes before the first entry",
       [&](std::string& z) {
         // A stray local entry in front, the directory's offsets moved past it: every tool reads
         // the same entries, but the first bytes are described by nothing.
         const std::string stray = std::string("PK\x03\x04", 4) + std::string(26, '\0');
         z.insert(0, stray);
         const std::size_t central = firstCentral + stray.size();
         for (std::size_t at = central; (at = z.find(std::string("PK\x01\x02", 4), at)) != std::string::npos; at += 4) {
           uint32_t offset = static_cast<uint32_t>(le(z, at + 42, 4)) + static_cast<uint32_t>(stray.size());
           std::memcpy(&z[at + 42], &offset, 4);
         }
         const std::size_t end = z.rfind(std::string("PK\x05\x06", 4));
         uint32_t directoryAt = static_cast<uint32_t>(le(z, end + 16, 4)) + static_cast<uint32_t>(stray.size());
         std::memcpy(&z[end + 16], &directoryAt, 4);
       }},
      {"names disagree",
       [&](std::string& z) {
         // The central directory's name of the first entry differs from its local header's.
         z[firstCentral + 46] = 'b';
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string damaged = bytes;
    c.damage(damaged);
    writeFile(dir / "damaged.zip", damaged);
    const auto made = makeBuildManifest(dir / "damaged.zip");
    ASSERT_FALSE(made);
    EXPECT_FALSE(made.message().empty());
  }
}
