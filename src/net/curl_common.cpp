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

}  // namespace

void applyCommonOptions(CURL* h, const std::string& url, const std::string& userAgent, char* errorBuffer) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The launcher runs transfers beside other threads: the resolver's timeout alarm (a signal)
  // is not safe among them.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  if (auto bundle = platform::environmentVariable("TR_CA_BUNDLE"); bundle && !bundle->empty()) trustOnly(h, *bundle);
}

std::string describe(CURLcode code) { return curl_easy_strerror(code); }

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
