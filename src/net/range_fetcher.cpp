#include "net/range_fetcher.h"

#include <algorithm>
#include <utility>

#include "log/logger.h"
#include "net/curl_common.h"

namespace tavrin {
namespace {

using namespace curl_common;

constexpr int kAttemptsPerRange = 3;
// The longest wait inside libcurl: how late a cancel may be seen.
constexpr std::chrono::milliseconds kCancelCheck{100};
// The pause before the n-th repeat of a range is n times this: a dropped connection on a busy
// server often drops again at once.
constexpr std::chrono::milliseconds kRetryPauseStep{100};

const char* const kNotTheRange = "The server did not answer with the range asked for";

}  // namespace

// One easy handle and the range it is fetching. The handle stays for the whole fetch; the
// connections belong to the multi handle, which hands them from one request to the next.
struct RangeFetcher::Transfer {
  enum class State { Idle, Running, Waiting };

  RangeFetcher* fetcher = nullptr;
  EasyHandle handle;
  char error_buffer[CURL_ERROR_SIZE] = {};
  State state = State::Idle;
  std::size_t index = 0;
  int64_t received = 0;    // bytes of the whole range handed to the sink, over every attempt
  int64_t asked_from = 0;  // the first byte this attempt asked for
  int attempts = 0;
  ReplyHeaders headers;
  bool checked = false;    // this attempt's reply is known to be the range asked for
  Clock::time_point retry_at;
};

RangeFetcher::RangeFetcher(std::string url, const std::vector<ByteRange>& ranges, int64_t fileSize, const RangeSink& sink,
                           RangeFetchSettings settings)
    : url_(std::move(url)), ranges_(ranges), file_size_(fileSize), sink_(sink), settings_(std::move(settings)) {
  settings_.parallel = std::max(1, settings_.parallel);
  for (const auto& range : ranges_) wanted_ += std::max<int64_t>(0, range.length);
  multi_ = curl_multi_init();
  if (!multi_) return;
  // As many connections as transfers, kept open between requests: a connection per range would
  // cost a TLS handshake each.
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(settings_.parallel));
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(settings_.parallel));
}

RangeFetcher::~RangeFetcher() {
  // libcurl's order: every easy handle leaves the multi handle before either is cleaned up.
  for (auto& t : transfers_)
    if (t->state == Transfer::State::Running) curl_multi_remove_handle(multi_, t->handle.get());
  transfers_.clear();
  if (multi_) curl_multi_cleanup(multi_);
}

RangeFetchResult RangeFetcher::run(const TransferProgress& progress, const CancelToken* cancel) {
  cancel_ = cancel;
  rate_.restart(0);
  if (openTransfers()) {
    for (auto& t : transfers_)
      if (!startNext(*t)) break;
  }
  while (!stop_ && busy() && step()) report(progress);
  RangeFetchResult result;
  result.transferred = transferred_;
  result.success = !stop_;
  if (stop_) {
    result.error = stop_->error;
    result.failure = stop_->why;
    result.unsupported = stop_->unsupported;
  }
  return result;
}

bool RangeFetcher::openTransfers() {
  if (!multi_) {
    fail("CURL not initialized", NetError::Other);
    return false;
  }
  const auto count = std::min<std::size_t>(static_cast<std::size_t>(settings_.parallel), ranges_.size());
  for (std::size_t i = 0; i < count; ++i) {
    auto t = std::make_unique<Transfer>();
    t->fetcher = this;
    t->handle.reset(curl_easy_init());
    if (!t->handle) {
      fail("CURL not initialized", NetError::Other);
      return false;
    }
    transfers_.push_back(std::move(t));
  }
  return true;
}

bool RangeFetcher::busy() const {
  return std::any_of(transfers_.begin(), transfers_.end(),
                     [](const auto& t) { return t->state != Transfer::State::Idle; });
}

bool RangeFetcher::cancelled() const { return cancel_ && cancel_->cancelled(); }

void RangeFetcher::fail(std::string error, NetError why, bool unsupported) {
  if (!stop_) stop_ = Stop{std::move(error), why, unsupported};
}

// Gives `t` the next range with bytes in it; false when none is left.
bool RangeFetcher::startNext(Transfer& t) {
  while (next_ < ranges_.size() && ranges_[next_].length <= 0) ++next_;
  if (next_ >= ranges_.size()) return false;
  t.index = next_++;
  t.received = 0;
  t.attempts = 0;
  attempt(t);
  return true;
}

// Asks for what of the range has not arrived yet: a repeat goes on where the last one stopped.
void RangeFetcher::attempt(Transfer& t) {
  CURL* h = t.handle.get();
  const ByteRange& range = ranges_[t.index];
  curl_easy_reset(h);
  t.error_buffer[0] = '\0';
  applyCommonOptions(h, url_, settings_.user_agent, t.error_buffer);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, settings_.connect_timeout_seconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings_.stall_limit.count()));
  // No CURLOPT_PIPEWAIT: a server that does not say whether it multiplexes (plain HTTP/1.1, TLS
  // without ALPN) would keep every transfer waiting behind the first connection.
  t.asked_from = range.first + t.received;
  const std::string byteRange = std::to_string(t.asked_from) + "-" + std::to_string(range.first + range.length - 1);
  curl_easy_setopt(h, CURLOPT_RANGE, byteRange.c_str());
  t.headers.reset();
  t.checked = false;
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onDownloadHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t.headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onChunk);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  ++t.attempts;
  if (const CURLMcode added = curl_multi_add_handle(multi_, h); added != CURLM_OK)
    return fail(curl_multi_strerror(added), NetError::Other);
  t.state = Transfer::State::Running;
}

void RangeFetcher::startDueRetries() {
  const auto now = Clock::now();
  for (auto& t : transfers_)
    if (t->state == Transfer::State::Waiting && t->retry_at <= now) attempt(*t);
}

// One round: cancel checked, due repeats started, libcurl moved on, finished transfers judged,
// then a wait for the sockets (or the next repeat, or the next look at the cancel token). False
// when the fetch must end.
bool RangeFetcher::step() {
  if (cancelled()) {
    fail("Download cancelled", NetError::Cancelled);
    return false;
  }
  startDueRetries();
  int running = 0;
  if (const CURLMcode code = curl_multi_perform(multi_, &running); code != CURLM_OK) {
    fail(curl_multi_strerror(code), NetError::Other);
    return false;
  }
  collectFinished();
  if (stop_ || !busy()) return !stop_;
  const int timeout = static_cast<int>(pollTimeout().count());
  if (const CURLMcode code = curl_multi_poll(multi_, nullptr, 0, timeout, nullptr); code != CURLM_OK) {
    fail(curl_multi_strerror(code), NetError::Other);
    return false;
  }
  return true;
}

void RangeFetcher::collectFinished() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    // The message dies with the handle's removal: read it first.
    CURL* easy = message->easy_handle;
    const CURLcode code = message->data.result;
    for (auto& t : transfers_)
      if (t->handle.get() == easy) finished(*t, code);
  }
}

void RangeFetcher::finished(Transfer& t, CURLcode code) {
  curl_multi_remove_handle(multi_, t.handle.get());
  t.state = Transfer::State::Idle;
  if (stop_) return;  // the write callback already said why
  if (cancelled()) return fail("Download cancelled", NetError::Cancelled);
  code = shortfall(t, code);
  if (stop_) return;
  if (code == CURLE_OK) {
    startNext(t);
    return;
  }
  if (worthRetrying(code) && t.attempts < kAttemptsPerRange) return retryLater(t, code);
  fail(describe(t.handle.get(), code), classify(code));
}

// Why a transfer that libcurl calls done did not deliver its range (CURLE_OK when it did); a
// reply that is no range at all ends the fetch.
CURLcode RangeFetcher::shortfall(Transfer& t, CURLcode code) {
  // A connection that closed inside the headers is no reply, whatever libcurl made of it.
  if (code == CURLE_OK && !t.headers.complete) return CURLE_PARTIAL_FILE;
  if (code != CURLE_OK) return code;
  long status = 0;
  curl_easy_getinfo(t.handle.get(), CURLINFO_RESPONSE_CODE, &status);
  // A reply without a body never reached the write callback's check.
  if (status != 206) {
    fail(kNotTheRange, NetError::HttpStatus, true);
    return code;
  }
  return t.received == ranges_[t.index].length ? CURLE_OK : CURLE_PARTIAL_FILE;
}

// A repeat waits its pause without holding up the other transfers.
void RangeFetcher::retryLater(Transfer& t, CURLcode code) {
  Logger::instance().warn("Range " + std::to_string(t.index) + " interrupted (" + describe(code) + "); asking again from byte " +
                          std::to_string(ranges_[t.index].first + t.received));
  t.retry_at = Clock::now() + kRetryPauseStep * t.attempts;
  t.state = Transfer::State::Waiting;
}

std::chrono::milliseconds RangeFetcher::pollTimeout() const {
  auto timeout = kCancelCheck;
  const auto now = Clock::now();
  for (const auto& t : transfers_) {
    if (t->state != Transfer::State::Waiting) continue;
    const auto due = std::chrono::ceil<std::chrono::milliseconds>(t->retry_at - now);
    timeout = std::clamp(due, std::chrono::milliseconds(0), timeout);
  }
  return timeout;
}

void RangeFetcher::report(const TransferProgress& progress) {
  if (!progress) return;
  if (const auto rate = rate_.sample(transferred_)) progress(transferred_, wanted_, *rate);
}

size_t RangeFetcher::onChunk(char* data, size_t size, size_t count, void* user) {
  const size_t length = size * count;
  auto* t = static_cast<Transfer*>(user);
  return t->fetcher->take(*t, data, length) ? length : 0;  // 0 ends the transfer
}

// Hands a piece of a reply to the sink once the reply has shown it is the range asked for.
bool RangeFetcher::take(Transfer& t, const char* data, std::size_t length) {
  if (cancelled() || stop_) return false;
  if (!t.checked && !replyIsTheRange(t)) {
    fail(kNotTheRange, NetError::Other, true);
    return false;
  }
  t.checked = true;
  if (t.received + static_cast<int64_t>(length) > ranges_[t.index].length) {
    fail(kNotTheRange, NetError::Other, true);
    return false;
  }
  if (!sink_(t.index, t.received, data, length)) {
    fail("The fetched bytes could not be stored", NetError::Storage);
    return false;
  }
  t.received += static_cast<int64_t>(length);
  transferred_ += static_cast<int64_t>(length);
  return true;
}

// 206 with the Content-Range this attempt asked for, of a file of the expected size: a server
// without Range support answers 200 with the whole file, and a wrong range would put bytes in
// the wrong place.
bool RangeFetcher::replyIsTheRange(const Transfer& t) const {
  long status = 0;
  curl_easy_getinfo(t.handle.get(), CURLINFO_RESPONSE_CODE, &status);
  const auto range = parseContentRange(t.headers.value("content-range"));
  return status == 206 && range && range->first == t.asked_from && (range->second < 0 || range->second == file_size_);
}

}  // namespace tavrin
