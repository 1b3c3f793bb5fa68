#pragma once

// Internal to src/net (it names libcurl's types); the rest of the launcher fetches ranges
// through HttpClient::fetchRanges.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "net/rate_meter.h"

namespace tavrin {

// How the requests of a range fetch are made.
struct RangeFetchSettings {
  std::string user_agent;
  long connect_timeout_seconds = 30;
  std::chrono::seconds stall_limit{30};  // a transfer below 1 byte/s for this long is dropped
  int parallel = 4;                      // transfers at once, and connections to the server
};

// Fetches ranges of one file on the calling thread through libcurl's multi interface: a few
// transfers at once over one pool of connections, so that many small ranges cost requests, not
// connections. One fetch per object.
class RangeFetcher {
 public:
  // `ranges` and `sink` must outlive the object.
  RangeFetcher(std::string url, const std::vector<ByteRange>& ranges, int64_t fileSize, const RangeSink& sink,
               RangeFetchSettings settings);
  ~RangeFetcher();

  // The behaviour HttpClient::fetchRanges promises; returns once every range arrived or the
  // fetch failed. Sees a cancel within about 100 ms.
  RangeFetchResult run(const TransferProgress& progress, const CancelToken* cancel);

  RangeFetcher(const RangeFetcher&) = delete;
  RangeFetcher& operator=(const RangeFetcher&) = delete;

 private:
  struct Transfer;
  struct Stop {
    std::string error;
    NetError why = NetError::Other;
    bool unsupported = false;
  };
  using Clock = std::chrono::steady_clock;

  bool openTransfers();
  bool busy() const;
  bool cancelled() const;
  void fail(std::string error, NetError why, bool unsupported = false);
  bool startNext(Transfer& t);
  void attempt(Transfer& t);
  void startDueRetries();
  bool step();
  void collectFinished();
  void finished(Transfer& t, CURLcode code);
  CURLcode shortfall(Transfer& t, CURLcode code);
  void retryLater(Transfer& t, CURLcode code);
  std::chrono::milliseconds pollTimeout() const;
  void report(const TransferProgress& progress);
  static size_t onChunk(char* data, size_t size, size_t count, void* user);
  bool take(Transfer& t, const char* data, std::size_t length);
  bool replyIsTheRange(const Transfer& t) const;

  std::string url_;
  const std::vector<ByteRange>& ranges_;
  int64_t file_size_;
  const RangeSink& sink_;
  RangeFetchSettings settings_;
  const CancelToken* cancel_ = nullptr;
  CURLM* multi_ = nullptr;
  std::vector<std::unique_ptr<Transfer>> transfers_;
  std::size_t next_ = 0;      // the first range no transfer has taken yet
  int64_t wanted_ = 0;        // bytes of all ranges
  int64_t transferred_ = 0;   // bytes handed to the sink
  RateMeter rate_;
  std::optional<Stop> stop_;  // the first failure; the fetch ends with it
};

}  // namespace tavrin
