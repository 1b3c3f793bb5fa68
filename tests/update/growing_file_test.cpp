// The archive read while it downloads: everything the writer reported, in order, to the end;
// and what was read is written out and let go of, so that the archive does not stay in memory
// beside the files unpacked from it.
#include "update/install/growing_file.h"

#include <gtest/gtest.h>

#include "platform/file_io.h"
#include "support/test_support.h"

namespace tavrin {
namespace {

std::string readAll(GrowingFile& file) {
  std::string got;
  std::vector<char> buffer(100 * 1000);  // not a divisor of the file's length
  for (int64_t n; (n = file.read(buffer.data(), static_cast<int64_t>(buffer.size()))) > 0;) got.append(buffer.data(), n);
  return got;
}

TEST(GrowingFile, LetsGoOfWhatWasReadOnceItIsOnTheDisk) {
  testing::TempDir dir;
  const auto path = dir / "build.zip";
  const std::string content = testing::randomBytes(40 << 20);
  testing::writeFile(path, content);
  {
    std::FILE* written = platform::openExistingBinary(path);
    ASSERT_TRUE(written);
    ASSERT_TRUE(platform::flushOpenFile(written));  // its pages are clean: nothing holds them
    std::fclose(written);
  }
  const auto before = testing::cachedBytes(path, 0, 16 << 20);
  if (!before) GTEST_SKIP() << "this system does not tell which pages it holds";

  GrowingFile file(path);
  file.grew(static_cast<int64_t>(content.size()), false);
  file.complete(static_cast<int64_t>(content.size()));
  EXPECT_TRUE(readAll(file) == content);
  // Let go of a step behind the reading: the file's start, not its last steps.
  EXPECT_EQ(testing::cachedBytes(path, 0, 16 << 20), 0);
  EXPECT_GT(testing::cachedBytes(path, 32 << 20, 8 << 20), 0);
}

}  // namespace
}  // namespace tavrin
