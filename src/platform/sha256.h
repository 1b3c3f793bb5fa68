#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tavrin::platform {

// SHA-256 through the system's own cryptography (OpenSSL on Linux, BCrypt on Windows).
class Sha256 {
 public:
  using Digest = std::array<uint8_t, 32>;

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // False once the provider failed; later updates are ignored and finish() answers nullopt.
  [[nodiscard]] bool update(const void* data, std::size_t length);
  // The digest of everything given; call once.
  [[nodiscard]] std::optional<Digest> finish();

  // Lower-case hex, the form in which offers and manifests state digests.
  static std::string hex(const Digest& digest);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavrin::platform
