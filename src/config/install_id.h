#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tavrin {

// This installation's random identity, kept in the launcher's data folder. It is drawn at
// random (never derived from the machine or the user) and never leaves the machine: the update
// service sees only the rollout number, which differs for every application, so that it cannot
// tell that two applications' checks come from one install.
class InstallId {
 public:
  using Bytes = std::array<uint8_t, 16>;
  static constexpr int kRolloutNumbers = 10000;

  explicit InstallId(const Bytes& bytes) : bytes_(bytes) {}

  // The id stored in `dataDir`, made there on first use (and when what is stored is not an id).
  // Nullopt when it can neither be read nor stored: an install that cannot keep its id sends no
  // rollout number rather than a different one on every start.
  static std::optional<InstallId> loadOrCreate(const std::filesystem::path& dataDir);

  // A fresh random id; nullopt when the system has no random source.
  static std::optional<InstallId> random();

  // The install's place among all installs of `appId`, 0 to 9999, evenly spread and stable for
  // as long as the id is kept: a release rolled out to P % reaches the numbers below 100 * P.
  // Nullopt only when the system's hash fails.
  std::optional<int> rolloutNumber(const std::string& appId) const;

  // The stored form: 32 lower-case hex digits.
  std::string text() const;
  static std::optional<InstallId> fromText(const std::string& text);

 private:
  Bytes bytes_;
};

// The file in the data folder that holds the id.
inline constexpr const char* kInstallIdFileName = "install_id";

}  // namespace tavrin
