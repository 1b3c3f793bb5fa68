// Entry names that would not be files of their own once installed, and the launcher's own
// record files, are refused by every extraction, with or without a manifest.
#include <gtest/gtest.h>

#include "update/install/archive_extraction.h"
#include "update/update_fixtures.h"

namespace tavrin {
namespace {

using namespace update_testing;
using testing::TempDir;

// Unpacks `entries` (written verbatim by libarchive's ZIP writer) into a fresh folder.
ExtractionResult unpack(const std::vector<ZipEntry>& entries) {
  TempDir dir;
  writeZip(dir / "build.zip", entries);
  fs::create_directories(dir / "out");
  return extractZipFile(dir / "build.zip", fs::canonical(dir / "out"), {}, nullptr);
}

TEST(ArchiveNames, EntriesThatWouldNotBeFilesOfTheirOwnAreRefused) {
  const bool windows = testing::programSuffix() == ".exe";
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    bool refusedOnLinux;
  } cases[] = {
      {"a name given twice", {file("app/a.txt", "1"), file("app/a.txt", "2")}, true},
      {"a file where a folder is", {file("app/a/b", "1"), file("app/a", "2")}, true},
      {"a folder inside a file", {file("app/a", "1"), file("app/a/b", "2")}, true},
      {"the installation's record", {file("installed.json", "{}"), file("app/run", "x")}, true},
      {"the installed build's manifest", {file("installed_manifest.json", "{}")}, true},
      {"the hand-off file beside a program", {program("app/run"), file("app/app_update.json", "{}")}, true},
      // Names Windows does not tell apart, or cannot hold.
      {"names equal but for case", {file("app/Data.txt", "1"), file("app/DATA.TXT", "2")}, false},
      {"names equal but for case, outside ASCII", {file("app/\xc3\xa9t\xc3\xa9", "1"), file("app/\xc3\x89T\xc3\x89", "2")}, false},
      {"a trailing dot", {file("app/readme.", "1")}, false},
      {"a trailing space", {file("app/readme ", "1")}, false},
      {"a device name", {file("app/nul.txt", "1")}, false},
      {"a device name as a folder", {file("app/COM1/a.txt", "1")}, false},
  };
  for (const auto& c : cases) {
    const ExtractionResult unpacked = unpack(c.entries);
    if (c.refusedOnLinux || windows)
      EXPECT_TRUE(!unpacked && unpacked.error() == ExtractError::Refused) << c.name;
    else
      EXPECT_TRUE(unpacked) << c.name << ": " << unpacked.message();
  }
  // What looks like them but is not is unpacked.
  for (const auto& fine : std::vector<std::vector<ZipEntry>>{{file("app/installed.json", "{}")},
                                                             {directory("app/"), file("app/a/b", "1"), directory("app/a/")},
                                                             {file("app/console.txt", "1"), file("app/com10", "1")}})
    EXPECT_TRUE(unpack(fine)) << fine.back().name;
}

}  // namespace
}  // namespace tavrin
