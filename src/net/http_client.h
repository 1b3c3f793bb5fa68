#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "net/net_error.h"
#include "net/progress.h"
#include "net/sha256_pipeline.h"

namespace tavrin {

struct [[nodiscard]] HttpResponse {
  int32_t status_code = 0;
  std::string body;
  std::map<std::string, std::string> headers;
  bool success = false;
  std::string error;
  NetError failure = NetError::None;
};

struct [[nodiscard]] DownloadResult {
  bool success = false;
  int32_t status_code = 0;
  int64_t bytes = 0;
  std::string sha256;  // lower-case hex digest of the bytes stored, set on success without pieces
  bool pieces_verified = false;  // with pieces: every piece of the stored file matched
  std::string error;   // empty on success
  NetError failure = NetError::None;
  int64_t transferred = 0;   // body bytes received over every attempt
  int32_t attempts = 0;      // requests made
  bool restarted = false;    // the file was begun again from its first byte at least once
  int64_t kept_bytes = 0;    // on failure with a kept partial file: the bytes it holds
};

// Where a download that stopped earlier can go on from: the bytes at the start of its partial
// file, and what identified the file when it began (ETag or Last-Modified).
struct ResumePoint {
  int64_t bytes = 0;
  std::string validator;
};

// How one download is made, beyond where it goes.
struct DownloadPlan {
  ResumePoint resume;          // continue "<destination>.tmp" from here; 0 bytes: start afresh
  bool keep_partial = false;   // on failure or cancel, leave the partial file for a later run
  // Told when a reply begins the content: its validator (empty when the server gives none)
  // and the whole file's length (-1 when unknown).
  std::function<void(const std::string& validator, int64_t totalBytes)> on_reply;
  // The file's pieces and their digests: each piece is checked as it arrives, and the whole
  // file is not hashed again. Must outlive the download.
  const PieceDigests* pieces = nullptr;
  // With pieces: told as the proven part of the partial file grows, so another reader can
  // follow it.
  Sha256FileWriter::WrittenListener on_written;
  // The most bytes the file may have (0: no limit): a server that sends more is refused.
  int64_t max_bytes = 0;
};

// Lets another thread stop a running transfer (the launcher closing during an update).
class CancelToken {
 public:
  void cancel() { cancelled_.store(true); }
  bool cancelled() const { return cancelled_.load(); }
  // Makes the token usable for a new run; only while nothing watches it.
  void reset() { cancelled_.store(false); }

 private:
  std::atomic<bool> cancelled_{false};
};

// A run of bytes of a file on the server.
struct ByteRange {
  int64_t first = 0;
  int64_t length = 0;
};

struct [[nodiscard]] RangeFetchResult {
  bool success = false;
  std::string error;
  NetError failure = NetError::None;
  bool unsupported = false;  // the server did not answer with the ranges asked for
  int64_t transferred = 0;   // body bytes received
};

// Takes the bytes of range `index`, `at` bytes into it (counted from the start of the whole
// range, also after a dropped transfer went on). Called only on the thread that runs the fetch,
// one piece at a time, the pieces of different ranges interleaved. False stops the fetch.
using RangeSink = std::function<bool(std::size_t index, int64_t at, const char* data, std::size_t length)>;

struct HttpClientOptions {
  long timeout_seconds = 30;                  // whole-transfer limit of get and post
  long connect_timeout_seconds = 30;          // downloads: time allowed to connect
  std::chrono::seconds stall_limit{30};       // downloads: fail when < 1 byte/s for this long
  std::size_t max_response_bytes = 1 << 20;   // get and post: larger replies are refused
  // downloads: pauses before the attempts after a dropped or stalled transfer, each of which
  // goes on from the last byte stored
  std::vector<std::chrono::milliseconds> retry_pauses{std::chrono::seconds(1), std::chrono::seconds(2),
                                                      std::chrono::seconds(4), std::chrono::seconds(8)};
};

// The launcher's only door to the network: synchronous GET, POST and streamed downloads over
// libcurl, each on an easy handle of its own. Certificate verification is always on; the
// trusted set is the system's, or the PEM file named by TR_CA_BUNDLE.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();

  HttpResponse get(const std::string& url, const std::map<std::string, std::string>& headers = {}) const;
  HttpResponse post(const std::string& url, const std::string& body,
                    const std::map<std::string, std::string>& headers = {}) const;

  // Streams the body into "<destination>.tmp" while hashing it, then renames it into place.
  // Progress is reported at most every 250 ms while the total is known, in bytes of the whole
  // file. A dropped or stalled transfer goes on from the last byte stored (Range, with If-Range
  // naming the file's validator) after the pauses in the options; a server that sends the whole
  // file again, or a file that changed, starts it over. A status outside 200-299, a write error,
  // running out of attempts or cancellation fails the download and leaves an untouched
  // destination and, unless the plan keeps it, no partial file.
  DownloadResult downloadFile(const std::string& url, const std::filesystem::path& destination,
                              TransferProgress progress, const CancelToken* cancel = nullptr,
                              const DownloadPlan& plan = {}) const;

  // Fetches each range of the file at `url` (whose whole length is `fileSize`) with a Range
  // request of its own, a few at a time over reused connections, handing the bytes to `sink`.
  // Progress counts the bytes of all ranges. A reply that is not exactly the range asked for
  // (a server without Range support answers 200 with the whole file) ends the fetch with
  // `unsupported`; a dropped transfer is asked again.
  RangeFetchResult fetchRanges(const std::string& url, const std::vector<ByteRange>& ranges, int64_t fileSize,
                               const RangeSink& sink, TransferProgress progress, const CancelToken* cancel = nullptr,
                               int parallel = 4) const;

  // libcurl's percent-encoding of a query value.
  static std::string escape(const std::string& value);

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

 private:
  HttpClientOptions options_;
  void* handle_ = nullptr;  // tells whether libcurl came up; no transfer runs on it
  std::string user_agent_ = "TavrinLauncher/1.0";
};

}  // namespace tavrin
