#include "config/install_id.h"

#include <cstdio>
#include <memory>

#include "platform/atomic_file.h"
#include "platform/file_io.h"
#include "platform/hex_text.h"
#include "platform/random_bytes.h"
#include "platform/sha256.h"
#include "platform/utf8_path.h"

namespace tavrin {
namespace fs = std::filesystem;

namespace {

// Names the derivation, so that the same id hashed for any other purpose gives other bytes.
constexpr char kRolloutLabel[] = "tavrin-rollout-number-v1";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The stored file's content (a few bytes at most are read), or nullopt when there is none.
std::optional<std::string> readSmallFile(const fs::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(platform::openReadBinary(path), std::fclose);
  if (!file) return std::nullopt;
  char buffer[64];
  const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
  return std::string(buffer, got);
}

}  // namespace

std::optional<InstallId> InstallId::random() {
  Bytes bytes{};
  if (!platform::randomBytes(bytes.data(), bytes.size())) return std::nullopt;
  return InstallId(bytes);
}

std::string InstallId::text() const { return platform::hexText(bytes_.data(), bytes_.size()); }

std::optional<InstallId> InstallId::fromText(const std::string& stored) {
  std::string text = stored;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  Bytes bytes{};
  if (text.size() != bytes.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = hexValue(text[2 * i]);
    const int low = hexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return InstallId(bytes);
}

std::optional<InstallId> InstallId::loadOrCreate(const fs::path& dataDir) {
  const fs::path path = dataDir / kInstallIdFileName;
  if (const auto stored = readSmallFile(path)) {
    if (auto id = fromText(*stored)) return id;
  }
  // Missing or damaged: a new identity. Another launcher starting at the same moment may store
  // its own; whichever is on disk afterwards is the one both go on with.
  const auto fresh = random();
  if (!fresh) return std::nullopt;
  std::error_code ec;
  fs::create_directories(dataDir, ec);
  if (!platform::replaceFileAtomically(platform::utf8Of(path), fresh->text() + "\n")) return std::nullopt;
  const auto stored = readSmallFile(path);
  return stored ? fromText(*stored) : std::nullopt;
}

// SHA-256 over the label, the id and the application's id, read as 64-bit words: a word below
// the largest multiple of 10,000 that fits is taken modulo 10,000, so every number is equally
// likely (a word at or above it, one chance in 10^15, moves on to the next word or digest).
std::optional<int> InstallId::rolloutNumber(const std::string& appId) const {
  constexpr uint64_t kNumbers = kRolloutNumbers;
  constexpr uint64_t kLimit = UINT64_MAX - UINT64_MAX % kNumbers;  // a multiple of 10,000
  for (uint32_t round = 0;; ++round) {
    platform::Sha256 hash;
    const uint8_t roundBytes[4] = {static_cast<uint8_t>(round >> 24), static_cast<uint8_t>(round >> 16),
                                   static_cast<uint8_t>(round >> 8), static_cast<uint8_t>(round)};
    const bool hashed = hash.update(kRolloutLabel, sizeof kRolloutLabel) &&
                        hash.update(roundBytes, sizeof roundBytes) && hash.update(bytes_.data(), bytes_.size()) &&
                        hash.update(appId.data(), appId.size());
    const auto digest = hashed ? hash.finish() : std::nullopt;
    if (!digest) return std::nullopt;
    for (std::size_t word = 0; word + 8 <= digest->size(); word += 8) {
      uint64_t value = 0;
      for (std::size_t i = 0; i < 8; ++i) value = value << 8 | (*digest)[word + i];
      if (value < kLimit) return static_cast<int>(value % kNumbers);
    }
  }
}

}  // namespace tavrin
