#pragma once

// What the net module's libcurl transfers share: the policy every handle gets, the reading of
// reply headers and the judgement of a failed transfer. Internal to src/net: it names libcurl's
// types, which the rest of the launcher never sees.

#include <curl/curl.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "net/http_client.h"

namespace tavrin::curl_common {

struct EasyHandleDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyHandleDeleter>;

// The policy every transfer shares. Verification is never relaxed; only the trusted set can be
// replaced (a company CA, or the tests' own). `errorBuffer` must outlive the transfer.
void applyCommonOptions(CURL* h, const std::string& url, const std::string& userAgent, char* errorBuffer);

std::string describe(CURLcode code);
// The same for a transfer on `h` that ended with `code`: a redirect from https that was not
// followed (to http or another scheme) is named as such.
std::string describe(CURL* h, CURLcode code);
NetError classify(CURLcode code);
// Failures that another attempt may get past: the connection, not the server's answer.
bool worthRetrying(CURLcode code);

// One attempt's reply as far as a download needs it: its status line resets what came before
// (a redirect's headers are not the file's).
struct ReplyHeaders {
  std::map<std::string, std::string> fields;
  bool complete = false;  // the blank line that ends the header block arrived
  void reset();
  // The field's value by its lower-case name, matched without regard to case.
  std::string value(const std::string& name) const;
};

// CURLOPT_HEADERFUNCTION for a ReplyHeaders given as CURLOPT_HEADERDATA.
size_t onDownloadHeaderLine(char* data, size_t size, size_t count, void* user);

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"): FIRST and TOTAL (-1 for "*"), or nullopt when
// unreadable.
std::optional<std::pair<int64_t, int64_t>> parseContentRange(const std::string& text);

}  // namespace tavrin::curl_common
