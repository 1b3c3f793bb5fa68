#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::service {

// Short-lived tokens for the file links of a password-protected channel, in the form nginx's
// secure_link module checks:
//
//   ?md5=<base64url, unpadded, of MD5(expires + path + " " + secret)>&expires=<unix time>
//
// i.e. `secure_link $arg_md5,$arg_expires; secure_link_md5 "$secure_link_expires$uri <secret>";`
// `path` is the decoded request path (nginx's $uri), so any static mirror configured with the
// same secret honours the links the service hands out.
class LinkTokens {
 public:
  explicit LinkTokens(std::string secret) : secret_(std::move(secret)) {}

  // The expiry of a link handed out at `now`: the end of the hour after the current one. Every
  // check within one hour states the same link, so a download interrupted and resumed within
  // the hour goes on from the same URL; a link is good for one to two hours.
  static int64_t expiryFor(int64_t now);

  // "md5=...&expires=..." for `path`.
  std::string query(const std::string& path, int64_t expires) const;

  // True when `md5` and `expires` (as sent) were made for `path` and have not expired at `now`.
  bool valid(const std::string& path, const std::string& md5, const std::string& expires, int64_t now) const;

 private:
  std::string digest(const std::string& path, const std::string& expires) const;

  std::string secret_;
};

// Where a static mirror serves a release's files: an http(s) address whose path the file's
// /app/platform/channel/version/file is appended to. The reason a text is not one, else
// nullopt: no query or fragment (the links get a query of their own), no percent sign (a token
// covers the decoded path, so the path must read the same encoded and decoded), no spaces or
// control characters.
std::optional<std::string> refusedFilesBaseUrl(const std::string& url);

// The mirror address without a trailing slash.
std::string trimmedFilesBaseUrl(std::string url);

// The path part of a mirror address ("https://cdn.example/builds" -> "/builds"; "" for none).
std::string pathOfFilesBaseUrl(const std::string& url);

// The link to one of a release's files: `mirror` followed by the parts (app, platform, channel,
// version, file), each percent-encoded; on the service itself ("/files/...") when `mirror` is
// empty. `path` is the same link's path decoded, as a server sees it (what a token covers).
struct ReleaseLink {
  std::string url;
  std::string path;
};
ReleaseLink releaseFileLink(const std::string& mirror, const std::vector<std::string>& parts);

// A secret of 32 random bytes, written as hex (safe inside an nginx configuration string).
// Empty when the system cannot supply random bytes.
std::string randomLinkSecret();

}  // namespace tavrin::service
