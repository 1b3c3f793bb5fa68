// A download checked piece by piece: another reader is only ever told of bytes that proved
// themselves against their piece's digest, a piece that does not is a mismatch, and a partial
// file that a crash left is only continued after its last proven piece.
#include <gtest/gtest.h>

#include <mutex>
#include <random>

#include "net/sha256_pipeline.h"
#include "platform/sha256.h"
#include "support/test_support.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr int64_t kPiece = 64 * 1024;

std::string noise(std::size_t size) {
  std::mt19937 rng(7);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

PieceDigests piecesOf(const std::string& bytes) {
  PieceDigests pieces{kPiece, {}, static_cast<int64_t>(bytes.size())};
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    platform::Sha256 sha;
    EXPECT_TRUE(sha.update(bytes.data() + at, std::min<std::size_t>(kPiece, bytes.size() - at)));
    pieces.sha256.push_back(platform::Sha256::hex(*sha.finish()));
  }
  return pieces;
}

// What the writer told its listener, as it told it.
struct Told {
  std::mutex lock;
  std::vector<int64_t> bytes;
  int64_t last() {
    std::lock_guard guard(lock);
    return bytes.empty() ? 0 : bytes.back();
  }
};

// Writes `bytes` in uneven chunks; the outcome, and what the listener was told.
Sha256FileWriter::Finished write(const fs::path& file, const std::string& bytes, const PieceDigests& pieces, Told& told) {
  auto writer = Sha256FileWriter::create(file, &pieces);
  EXPECT_TRUE(writer);
  writer->setWrittenListener([&](int64_t at, bool) {
    std::lock_guard guard(told.lock);
    told.bytes.push_back(at);
  });
  for (std::size_t at = 0; at < bytes.size(); at += 7777) {
    if (!writer->append(bytes.data() + at, std::min<std::size_t>(7777, bytes.size() - at))) break;
  }
  return writer->finish();
}

TEST(PieceCheck, OnlyProvenBytesAreEverOffered) {
  const std::string genuine = noise(5 * kPiece + 1234);  // the last piece is short
  const PieceDigests pieces = piecesOf(genuine);
  struct Case {
    const char* name;
    std::string sent;
    int64_t offered;  // the most ever offered to the reader
    bool whole;
  } cases[] = {
      {"the genuine file", genuine, static_cast<int64_t>(genuine.size()), true},
      {"a byte changed in the third piece", [&] { std::string s = genuine; s[2 * kPiece + 5] ^= 1; return s; }(), 2 * kPiece, false},
      {"a byte changed in the short last piece", [&] { std::string s = genuine; s.back() ^= 1; return s; }(), 5 * kPiece, false},
      {"more bytes than the file has", genuine + "x", static_cast<int64_t>(genuine.size()), false},
      {"fewer bytes than the file has", genuine.substr(0, 3 * kPiece + 10), 3 * kPiece, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Told told;
    const auto outcome = write(dir / "file", c.sent, pieces, told);
    EXPECT_EQ(outcome.ok(), c.whole) << outcome.message();
    if (c.whole) {
      EXPECT_TRUE(outcome->pieces_verified);
    } else {
      EXPECT_EQ(outcome.error(), NetError::Mismatch);
    }
    EXPECT_EQ(told.last(), c.offered);
    for (std::size_t i = 0; i < told.bytes.size(); ++i) {
      EXPECT_TRUE(told.bytes[i] % kPiece == 0 || told.bytes[i] == static_cast<int64_t>(genuine.size())) << told.bytes[i];
      if (i > 0) {
        EXPECT_GT(told.bytes[i], told.bytes[i - 1]);
      }
    }
  }
}

TEST(PieceCheck, AResumedFileKeepsOnlyItsProvenPieces) {
  const std::string genuine = noise(6 * kPiece);
  const PieceDigests pieces = piecesOf(genuine);
  TempDir dir;
  const fs::path file = dir / "file.tmp";
  // Four pieces' worth on the disk, the fourth left as zeros by a crash.
  std::string left = genuine.substr(0, 3 * kPiece) + std::string(kPiece, '\0');
  testing::writeFile(file, left);

  auto writer = Sha256FileWriter::resume(file, static_cast<int64_t>(left.size()), &pieces);
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->bytes(), 3 * kPiece);
  Told told;
  writer->setWrittenListener([&](int64_t at, bool) {
    std::lock_guard guard(told.lock);
    told.bytes.push_back(at);
  });
  EXPECT_EQ(told.last(), 3 * kPiece) << "the proven start is offered at once";
  ASSERT_TRUE(writer->append(genuine.data() + 3 * kPiece, 3 * kPiece));
  const auto outcome = writer->finish();
  ASSERT_TRUE(outcome) << outcome.message();
  EXPECT_TRUE(outcome->pieces_verified);
  EXPECT_EQ(testing::readFile(file), genuine);
}

}  // namespace
}  // namespace tavrin
