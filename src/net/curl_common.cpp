#include "net/curl_common.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string_view>

#include "net/header_line.h"
#include "platform/system_paths.h"
#include "platform/utf8_path.h"

namespace tavrin::curl_common {
namespace {

// The PEM bundle becomes the whole trusted set. It is read here and handed over as bytes: curl
// opens a CA file by its narrow name, which on Windows cannot spell every folder a user has.
// A bundle that cannot be read is still named to curl, so the request fails with curl's own
// reason instead of falling back to the system's trust.
void trustOnly(CURL* h, const std::string& utf8Path) {
  std::ifstream in(platform::pathFromUtf8(utf8Path), std::ios::binary);
  const std::string pem = in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string();
  if (pem.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, utf8Path.c_str());
    return;
  }
  curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
}

bool isHttps(const std::string& url) {
  static constexpr std::string_view kScheme = "https://";
  return url.size() >= kScheme.size() &&
         std::equal(kScheme.begin(), kScheme.end(), url.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// The scheme of a URL ("http", say), or empty.
std::string schemeOf(const char* url) {
  if (!url) return {};
  const std::string_view text(url);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 16) return {};
  return std::string(text.substr(0, colon));
}

// The scheme a refused redirect led to: libcurl names the address it was about to follow as the
// effective one, or keeps it as the redirect it did not take.
std::string redirectScheme(CURL* h) {
  char* url = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK) {
    const std::string scheme = schemeOf(url);
    if (!scheme.empty() && !isHttps(url)) return scheme;
  }
  url = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &url) == CURLE_OK) return schemeOf(url);
  return {};
}

}  // namespace

void applyCommonOptions(CURL* h, const std::string& url, const std::string& userAgent, char* errorBuffer) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // What an https request carries (the admin password in a check's query, the offer's token in
  // a link) is never sent on in clear text: it follows redirects to https only.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, isHttps(url) ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The launcher runs transfers beside other threads: the resolver's timeout alarm (a signal)
  // is not safe among them.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  if (auto bundle = platform::environmentVariable("TR_CA_BUNDLE"); bundle && !bundle->empty()) trustOnly(h, *bundle);
}

std::string describe(CURLcode code) { return curl_easy_strerror(code); }

std::string describe(CURL* h, CURLcode code) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The first address had a scheme the launcher speaks, so a refusal after a redirect reply is
  // the redirect's.
  if (code != CURLE_UNSUPPORTED_PROTOCOL || status < 300 || status > 399) return describe(code);
  const std::string scheme = redirectScheme(h);
  return "Refused a redirect from https to " + (scheme.empty() ? std::string("another scheme") : scheme) +
         ": an https request is only ever redirected to https";
}

NetError classify(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return NetError::Unreachable;
    case CURLE_OPERATION_TIMEDOUT: return NetError::Timeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return NetError::Tls;
    case CURLE_FILESIZE_EXCEEDED: return NetError::TooLarge;
    case CURLE_ABORTED_BY_CALLBACK: return NetError::Cancelled;
    default: return NetError::Other;
  }
}

bool worthRetrying(CURLcode code) {
  const NetError kind = classify(code);
  return kind == NetError::Unreachable || kind == NetError::Timeout;
}

void ReplyHeaders::reset() {
  fields.clear();
  complete = false;
}

std::string ReplyHeaders::value(const std::string& name) const {
  for (const auto& [key, text] : fields) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
      return text;
  }
  return {};
}

size_t onDownloadHeaderLine(char* data, size_t size, size_t count, void* user) {
  const size_t length = size * count;
  auto* headers = static_cast<ReplyHeaders*>(user);
  const std::string_view line(data, length);
  if (line.rfind("HTTP/", 0) == 0) headers->reset();
  if (line == "\r\n" || line == "\n") headers->complete = true;
  applyHeaderLine(line, headers->fields);
  return length;
}

std::optional<std::pair<int64_t, int64_t>> parseContentRange(const std::string& text) {
  long long first = 0, last = 0, total = -1;
  char star = 0;
  if (std::sscanf(text.c_str(), "bytes %lld-%lld/%lld", &first, &last, &total) == 3 && first >= 0 && last >= first &&
      total > last)
    return std::make_pair(static_cast<int64_t>(first), static_cast<int64_t>(total));
  if (std::sscanf(text.c_str(), "bytes %lld-%lld/%c", &first, &last, &star) == 3 && star == '*' && first >= 0 &&
      last >= first)
    return std::make_pair(static_cast<int64_t>(first), static_cast<int64_t>(-1));
  return std::nullopt;
}

}  // namespace tavrin::curl_common
