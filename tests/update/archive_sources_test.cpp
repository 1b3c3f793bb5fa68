// Extraction of archives made elsewhere: builds as publishers make them (Python's zipfile,
// Info-ZIP, bsdtar, 7-Zip, Perl's Archive::Zip), damaged ones, and the public samples of
// libarchive's own test suite and of the zip-slip examples (../shared/testdata).
#include <archive.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <clocale>
#include <cstdio>
#include <functional>
#include <set>

#include "log/trace.h"
#include "update/update_fixtures.h"
#include "update/update_manager.h"

namespace tavrin {
namespace {

using namespace update_testing;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

class SourcesTest : public ::testing::Test {
 protected:
  SourcesTest() : config_(dir_ / "config", dir_ / "data"), manager_(nullptr, config_) {
    fs::create_directories(dest());
  }
  fs::path dest() const { return dir_ / "box" / "unpack"; }
  fs::path archive() const { return dir_ / "build.zip"; }

  // Extracts `archivePath` into dest(); the reason it was refused, empty when it was not.
  std::string refusal(const fs::path& archivePath) {
    std::FILE* out = std::tmpfile();
    setTraceStream(out);
    const bool extracted = manager_.extractZip(archivePath, dest());
    setTraceStream(stdout);
    std::string text(static_cast<std::size_t>(std::ftell(out)), '\0');
    std::rewind(out);
    text.resize(std::fread(text.data(), 1, text.size(), out));
    std::fclose(out);
    if (extracted) return {};
    const std::string marker = "Extract result: failed: ";
    const auto at = text.find(marker);
    if (at == std::string::npos) return text.empty() ? "failed" : text;
    return text.substr(at + marker.size(), text.find('\n', at) - at - marker.size());
  }
  std::string refusal(const std::string& bytes) {
    writeFile(archive(), bytes);
    return refusal(archive());
  }

  // What the test folder holds besides the destination: extraction must not change it. The
  // destination is not read (a damaged entry may leave a large sparse file there).
  std::map<std::string, std::string> outside() const {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(dir_.path()); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = it->path().lexically_relative(dir_.path()).string();
      if (it->path() == dest()) {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_symlink())
        files[rel] = "-> " + fs::read_symlink(it->path()).string();
      else if (it->is_regular_file())
        files[rel] = readFile(it->path());
      else
        files[rel + "/"] = "";
    }
    return files;
  }

  TempDir dir_;
  ConfigManager config_;
  UpdateManager manager_;
};

// ---- The faults of builds made with Python's zipfile ----------------------------------------

TEST_F(SourcesTest, NamesFlaggedAsUtf8AreKeptWhateverTheProcessLocale) {
  // The tests, like the headless companion, never set a locale: the C library runs in "C".
  ASSERT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
  const std::string build =
      pythonZipBytes({program("tavrin_trader"), directory("données/"), file("données/café.txt", "café"),
                      file("日本語/ファイル.txt", "jp"), symlink("lien", "données/café.txt")});
  EXPECT_EQ(refusal(build), "");
  EXPECT_EQ(readFile(dest() / "données" / "café.txt"), "café");
  EXPECT_EQ(readFile(dest() / "日本語" / "ファイル.txt"), "jp");
  EXPECT_EQ(fs::read_symlink(dest() / "lien"), "données/café.txt");
  EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C") << "the process locale is left alone";
}

TEST_F(SourcesTest, NameFlaggedAsUtf8ThatIsNotUtf8IsStillRefused) {
  std::string build = pythonZipBytes({program("tavrin_trader"), file("é.txt", "x")});
  // "é" in both the entry's header and the central directory becomes two bytes that start no
  // UTF-8 sequence: the name cannot be read, and a missing name is no name to extract.
  for (auto at = build.find("\xC3\xA9"); at != std::string::npos; at = build.find("\xC3\xA9", at))
    build.replace(at, 2, "\xFF\xFE");
  writeFile(archive(), build);
  const auto before = outside();
  EXPECT_THAT(refusal(archive()), ::testing::AnyOf("Pathname cannot be converted from UTF-8 to current locale.",
                                                   "Refusing archive entry outside the destination: "));
  EXPECT_EQ(outside(), before);
  EXPECT_TRUE(fs::is_empty(dest()) || !fs::exists(dest() / "\xFF\xFE.txt"));
}

TEST_F(SourcesTest, ZeroLengthLzmaEntryExtracts) {
  // Python compresses an empty file to an LZMA stream holding only its end marker.
  const std::string build =
      pythonZipBytes({program("tavrin_trader"), file("empty.txt", ""), file("data.txt", "hello lzma")}, "lzma");
  EXPECT_EQ(refusal(build), "");
  EXPECT_TRUE(fs::is_regular_file(dest() / "empty.txt"));
  EXPECT_EQ(fs::file_size(dest() / "empty.txt"), 0u);
  EXPECT_EQ(readFile(dest() / "data.txt"), "hello lzma");
}

TEST_F(SourcesTest, DataThatDoesNotMatchItsCrcFails) {
  const std::string build =
      pythonZipBytes({program("tavrin_trader"), file("data.txt", "payload of the build")}, "stored");
  ASSERT_EQ(refusal(build), "");
  fs::remove_all(dest());
  fs::create_directories(dest());
  EXPECT_THAT(refusal(withDamage(build, "payload")), ::testing::HasSubstr("ZIP bad CRC"));
}

TEST_F(SourcesTest, EntryThatDisagreesWithTheCentralDirectoryFails) {
  std::string build = pythonZipBytes({program("tavrin_trader"), file("data.txt", "payload")}, "stored");
  // The CRC-32 that the central directory records for the second entry (offset 16 of its
  // record); the entry's own header and data still agree with each other.
  auto record = build.find("PK\x01\x02");
  record = build.find("PK\x01\x02", record + 4);
  ASSERT_NE(record, std::string::npos);
  build[record + 16] = static_cast<char>(build[record + 16] ^ 0x5A);
  EXPECT_THAT(refusal(build), ::testing::HasSubstr("Inconsistent CRC32"));
}

// ---- The same build from every common producer ----------------------------------------------

// A producer writes `tree`/app into the archive `out`, its entries named app/...
struct Producer {
  const char* label;
  const char* tool;  // what must be on PATH
  std::function<std::vector<std::string>(const fs::path& tree, const fs::path& out)> command;
  bool storesLinks;  // false: the producer stores what a link points to
};

std::vector<std::string> inFolder(const fs::path& folder, const std::string& command, const fs::path& out) {
  // `sh -c` only to change folder; the paths travel as arguments, never inside the text.
  return {"sh", "-c", "cd \"$1\" && " + command + " \"$2\" app", "sh", folder.string(), out.string()};
}

std::vector<std::string> pythonProducer(const fs::path& tree, const fs::path& out, const char* method) {
  static const char* script = R"PY(
import os, stat, sys, zipfile
tree, out = sys.argv[1], sys.argv[2]
method = {"stored": zipfile.ZIP_STORED, "deflated": zipfile.ZIP_DEFLATED,
          "bzip2": zipfile.ZIP_BZIP2, "lzma": zipfile.ZIP_LZMA}[sys.argv[3]]
os.chdir(tree)
with zipfile.ZipFile(out, "w", method) as z:
    for folder, dirs, files in os.walk("app"):
        dirs.sort()
        for name in sorted(dirs + files):
            path = os.path.join(folder, name)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                info = zipfile.ZipInfo(path)
                info.create_system = 3
                info.external_attr = st.st_mode << 16
                z.writestr(info, os.readlink(path))
            else:
                z.write(path)
)PY";
  return {"python3", "-c", script, tree.string(), out.string(), method};
}

void PrintTo(const Producer& producer, std::ostream* os) { *os << producer.label; }

std::string producerLabel(const ::testing::TestParamInfo<Producer>& info) { return info.param.label; }

class ProducerTest : public SourcesTest, public ::testing::WithParamInterface<Producer> {
 protected:
  // A small build with what trips extraction up: names outside ASCII, an empty file, an
  // executable, a link, a folder with nothing in it and a file that compresses well.
  void makeTree(const fs::path& tree) {
    const fs::path app = tree / "app";
    fs::create_directories(app / "données");
    fs::create_directories(app / "lib");
    fs::create_directories(app / "日本語");
    fs::create_directories(app / "empty-folder");
    writeFile(app / "tavrin_trader", "#!/bin/sh\nexit 0\n");
    fs::permissions(app / "tavrin_trader", fs::perms(0755));
    writeFile(app / "données" / "café.txt", "café\n");
    writeFile(app / "日本語" / "ファイル.txt", "ファイル\n");
    writeFile(app / "empty.txt", "");
    writeFile(app / "lib" / "libx.so.1", "library\n");
    fs::create_symlink("libx.so.1", app / "lib" / "libx.so");
    std::string text;
    for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i % 97) + " of a text that compresses\n";
    writeFile(app / "big.txt", text);
  }
};

TEST_P(ProducerTest, BuildExtractsAsItWasPacked) {
  const Producer& producer = GetParam();
  if (!onPath(producer.tool)) GTEST_SKIP() << producer.tool << " is not installed (scripts/install-deps.sh adds it)";
  TempDir work;
  makeTree(work.path());
  const fs::path out = work / "build.zip";
  // Publishers pack on machines with a UTF-8 locale.
  const auto packed = testing::runProcess(producer.command(work.path(), out), {{"LC_ALL", "C.UTF-8"}});
  ASSERT_EQ(packed.exit_code, 0) << packed.out << packed.err;

  EXPECT_EQ(refusal(out), "");

  auto expected = snapshot(work / "app");
  if (!producer.storesLinks) expected["lib/libx.so"] = expected["lib/libx.so.1"];
  auto extracted = snapshot(dest() / "app");
  EXPECT_EQ(extracted, expected);
  struct stat st {};
  ASSERT_EQ(stat((dest() / "app" / "tavrin_trader").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111u) << "the executable stays executable";
}

INSTANTIATE_TEST_SUITE_P(
    Producers, ProducerTest,
    ::testing::Values(
        Producer{"python_stored", "python3", [](auto& t, auto& o) { return pythonProducer(t, o, "stored"); }, true},
        Producer{"python_deflated", "python3", [](auto& t, auto& o) { return pythonProducer(t, o, "deflated"); }, true},
        Producer{"python_bzip2", "python3", [](auto& t, auto& o) { return pythonProducer(t, o, "bzip2"); }, true},
        Producer{"python_lzma", "python3", [](auto& t, auto& o) { return pythonProducer(t, o, "lzma"); }, true},
        Producer{"infozip", "zip", [](auto& t, auto& o) { return inFolder(t, "zip -q -r -y", o); }, true},
        Producer{"bsdtar", "bsdtar",
                 [](auto& t, auto& o) {
                   return std::vector<std::string>{"bsdtar", "-c", "-f",       o.string(), "--format",
                                                   "zip",    "-C", t.string(), "app"};
                 },
                 true},
        // "bsdtar -C tree ." names every entry "./..." and begins with "./" itself.
        Producer{"bsdtar_dot", "bsdtar",
                 [](auto& t, auto& o) {
                   return std::vector<std::string>{"bsdtar", "-c", "-f",       o.string(), "--format",
                                                   "zip",    "-C", t.string(), "."};
                 },
                 true},
        Producer{"sevenzip", "7z", [](auto& t, auto& o) { return inFolder(t, "7z a -tzip -snl -bd -bso0", o); }, true},
        // Archive::Zip 1.68 writes a damaged archive when asked to store links as links, so
        // publishers using it ship what the link points to.
        Producer{"perl", "perl",
                 [](auto& t, auto& o) {
                   return std::vector<std::string>{
                       "perl",
                       "-MArchive::Zip=:ERROR_CODES",
                       "-e",
                       "my $z = Archive::Zip->new; $z->addTree({root => \"$ARGV[0]/app\", zipName => 'app'});"
                       "$z->writeToFileNamed($ARGV[1]) == AZ_OK or die",
                       t.string(),
                       o.string()};
                 },
                 false}),
    producerLabel);

// ---- Samples nobody here wrote ----------------------------------------------------------------

fs::path samplesDir() { return fs::path(TAVRIN_SOURCE_DIR) / ".." / "shared" / "testdata" / "archive-samples"; }

enum class Outcome { Extracts, Fails };

struct Sample {
  const char* file;
  Outcome outcome;
  const char* detail = "";  // Extracts: a path that must exist; Fails: part of the refusal
  const char* needs = "";   // a decompressor libarchive must have been built with
};

bool decompressorBuiltIn(const std::string& needs) {
  if (needs == "bzip2") return archive_bzlib_version() != nullptr;
  if (needs == "lzma") return archive_liblzma_version() != nullptr;
  if (needs == "zstd") return archive_libzstd_version() != nullptr;
  return true;
}

void PrintTo(const Sample& sample, std::ostream* os) { *os << sample.file; }

class SampleTest : public SourcesTest, public ::testing::WithParamInterface<Sample> {};

TEST_P(SampleTest, ExtractsOrFailsWithoutWritingOutside) {
  const Sample& sample = GetParam();
  const fs::path path = samplesDir() / sample.file;
  if (!fs::exists(path)) GTEST_SKIP() << "no " << path;
  if (!decompressorBuiltIn(sample.needs)) GTEST_SKIP() << "libarchive has no " << sample.needs;
  const bool probeThere = fs::exists("/tmp/evil.txt");
  const auto before = outside();

  const std::string reason = refusal(path);

  EXPECT_EQ(outside(), before);
  if (!probeThere) {
    EXPECT_FALSE(fs::exists("/tmp/evil.txt"));
  }
  if (sample.outcome == Outcome::Extracts) {
    EXPECT_EQ(reason, "");
    if (*sample.detail) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(dest() / sample.detail))) << sample.detail;
    }
  } else {
    EXPECT_NE(reason, "");
    EXPECT_THAT(reason, ::testing::HasSubstr(sample.detail));
  }
}

std::string sampleLabel(const ::testing::TestParamInfo<Sample>& info) {
  std::string label = info.param.file;
  for (char& c : label)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return label;
}

constexpr Outcome kOk = Outcome::Extracts;
constexpr Outcome kFail = Outcome::Fails;

const std::vector<Sample>& samples() {
  static const std::vector<Sample> list = {
      // Archives a build could be: they extract.
      Sample{"test_I.zip", kOk, "Γειά σου Κόσμε.txt"},
      Sample{"test_basic.zip", kOk},
      Sample{"test_compat_zip_1.zip", kOk},
      Sample{"test_compat_zip_2.zip", kOk},
      Sample{"test_compat_zip_3.zip", kOk},
      Sample{"test_compat_zip_4.zip", kOk},
      Sample{"test_compat_zip_5.zip", kOk},
      Sample{"test_compat_zip_6.zip", kOk},
      Sample{"test_compat_zip_7.xps", kOk},
      Sample{"test_compat_zip_8.zip", kOk},
      Sample{"test_f_new.zip", kOk},
      Sample{"test_f_old.zip", kOk},
      Sample{"test_singlefile.zip", kOk},
      Sample{"test_read_format_zip_7075_utf8_paths.zip", kOk, "File 2 - ö.txt"},
      Sample{"test_read_format_zip_7z_deflate.zip", kOk},
      Sample{"test_read_format_zip_7z_lzma.zip", kOk, "", "lzma"},
      Sample{"test_read_format_zip_bzip2.zipx", kOk, "", "bzip2"},
      Sample{"test_read_format_zip_bzip2_multi.zipx", kOk, "", "bzip2"},
      Sample{"test_read_format_zip_comment_stored_1.zip", kOk},
      Sample{"test_read_format_zip_comment_stored_2.zip", kOk},
      Sample{"test_read_format_zip_extra_padding.zip", kOk},
      // Names in a legacy code page, unflagged: kept as the bytes they are (as bsdtar does).
      Sample{"test_read_format_zip_filename_cp866.zip", kOk},
      Sample{"test_read_format_zip_filename_cp932.zip", kOk},
      Sample{"test_read_format_zip_filename_koi8r.zip", kOk},
      Sample{"test_read_format_zip_filename_utf8_jp.zip", kOk, "表だよ/漢字.txt"},
      Sample{"test_read_format_zip_filename_utf8_ru.zip", kOk},
      Sample{"test_read_format_zip_filename_utf8_ru2.zip", kOk},
      Sample{"test_read_format_zip_high_compression.zip", kOk},
      Sample{"test_read_format_zip_jar.jar", kOk},
      Sample{"test_read_format_zip_length_at_end.zip", kOk},
      Sample{"test_read_format_zip_lzma.zipx", kOk, "", "lzma"},
      Sample{"test_read_format_zip_lzma_multi.zipx", kOk, "", "lzma"},
      Sample{"test_read_format_zip_lzma_stream_end.zipx", kOk, "", "lzma"},
      Sample{"test_read_format_zip_mac_metadata.zip", kOk},
      Sample{"test_read_format_zip_msdos.zip", kOk},
      Sample{"test_read_format_zip_nested.zip", kOk},
      Sample{"test_read_format_zip_nofiletype.zip", kOk},
      Sample{"test_read_format_zip_padded1.zip", kOk},
      Sample{"test_read_format_zip_padded2.zip", kOk},
      Sample{"test_read_format_zip_padded3.zip", kOk},
      Sample{"test_read_format_zip_pkware_unix.zip", kOk},
      Sample{"test_read_format_zip_ppmd8.zipx", kOk},
      Sample{"test_read_format_zip_ppmd8_multi.zipx", kOk},
      Sample{"test_read_format_zip_sfx", kOk},
      Sample{"test_read_format_zip_symlink.zip", kOk},
      Sample{"test_read_format_zip_ux.zip", kOk},
      Sample{"test_read_format_zip_with_invalid_traditional_eocd.zip", kOk},
      Sample{"test_read_format_zip_xz_multi.zipx", kOk, "", "lzma"},
      Sample{"test_read_format_zip_zip64a.zip", kOk},
      Sample{"test_read_format_zip_zip64b.zip", kOk},
      Sample{"test_read_format_zip_zstd.zipx", kOk, "", "zstd"},
      Sample{"test_read_format_zip_zstd_multi.zipx", kOk, "", "zstd"},
      Sample{"test_symlink_2.zip", kOk},
      Sample{"test_write_disk_appledouble_zip.zip", kOk},
      // Damaged: a bad CRC, more data than declared, broken streams and headers.
      Sample{"test_read_format_zip.zip", kFail, "ZIP bad CRC"},
      // Declares 4 GiB more than it holds (libarchive compares only the low 32 bits).
      Sample{"test_read_format_zip_uncompressed_size_off_by_4gib.zip", kFail,
             "hello.txt holds 5 bytes but declares 4294967301"},
      Sample{"test_read_data_into_fd_size_exceeds_declared_deflate.zip", kFail, "Too much data"},
      Sample{"test_read_data_into_fd_size_exceeds_declared_stored.zip", kFail, "Too much data"},
      Sample{"test_read_format_zip_bz2_hang.zip", kFail},
      Sample{"test_read_format_zip_malformed1.zip", kFail},
      Sample{"test_read_format_zip_symlink_unsupported_compression.zip", kFail},
      Sample{"test_t_bad.zip", kFail},
      // Fuzzer finds whose names cannot be read.
      Sample{"test_read_format_zip_lzma_alone_leak.zipx", kFail},
      Sample{"test_read_format_zip_ppmd8_crash_1.zipx", kFail},
      Sample{"test_read_format_zip_ppmd8_crash_2.zipx", kFail},
      Sample{"test_read_format_zip_zipx_lzma_oom.zipx", kFail},
      // Encrypted: there is no passphrase to give.
      Sample{"test_encrypted.zip", kFail},
      Sample{"test_option_passphrase.zip", kFail},
      Sample{"test_read_format_zip_encryption_data.zip", kFail},
      Sample{"test_read_format_zip_encryption_header.zip", kFail},
      Sample{"test_read_format_zip_encryption_partially.zip", kFail},
      Sample{"test_read_format_zip_ppmd8_aes256_streaming.zipx", kFail},
      Sample{"test_read_format_zip_traditional_encryption_data.zip", kFail},
      Sample{"test_read_format_zip_winzip_aes128.zip", kFail},
      Sample{"test_read_format_zip_winzip_aes256.zip", kFail},
      Sample{"test_read_format_zip_winzip_aes256_large.zip", kFail},
      Sample{"test_read_format_zip_winzip_aes256_stored.zip", kFail},
      // Hostile: leading out of the destination.
      Sample{"test_symlink_1.zip", kFail, "Refusing link leading outside the destination"},
      Sample{"test_symlink_dotdot.zip", kFail, "Refusing link leading outside the destination"},
      Sample{"zip-slip.zip", kFail, "Refusing archive entry outside the destination"},
      Sample{"zip-slip-win.zip", kFail, "Refusing archive entry outside the destination"},
      // Not ZIP at all: a build is a ZIP archive.
      Sample{"zip-slip.tar", kFail},
      Sample{"zip-slip-win.tar", kFail},
      Sample{"test_leading_slash.tar", kFail},
      Sample{"test_read_format_7zip_symbolic_name.7z", kFail},
      Sample{"test_read_format_lha_symlink_missing_target.lzh", kFail},
      Sample{"test_read_format_rar5_symlink.rar", kFail},
      Sample{"test_read_format_rar_symlink_huge.rar", kFail},
  };
  return list;
}

INSTANTIATE_TEST_SUITE_P(Samples, SampleTest, ::testing::ValuesIn(samples()), sampleLabel);

TEST(SampleListTest, EverySampleHasAnExpectedOutcome) {
  if (!fs::exists(samplesDir())) GTEST_SKIP() << "no " << samplesDir();
  std::set<std::string> listed;
  for (const auto& sample : samples()) listed.insert(sample.file);
  for (const auto& entry : fs::directory_iterator(samplesDir())) {
    const std::string name = entry.path().filename().string();
    if (name != "SOURCES.txt") {
      EXPECT_TRUE(listed.count(name)) << name << " has no expected outcome here";
    }
  }
}

}  // namespace
}  // namespace tavrin
