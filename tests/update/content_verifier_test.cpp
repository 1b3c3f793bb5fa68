// Files read back and proven against their manifest entries: a file that holds anything else
// (other bytes, fewer, none) is named, and only proven files get a stamp.
#include "update/content_verifier.h"

#include <gtest/gtest.h>

#include <deque>

#include "support/test_support.h"
#include "update/update_fixtures.h"

namespace tavrin::update_testing {
namespace {

TEST(ContentVerifier, NamesTheFirstFileThatDoesNotHoldItsEntry) {
  const std::string content = testing::randomBytes(600 * 1024);  // several reads
  std::string otherBytes = content;
  otherBytes[otherBytes.size() / 2] ^= 1;
  const struct {
    const char* name;
    std::optional<std::string> written;  // nullopt: no file at all
  } cases[] = {
      {"other bytes of the same length", otherBytes},
      {"fewer bytes", content.substr(0, content.size() - 1)},
      {"more bytes", content + "x"},
      {"no file", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::deque<ManifestEntry> entries;
    ContentVerifier verifier;
    // Proven files before and after the wrong one: the wrong one is still the one named.
    for (int i = 0; i < 5; ++i) {
      ManifestEntry& entry = entries.emplace_back();
      entry.path = "app/file" + std::to_string(i);
      entry.size = static_cast<int64_t>(content.size());
      entry.sha256 = sha256Hex(content);
      const fs::path file = dir / ("file" + std::to_string(i));
      if (i != 2)
        testing::writeFile(file, content);
      else if (c.written)
        testing::writeFile(file, *c.written);
      verifier.add(file, entry);
    }
    VerifiedStamps stamps;
    const ManifestEntry* wrong = verifier.finish(&stamps);
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->path, "app/file2");
    EXPECT_TRUE(stamps.empty());
  }
}

TEST(ContentVerifier, StampsEveryProvenFile) {
  testing::TempDir dir;
  std::deque<ManifestEntry> entries;
  ContentVerifier verifier;
  EXPECT_TRUE(verifier.hasRoom());
  for (int i = 0; i < 3; ++i) {
    const std::string content = testing::randomBytes(1000 * (i + 1), static_cast<unsigned>(i));
    ManifestEntry& entry = entries.emplace_back();
    entry.path = "app/file" + std::to_string(i);
    entry.size = static_cast<int64_t>(content.size());
    entry.sha256 = sha256Hex(content);
    testing::writeFile(dir / entry.path.substr(4), content);
    verifier.add(dir / entry.path.substr(4), entry);
  }
  VerifiedStamps stamps;
  EXPECT_EQ(verifier.finish(&stamps), nullptr);
  ASSERT_EQ(stamps.size(), 3u);
  for (const auto& entry : entries) {
    const auto stamp = platform::stampOf(dir / entry.path.substr(4));
    ASSERT_TRUE(stamp);
    EXPECT_TRUE(InstalledManifest::sameFile(stamps.at(entry.path), *stamp)) << entry.path;
  }
  EXPECT_TRUE(verifier.hasRoom());
}

}  // namespace
}  // namespace tavrin::update_testing
