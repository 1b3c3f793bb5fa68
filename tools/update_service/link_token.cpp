/*
 * Builds and checks tokens in nginx secure_link form, and handles mirror addresses and release
 * file links. digest hashes expires, path, a space and the secret with MD5 and writes the hash as
 * unpadded base64url. query and valid both go through digest, so the link handed out and the link
 * checked hash the same text. The mirror helpers check, trim and split a base URL, and
 * releaseFileLink appends percent-encoded parts to it while keeping the decoded path that a token
 * covers.
 */
#include "link_token.h"

#include "platform/hex_text.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>

namespace tavrin::service {

namespace {

std::string base64UrlUnpadded(const unsigned char* data, std::size_t length) {
  // EVP_EncodeBlock writes 4 characters per 3 bytes plus a terminating NUL: a 16-byte MD5 needs
  // 25, gets 24, and after its "==" padding is dropped ends up 22 characters long.
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(length));
  out.resize(static_cast<std::size_t>(written));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// The decimal text of a unix time as a link carries it: digits only, no sign, no leading zero.
bool parseExpires(const std::string& text, int64_t& out) {
  // At most 18 digits keeps value * 10 within int64_t; refusing a leading zero gives each time
  // exactly one spelling, which matters because the text as sent is what gets hashed.
  if (text.empty() || text.size() > 18 || text.front() == '0') return false;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

}  // namespace

// Rounds down to the hour and adds two: now 9000 gives 2 * 3600 + 7200 = 14400, 5400 seconds away.
int64_t LinkTokens::expiryFor(int64_t now) { return (now / 3600 + 2) * 3600; }

std::string LinkTokens::digest(const std::string& path, const std::string& expires) const {
  const std::string input = expires + path + " " + secret_;
  unsigned char md5[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failed digest yields an empty string, which valid refuses.
  if (EVP_Digest(input.data(), input.size(), md5, &length, EVP_md5(), nullptr) != 1) return {};
  return base64UrlUnpadded(md5, length);
}

std::string LinkTokens::query(const std::string& path, int64_t expires) const {
  const std::string when = std::to_string(expires);
  return "md5=" + digest(path, when) + "&expires=" + when;
}

bool LinkTokens::valid(const std::string& path, const std::string& md5, const std::string& expires, int64_t now) const {
  int64_t when = 0;
  // A link whose expiry equals `now` still passes; only a strictly earlier one is refused.
  if (!parseExpires(expires, when) || when < now) return false;
  const std::string expected = digest(path, expires);
  // Lengths are compared first because CRYPTO_memcmp needs equal sizes; it then compares without
  // stopping at the first differing byte.
  return !expected.empty() && md5.size() == expected.size() &&
         CRYPTO_memcmp(md5.data(), expected.data(), expected.size()) == 0;
}

std::optional<std::string> refusedFilesBaseUrl(const std::string& url) {
  const auto scheme = url.find("://");
  // Without "://" the scheme name is empty and the address is refused.
  const std::string name = scheme == std::string::npos ? std::string() : url.substr(0, scheme);
  if (name != "http" && name != "https") return "it must start with http:// or https://";
  const auto hostEnd = url.find('/', scheme + 3);
  if (url.substr(scheme + 3, hostEnd - scheme - 3).empty()) return "it names no host";
  for (unsigned char c : url) {
    if (c == '?' || c == '#') return "it must not carry a query or fragment";
    if (c == '%') return "its path must not be percent-encoded";
    // Compared as unsigned char, so bytes from 0x80 up pass.
    if (c <= 0x20 || c == 0x7f) return "it must not hold spaces or control characters";
  }
  return std::nullopt;
}

std::string trimmedFilesBaseUrl(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string pathOfFilesBaseUrl(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  const auto path = url.find('/', scheme + 3);
  return path == std::string::npos ? std::string() : url.substr(path);
}

namespace {

std::string percentEncodeSegment(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Only unreserved characters stay as they are; each other byte becomes %XX in uppercase hex, a
    // space becoming "%20".
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0x0f]);
    }
  }
  return out;
}

}  // namespace

ReleaseLink releaseFileLink(const std::string& mirror, const std::vector<std::string>& parts) {
  ReleaseLink link{mirror.empty() ? "/files" : mirror, mirror.empty() ? "/files" : pathOfFilesBaseUrl(mirror)};
  for (const std::string& part : parts) {
    link.url += "/" + percentEncodeSegment(part);
    link.path += "/" + part;
  }
  return link;
}

std::string randomLinkSecret() {
  unsigned char bytes[32];
  // On failure the secret is empty; parseOptions stops the program then.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  return platform::hexText(bytes, sizeof bytes);
}

}  // namespace tavrin::service
