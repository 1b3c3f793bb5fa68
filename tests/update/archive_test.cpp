// Extraction into a destination, placement of the extracted entries, and removal of trees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "log/trace.h"
#include "update/update_fixtures.h"
#include "update/update_manager.h"
#include "platform/archive_paths.h"
#include "platform/system_paths.h"
#include "platform/utf8_path.h"

namespace tavrin {
namespace {

using namespace update_testing;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

class ArchiveTest : public ::testing::Test {
 protected:
  // Members are built in declaration order (dir_, config_, manager_), so dir_ already exists when
  // config_ takes paths under it and config_ exists when manager_ is given it; reordering the
  // fields would break this.
  ArchiveTest() : config_(dir_ / "config", dir_ / "data"), manager_(nullptr, config_) {
    // Both folders exist before any test body runs, so every test may extract into dest() at once.
    fs::create_directories(root());
    fs::create_directories(dest());
  }
  // Everything happens below root(); dest() is the extraction target inside it.
  fs::path root() const { return dir_ / "root"; }
  fs::path dest() const { return root() / "unpack"; }
  // The archive sits beside root rather than under it, so the hostile cases' before/after
  // snapshots of dir_ also show that the archive file was left unchanged.
  fs::path archive() const { return dir_ / "build.zip"; }

  // Extracts archive() into dest(); the reason it was refused, empty when it was not.
  std::string refusal() {
    // Trace output is sent to a temporary file only for the extraction, and stdout is restored
    // before reading, so later traces from other calls do not mix into the captured text.
    std::FILE* out = std::tmpfile();
    setTraceStream(out);
    const bool extracted = manager_.extractZip(archive(), dest());
    setTraceStream(stdout);
    // ftell after writing gives the number of bytes written; the read result then trims the buffer
    // to what actually came back.
    std::string text(static_cast<std::size_t>(std::ftell(out)), '\0');
    std::rewind(out);
    text.resize(std::fread(text.data(), 1, text.size(), out));
    std::fclose(out);
    // A successful extraction yields an empty string even if it traced something, so callers treat
    // empty as "not refused".
    if (extracted) return {};
    const std::string marker = "Extract result: failed: ";
    const auto at = text.find(marker);
    // Without the marker the whole trace is returned, or "failed" when nothing was traced, so a
    // refusal never comes back empty and mistaken for success.
    if (at == std::string::npos) return text.empty() ? "failed" : text;
    // Keeps the text after the marker up to the end of its line, e.g. "Extract result: failed:
    // outside the destination: ../escaped.txt\n" gives "outside the destination: ../escaped.txt";
    // with no newline, the npos length makes substr run to the end.
    return text.substr(at + marker.size(), text.find('\n', at) - at - marker.size());
  }

  TempDir dir_;
  ConfigManager config_;
  UpdateManager manager_;
};

TEST_F(ArchiveTest, ExtractsNestedAndTopLevelEntriesKeepingPermissionBits) {
  if (!platform::programsByPermission() || !platform::archiveLinksAllowed())
    GTEST_SKIP() << "no permission bits or links in extracted trees here";
  writeZip(archive(), {directory("bin/"), program("bin/tavrin_trader"), file("bin/data/readme.txt", "hello"),
                       file("top.txt", "top"), symlink("bin/current", "data/readme.txt")});
  // A stale top.txt written first shows that an existing file is overwritten rather than kept or
  // refused.
  writeFile(dest() / "top.txt", "stale content that must be overwritten");
  ASSERT_TRUE(manager_.extractZip(archive(), dest()));

  EXPECT_EQ(readFile(dest() / "bin" / "data" / "readme.txt"), "hello");
  EXPECT_EQ(readFile(dest() / "top.txt"), "top");
  // readFile follows bin/current to bin/data/readme.txt, so "hello" proves the link was recreated
  // and points inside.
  EXPECT_EQ(readFile(dest() / "bin" / "current"), "hello") << "a link inside the destination is kept";
  EXPECT_EQ(fs::status(dest() / "bin" / "tavrin_trader").permissions() & fs::perms::mask, fs::perms(0755));
  // Masking with 0111 checks that a plain file gets no execute bit for owner, group or others.
  EXPECT_EQ(fs::status(dest() / "top.txt").permissions() & fs::perms(0111), fs::perms::none);
}

TEST_F(ArchiveTest, DropsSetuidBits) {
  if (!platform::programsByPermission()) GTEST_SKIP() << "no permission bits here";
  writeZip(archive(), {file("tool", "x", 04755)});
  ASSERT_TRUE(manager_.extractZip(archive(), dest()));
  // fs::perms::mask covers the set-uid bit, so 04755 coming out as exactly 0755 shows the bit was
  // stripped while the rest were kept.
  EXPECT_EQ(fs::status(dest() / "tool").permissions() & fs::perms::mask, fs::perms(0755));
}

// Archives that must be refused, leaving nothing outside the destination.
struct HostileCase {
  // Used both by PrintTo and as the test-name suffix, so it must stay a valid identifier (letters,
  // digits, underscores).
  const char* label;
  std::vector<ZipEntry> entries;
  const char* reason;  // part of the refusal
  // Where the platform refuses every link, a link that stays inside is refused for being one
  // before the entry the case is about is reached; nullptr: the same reason there.
  const char* linklessReason = nullptr;
};

// Makes failure messages name the case by its label instead of dumping the struct's bytes.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.label; }

class HostileArchiveTest : public ArchiveTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileArchiveTest, IsRefusedWithoutWritingOutside) {
  writeZip(archive(), GetParam().entries);
  // Taken after the archive is written and before extraction, so any file the refusal leaves
  // behind shows up as a difference.
  const auto before = snapshot(dir_.path());
  // The linkless reason is used only when the platform refuses links and the case supplies one;
  // otherwise the main reason is expected everywhere.
  const char* reason = platform::archiveLinksAllowed() || !GetParam().linklessReason ? GetParam().reason
                                                                                     : GetParam().linklessReason;
  EXPECT_THAT(refusal(), ::testing::HasSubstr(reason));
  // Whatever an entry aimed at outside "unpack" must not exist; the archive itself is unchanged.
  auto after = snapshot(dir_.path());
  for (auto it = after.begin(); it != after.end();) {
    // rfind with position 0 is a prefix test: every entry inside the destination is dropped, since
    // only writes outside it matter here.
    it = it->first.rfind("root/unpack/", 0) == 0 ? after.erase(it) : std::next(it);
  }
  auto expected = before;
  // The loop above already removed the destination's own key from after, so it is taken out of
  // expected too, letting the two maps compare equal.
  expected.erase("root/unpack/");
  after.erase("root/unpack/");
  EXPECT_EQ(after, expected);
  // The absolute-path case names a real system path, so it is checked on the live filesystem, not
  // only inside the snapshot.
  EXPECT_FALSE(fs::exists("/tmp/tavrin-escape-probe"));
}

// The name generator turns each label into the test-name suffix; the link cases mostly expect a
// refusal before the entry that would escape, based on where each link leads when followed through
// the links already extracted.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileArchiveTest,
    ::testing::Values(
        HostileCase{"dot_dot", {file("ok.txt"), file("../escaped.txt")}, "outside the destination: ../escaped.txt"},
        HostileCase{"nested_dot_dot", {file("a/../../escaped.txt")}, "outside the destination: a/../../escaped.txt"},
        HostileCase{
            "absolute", {file("/tmp/tavrin-escape-probe")}, "outside the destination: /tmp/tavrin-escape-probe"},
        HostileCase{"link_leading_up",
                    {symlink("link", "../.."), file("link/escaped.txt")},
                    "Refusing link leading outside the destination: link -> ../.."},
        HostileCase{
            "absolute_link", {symlink("passwd", "/etc/passwd")}, "Refusing link leading outside the destination"},
        HostileCase{"link_then_write_through",
                    {symlink("inner", "."), symlink("inner/up", "../../..")},
                    "Refusing archive entry through a link: inner", "Refusing link in the archive: inner"},
        HostileCase{"backslash_dot_dot", {file("..\\escaped.txt")}, "outside the destination"},
        // Each link alone stays inside read lexically; followed through the one before, the
        // second leads three folders above a/b, out of the destination.
        HostileCase{"link_chain_through_earlier_link",
                    {directory("a/b/"), symlink("a/b/up", "../.."), symlink("a/b/out", "up/../../../x")},
                    "Refusing link leading outside the destination: a/b/out -> up/../../../x",
                    "Refusing link in the archive: a/b/up"},
        HostileCase{"link_through_link_to_link",
                    {symlink("here", "."), symlink("top", "here"), symlink("up", "top/..")},
                    "Refusing link leading outside the destination: up -> top/..", "Refusing link in the archive: here"},
        // A later entry changes where an earlier link leads: an empty folder the link went
        // through becomes a link itself, or a link is replaced by one leading elsewhere.
        HostileCase{"folder_replaced_by_link_later",
                    {directory("d/"), symlink("l", "d/.."), symlink("d", ".")},
                    "Refusing link leading outside the destination: l -> d/..", "Refusing link in the archive: l"},
        HostileCase{"link_replaced_later",
                    {symlink("x", "a"), symlink("l", "x/.."), symlink("x", ".")},
                    "Refusing link leading outside the destination: l -> x/..", "Refusing link in the archive: x"},
        HostileCase{"link_loop", {symlink("a", "b/x"), symlink("b", "a/y")}, "Refusing link leading outside",
                    "Refusing link in the archive: a"},
        HostileCase{"file_through_link_inside",
                    {directory("real/"), symlink("alias", "real"), file("alias/f.txt")},
                    "Refusing archive entry through a link: alias", "Refusing link in the archive: alias"},
        HostileCase{"folder_over_link",
                    {symlink("alias", "."), directory("alias/")},
                    "Refusing archive entry through a link: alias", "Refusing link in the archive: alias"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ArchiveTest, LinkChainsThatStayInsideAreKept) {
  // Every entry here is a link except the files and folders they lead to, so the test means
  // nothing where links are refused.
  if (!platform::archiveLinksAllowed()) GTEST_SKIP() << "no links in extracted trees here";
  // Shared-library version links, a folder link used by another link, and a framework-like
  // "Current" link: each followed through the others ends inside.
  writeZip(archive(), {program("bin/tavrin_trader"), file("lib/libx.so.1.2", "lib"),
                       symlink("lib/libx.so.1", "libx.so.1.2"), symlink("lib/libx.so", "libx.so.1"),
                       symlink("current", "lib"), symlink("bin/libx.so", "../current/libx.so"),
                       directory("Fw/Versions/A/"), file("Fw/Versions/A/res.txt", "res"),
                       symlink("Fw/Versions/Current", "A"), symlink("Fw/res.txt", "Versions/Current/res.txt"),
                       symlink("bin/up", "../bin/../lib/.."), symlink("dangling", "not/yet/../there")});
  ASSERT_TRUE(manager_.extractZip(archive(), dest()));
  EXPECT_EQ(readFile(dest() / "bin" / "libx.so"), "lib");
  EXPECT_EQ(readFile(dest() / "Fw" / "res.txt"), "res");
  // bin/up -> ../bin/../lib/.. traced from bin: ".." is dest, "bin" dest/bin, ".." dest, "lib"
  // dest/lib, ".." dest, so it resolves to the destination itself.
  EXPECT_EQ(fs::canonical(dest() / "bin" / "up"), fs::canonical(dest()));
  // A link whose target does not exist yet is kept with its text unchanged, as long as that text
  // read lexically stays inside.
  EXPECT_EQ(fs::read_symlink(dest() / "dangling"), "not/yet/../there");
}

TEST_F(ArchiveTest, CurrentFolderEntryAndRepeatedEntriesAreFine) {
  // bsdtar -C dir . writes "./" first; a later copy of an entry replaces the earlier one.
  std::vector<ZipEntry> entries = {directory("./"), directory("./app/"), program("./app/tavrin_trader"),
                                   file("./app/a.txt", "one"), file("./app/a.txt", "two")};
  const bool links = platform::archiveLinksAllowed();
  // The second link to app/l replaces the first, so the repeated-entry rule is also checked for
  // links.
  if (links) entries.insert(entries.end(), {symlink("./app/l", "a.txt"), symlink("./app/l", "tavrin_trader")});
  writeZip(archive(), entries);
  // The destination gets owner-only permissions first, so the later check shows the "./" entry did
  // not reset the destination's own mode.
  fs::permissions(dest(), fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_TRUE(manager_.extractZip(archive(), dest()));
  // The second copy of app/a.txt wins because entries are applied in archive order.
  EXPECT_EQ(readFile(dest() / "app" / "a.txt"), "two");
  if (links) {
    EXPECT_EQ(fs::read_symlink(dest() / "app" / "l"), "tavrin_trader");
  }
  if (platform::programsByPermission()) {
    EXPECT_EQ(fs::status(dest()).permissions(), fs::perms::owner_all) << "the destination itself is left alone";
  }
}

TEST_F(ArchiveTest, CorruptTruncatedAndEmptyArchivesFail) {
  // A 200000-byte member makes the archive large enough that cutting it in half leaves a broken
  // archive rather than a small valid one.
  const std::string good = zipBytes({program(exe("tavrin_trader")), file("data.bin", std::string(200000, 'x'))});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not a zip", "this is not an archive at all"},
      {"truncated", good.substr(0, good.size() / 2)},
      {"empty archive", zipBytes({})},
      {"empty file", ""},
  };
  for (const auto& [label, bytes] : cases) {
    SCOPED_TRACE(label);
    // Each case starts from an empty destination, so leftovers from the previous case cannot
    // affect the result.
    fs::remove_all(dest());
    fs::create_directories(dest());
    writeFile(archive(), bytes);
    EXPECT_FALSE(manager_.extractZip(archive(), dest()));
  }
}

TEST_F(ArchiveTest, LimitsStopArchivesThatWouldFillTheDisk) {
  // Three entries with a and b holding 5000 bytes each give the numbers the limits below are set
  // against.
  writeZip(archive(), {file("a", std::string(5000, 'a')), file("b", std::string(5000, 'b')), file("c")});
  // Two entries allowed against three in the archive, so extraction fails on the entry count.
  manager_.setExtractionLimits({.max_entries = 2, .max_total_bytes = 1 << 20});
  EXPECT_FALSE(manager_.extractZip(archive(), dest()));
  fs::remove_all(dest());
  fs::create_directories(dest());
  // 8000 bytes allowed against at least 10000 from a and b, so this fails on size while the entry
  // count is fine.
  manager_.setExtractionLimits({.max_entries = 100, .max_total_bytes = 8000});
  EXPECT_FALSE(manager_.extractZip(archive(), dest()));
  fs::remove_all(dest());
  fs::create_directories(dest());
  // 100 entries and 1 << 20 (1048576) bytes cover the archive, so the same archive now succeeds,
  // showing the earlier failures came from the limits.
  manager_.setExtractionLimits({.max_entries = 100, .max_total_bytes = 1 << 20});
  EXPECT_TRUE(manager_.extractZip(archive(), dest()));
}

TEST_F(ArchiveTest, MovesTopLevelEntriesByRenameAndReplacesWhatIsThere) {
  const fs::path source = root() / "src";
  const fs::path target = root() / "app";
  fs::create_directories(source / "folder" / "deep");
  writeFile(source / "folder" / "deep" / "f.txt", "deep");
  writeFile(source / "file.txt", "new");
  fs::create_directories(target / "folder");
  writeFile(target / "folder" / "old.txt", "old");
  writeFile(target / "file.txt", "old");
  // The file's identity before the move is compared after it, to tell a rename from a copy.
  const auto before = testing::fileIdentity(source / "folder" / "deep" / "f.txt");

  // The count is of top-level items moved: "folder" and "file.txt" give 2; deeper files are not
  // counted separately.
  EXPECT_EQ(manager_.moveExtractedItems(source, target), 2u);

  EXPECT_EQ(readFile(target / "file.txt"), "new");
  EXPECT_EQ(readFile(target / "folder" / "deep" / "f.txt"), "deep");
  EXPECT_FALSE(fs::exists(target / "folder" / "old.txt")) << "a placed folder replaces the old one";
  EXPECT_TRUE(fs::is_empty(source));
  EXPECT_EQ(before, testing::fileIdentity(target / "folder" / "deep" / "f.txt")) << "moved by rename, not copied";
}

TEST_F(ArchiveTest, LinksAreRefusedWhereThePlatformAllowsNone) {
  if (platform::archiveLinksAllowed()) GTEST_SKIP() << "links inside the destination are kept here";
  writeZip(archive(), {file("top.txt", "top"), file("data/readme.txt", "hello"), symlink("bin/current", "data/readme.txt")});
  EXPECT_THAT(refusal(), ::testing::HasSubstr("Refusing link in the archive: bin/current"));
  // symlink_status looks at the link itself, so even a dangling link left behind would fail this
  // check.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest() / "bin" / "current")));
}

// ZIP has no hard links: an entry handed to the writer as one is stored as an empty file, and
// must come out as a file of its own, never tied to the file it named.
TEST_F(ArchiveTest, AnEntryWrittenAsHardLinkIsAnIndependentEmptyFile) {
  // The entry is built directly so the writer receives a hard-link kind, which ZIP stores as an
  // empty file.
  writeZip(archive(), {file("top.txt", "top"), ZipEntry{"hard", "top.txt", 0644, ZipEntry::Kind::Hardlink}});
  ASSERT_TRUE(manager_.extractZip(archive(), dest()));
  EXPECT_EQ(readFile(dest() / "hard"), "");
  // Different identities show the extracted entry is a separate file, not a second name for
  // top.txt.
  EXPECT_NE(testing::fileIdentity(dest() / "hard"), testing::fileIdentity(dest() / "top.txt"));
  EXPECT_EQ(readFile(dest() / "top.txt"), "top");
}

TEST_F(ArchiveTest, ExtractsNestedAndTopLevelEntriesWithNonAsciiNames) {
  writeZip(archive(), {directory("bin/"), program(exe("bin/tavrin_trader")), file("bin/data/readme.txt", "hello"),
                       file("top.txt", "top")});
  // The folder name mixes accented Latin and CJK characters, so both the destination path and the
  // entries below it must round-trip through non-ASCII conversion.
  const fs::path target = root() / platform::pathFromUtf8("Jérôme 测试");
  fs::create_directories(target);
  ASSERT_TRUE(manager_.extractZip(archive(), target));
  EXPECT_EQ(readFile(target / "bin" / "data" / "readme.txt"), "hello");
  EXPECT_EQ(readFile(target / "top.txt"), "top");
  EXPECT_TRUE(fs::exists(target / "bin" / exe("tavrin_trader")));
}

TEST_F(ArchiveTest, CleanDirectoryRemovesTreesAndLinksButNotWhatLinksPointTo) {
  // Cleaning a path that does not exist must simply return.
  UpdateManager::cleanDirectory(root() / "missing");  // nothing to do, no failure
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  writeFile(outside / "keep.txt", "keep");
  std::error_code linkError;
  // The error_code overload lets a platform without directory links skip the test instead of
  // throwing.
  fs::create_directory_symlink(outside, root() / "planted", linkError);
  if (linkError) GTEST_SKIP() << "no symbolic links here: " << linkError.message();
  UpdateManager::cleanDirectory(root() / "planted");
  // symlink_status checks that the link itself was removed, not whatever it pointed to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "planted")));
  // The file reached through the link is still there, so removal did not follow the link out of
  // root.
  EXPECT_EQ(readFile(outside / "keep.txt"), "keep");

  fs::create_directories(root() / "tree" / "a" / "b");
  writeFile(root() / "tree" / "a" / "b" / "c", "c");
  // A nested tree with a file at its bottom must be removed entirely, including its top folder.
  UpdateManager::cleanDirectory(root() / "tree");
  EXPECT_FALSE(fs::exists(root() / "tree"));
}

}  // namespace
}  // namespace tavrin
