#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "log/logger.h"
#include "net/curl_common.h"
#include "net/header_line.h"
#include "net/range_fetcher.h"
#include "net/rate_meter.h"
#include "net/sha256_pipeline.h"
#include "platform/system_paths.h"
#include "platform/utf8_path.h"

namespace tavrin {
namespace {

using namespace curl_common;

constexpr long kCurlPeerFailedVerification = 60;  // CURLE_PEER_FAILED_VERIFICATION

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

struct HeaderListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

HeaderList makeHeaderList(const std::map<std::string, std::string>& headers) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    std::string line = name + ": " + value;
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (!grown) break;
    list = grown;
  }
  return HeaderList(list);
}

// libcurl hands over one header line per call; the rule itself lives in header_line.cpp.
size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  const size_t length = size * count;
  applyHeaderLine(std::string_view(data, length), *static_cast<std::map<std::string, std::string>*>(user));
  return length;
}

struct BodyCollector {
  std::string* body;
  std::size_t limit;
  bool over_limit = false;
};

size_t onBodyChunk(char* data, size_t size, size_t count, void* user) {
  const size_t length = size * count;
  auto* sink = static_cast<BodyCollector*>(user);
  if (sink->body->size() + length > sink->limit) {
    sink->over_limit = true;
    return 0;  // ends the transfer with a write error
  }
  sink->body->append(data, length);
  return length;
}

void logVerificationFailure(const char* what, CURLcode code, const char* errorBuffer) {
  std::string line = std::string(what) + ": " + curl_easy_strerror(code);
  if (errorBuffer[0] != '\0') line += " (" + std::string(errorBuffer) + ")";
  Logger::instance().error(line);
}

// What identifies the file for a later If-Range: a strong ETag, else the modification date.
// A weak ETag cannot be used there.
std::string validatorOf(const ReplyHeaders& headers) {
  const std::string etag = headers.value("etag");
  if (!etag.empty() && etag.rfind("W/", 0) != 0) return etag;
  return headers.value("last-modified");
}

// Per-download state handed to libcurl's callbacks; lives across the attempts.
struct DownloadContext {
  Sha256FileWriter* writer = nullptr;
  CURL* handle = nullptr;
  TransferProgress progress;
  const CancelToken* cancel = nullptr;
  const DownloadPlan* plan = nullptr;
  ReplyHeaders headers;
  std::string validator;    // of the file being stored
  int64_t total = -1;       // the whole file's length, when a reply said it
  int64_t transferred = 0;  // body bytes over all attempts
  bool restarted = false;
  // This attempt.
  int64_t offset = 0;       // bytes stored before it began
  bool reply_checked = false;
  RateMeter rate;
  bool http_error = false;
  bool bad_reply = false;   // a partial reply that does not continue the file
  bool too_large = false;   // more than the file may have
  bool storage_error = false;
  bool cancelled = false;
};

// The first body bytes of a reply decide what they are: the rest of the file (206 at our
// offset), the whole file (200: begin again), or nothing we can store.
bool acceptReply(DownloadContext& ctx, long status) {
  if (status < 200 || status > 299) {
    ctx.http_error = true;
    return false;
  }
  const std::string validator = validatorOf(ctx.headers);
  if (status == 206) {
    const auto range = parseContentRange(ctx.headers.value("content-range"));
    // A continuation names the very file it continues: a reply without the validator asked
    // for in If-Range may come from a server that ignores it and serves another file's bytes.
    if (ctx.offset == 0 || !range || range->first != ctx.offset || (ctx.total >= 0 && range->second >= 0 && range->second != ctx.total) ||
        validator.empty() || validator != ctx.validator) {
      ctx.bad_reply = true;
      return false;
    }
    if (range->second >= 0) ctx.total = range->second;
  } else {
    if (ctx.writer->bytes() > 0) {
      Logger::instance().console(LogLevel::Info, "The server sent the whole file again; starting it over");
      if (!ctx.writer->restart()) {
        ctx.storage_error = true;
        return false;
      }
      ctx.restarted = true;
      ctx.offset = 0;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(ctx.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    ctx.total = length >= 0 ? static_cast<int64_t>(length) : -1;
  }
  if (ctx.plan->max_bytes > 0 && ctx.total > ctx.plan->max_bytes) {
    ctx.too_large = true;
    return false;
  }
  ctx.validator = validator;
  if (ctx.plan->on_reply) ctx.plan->on_reply(ctx.validator, ctx.total);
  return true;
}

size_t onDownloadChunk(char* data, size_t size, size_t count, void* user) {
  const size_t length = size * count;
  auto* ctx = static_cast<DownloadContext*>(user);
  if (ctx->cancel && ctx->cancel->cancelled()) {
    ctx->cancelled = true;
    return 0;
  }
  if (!ctx->reply_checked) {
    // An error page is not a build: stop before its body is stored.
    long status = 0;
    curl_easy_getinfo(ctx->handle, CURLINFO_RESPONSE_CODE, &status);
    if (!acceptReply(*ctx, status)) return 0;
    ctx->reply_checked = true;
  }
  ctx->transferred += static_cast<int64_t>(length);
  if (ctx->plan->max_bytes > 0 && ctx->writer->bytes() + static_cast<int64_t>(length) > ctx->plan->max_bytes) {
    ctx->too_large = true;
    return 0;
  }
  if (!ctx->writer->append(data, length)) {
    ctx->storage_error = true;
    return 0;
  }
  return length;
}

int onTransferInfo(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* ctx = static_cast<DownloadContext*>(user);
  if (ctx->cancel && ctx->cancel->cancelled()) {
    ctx->cancelled = true;
    return 1;  // aborts the transfer
  }
  if (!ctx->progress || total <= 0 || !ctx->reply_checked) return 0;
  const auto rate = ctx->rate.sample(static_cast<int64_t>(now));
  if (!rate) return 0;
  // In bytes of the whole file: a resumed transfer goes on from where the bar stood.
  ctx->progress(ctx->offset + static_cast<int64_t>(now), ctx->offset + static_cast<int64_t>(total), *rate);
  return 0;
}

// Waits `pause`, or less when the download is cancelled meanwhile.
void pauseUnlessCancelled(std::chrono::milliseconds pause, const CancelToken* cancel) {
  const auto until = std::chrono::steady_clock::now() + pause;
  while (std::chrono::steady_clock::now() < until) {
    if (cancel && cancel->cancelled()) return;
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(std::chrono::milliseconds(50), pause));
  }
}

void removeQuietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// The download's partial file: the kept one when the plan resumes and it still holds what the
// plan says (then `validator` names it), else a new one.
std::unique_ptr<Sha256FileWriter> openDownloadFile(const std::filesystem::path& temporary, const DownloadPlan& plan,
                                                   std::string& validator) {
  if (plan.resume.bytes > 0 && !plan.resume.validator.empty()) {
    if (auto writer = Sha256FileWriter::resume(temporary, plan.resume.bytes, plan.pieces)) {
      validator = plan.resume.validator;
      Logger::instance().console(LogLevel::Info, "Resuming the download after " + std::to_string(plan.resume.bytes) + " bytes");
      return writer;
    }
  }
  return Sha256FileWriter::create(temporary, plan.pieces);
}

// Sets one attempt of a download up on `h`, from the partial file's end; the header list it
// answers must live as long as the transfer.
HeaderList prepareAttempt(CURL* h, const std::string& url, const std::string& userAgent, const HttpClientOptions& options,
                          DownloadContext& ctx, char* errorBuffer) {
  applyCommonOptions(h, url, userAgent, errorBuffer);
  // No limit on the whole transfer: a large build on a slow line is fine as long as data flows.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_limit.count()));
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024L);
  ctx.offset = ctx.writer->bytes();
  HeaderList extra;
  if (ctx.offset > 0) {
    curl_easy_setopt(h, CURLOPT_RANGE, (std::to_string(ctx.offset) + "-").c_str());
    extra = makeHeaderList({{"If-Range", ctx.validator}});
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, extra.get());
  }
  ctx.handle = h;
  ctx.headers.reset();
  ctx.reply_checked = false;
  ctx.http_error = ctx.bad_reply = ctx.storage_error = ctx.too_large = false;
  ctx.rate.restart(0);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onDownloadHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ctx.headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onDownloadChunk);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ctx);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onTransferInfo);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  return extra;
}

// A download that ended without the file: what arrived is kept to resume from only when it can
// be continued (its validator says the server's file is the same, and nothing was wrong with
// the bytes or the disk), else removed.
DownloadResult failedDownload(DownloadResult result, const DownloadContext& ctx, Sha256FileWriter& writer,
                              std::string error, NetError why) {
  Logger::instance().error("Download failed: " + error);
  result.transferred = ctx.transferred;
  result.restarted = ctx.restarted;
  if (ctx.plan->keep_partial && !ctx.validator.empty() && why != NetError::NoSpace && why != NetError::Storage &&
      why != NetError::TooLarge && why != NetError::Mismatch && !ctx.http_error && !ctx.bad_reply) {
    result.kept_bytes = writer.keep();
    if (result.kept_bytes < 0) {
      writer.abandon();
      result.kept_bytes = 0;
    }
  } else {
    writer.abandon();
  }
  result.success = false;
  result.error = std::move(error);
  result.failure = why;
  return result;
}

// The whole file arrived: its last piece proven and its digest taken, it gets its own name.
DownloadResult completedDownload(DownloadResult result, const DownloadContext& ctx, Sha256FileWriter& writer,
                                 const std::filesystem::path& temporary, const std::filesystem::path& destination) {
  const Sha256FileWriter::Finished written = writer.finish();
  if (!written) {
    writer.abandon();
    result.transferred = ctx.transferred;
    Logger::instance().error("Download failed: " + written.message());
    result.error = written.message();
    result.failure = written.error();
    return result;
  }
  result.transferred = ctx.transferred;
  result.restarted = ctx.restarted;

  std::error_code ec;
  std::filesystem::rename(temporary, destination, ec);
  if (ec) {
    removeQuietly(temporary);
    const std::string error = "Failed to move downloaded file: " + ec.message();
    Logger::instance().error(error);
    result.error = error;
    result.failure = ec == std::errc::no_space_on_device ? NetError::NoSpace : NetError::Storage;
    return result;
  }
  result.success = true;
  result.bytes = written->bytes;
  result.sha256 = written->sha256;
  result.pieces_verified = written->pieces_verified;
  return result;
}

struct DownloadFailure {
  std::string error;
  NetError why;
};

// Why the last attempt did not deliver the file, if it did not; a reply with an error status
// is marked in `ctx`, so that its body is not kept to resume from.
std::optional<DownloadFailure> failureOf(DownloadContext& ctx, CURLcode code, long status, const std::string& reason,
                                         const char* errorBuffer) {
  if (ctx.cancelled) return DownloadFailure{"Download cancelled", NetError::Cancelled};
  if (ctx.http_error || (code == CURLE_OK && (status < 200 || status > 299))) {
    ctx.http_error = true;
    return DownloadFailure{"HTTP " + std::to_string(status), NetError::HttpStatus};
  }
  if (ctx.bad_reply) return DownloadFailure{"The server's partial reply does not continue the file", NetError::Other};
  if (ctx.too_large)
    return DownloadFailure{"The server sent more than the " + std::to_string(ctx.plan->max_bytes) + " bytes the file has",
                           NetError::TooLarge};
  if (code != CURLE_OK && !ctx.storage_error) {
    if (code == kCurlPeerFailedVerification) logVerificationFailure("Certificate verification failed", code, errorBuffer);
    return DownloadFailure{reason, classify(code)};
  }
  return std::nullopt;
}

}  // namespace

HttpClient::HttpClient(HttpClientOptions options) : options_(options) {
  // An operator (or a test) may shorten the pauses between download attempts; they double.
  if (auto base = platform::environmentVariable("TR_DOWNLOAD_RETRY_PAUSE_MS"); base && !base->empty()) {
    char* end = nullptr;
    const long long ms = std::strtoll(base->c_str(), &end, 10);
    if (end && *end == '\0' && ms >= 0 && ms <= 600000) {
      for (std::size_t i = 0; i < options_.retry_pauses.size(); ++i)
        options_.retry_pauses[i] = std::chrono::milliseconds(ms << i);
    }
  }
  initCurlOnce();
  handle_ = curl_easy_init();
}

HttpClient::~HttpClient() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

namespace {

HttpResponse performInMemory(const HttpClientOptions& options, const std::string& userAgent, bool ready,
                             const std::string& url, const std::string* postBody,
                             const std::map<std::string, std::string>& headers) {
  HttpResponse response;
  if (!ready) {
    response.error = "CURL not initialized";
    response.failure = NetError::Other;
    return response;
  }
  EasyHandle handle(curl_easy_init());
  if (!handle) {
    response.error = "CURL not initialized";
    response.failure = NetError::Other;
    return response;
  }
  CURL* h = handle.get();
  char errorBuffer[CURL_ERROR_SIZE] = {};
  applyCommonOptions(h, url, userAgent, errorBuffer);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, options.timeout_seconds);
  if (postBody) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, postBody->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
  }
  HeaderList headerList = makeHeaderList(headers);
  if (headerList) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
  // A stated length above the cap is refused before any of the body is read.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_response_bytes));
  BodyCollector collector{&response.body, options.max_response_bytes};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBodyChunk);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &collector);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);

  const CURLcode code = curl_easy_perform(h);
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status_code = static_cast<int32_t>(status);
    response.success = status >= 200 && status <= 299;
    if (!response.success) response.failure = NetError::HttpStatus;
    return response;
  }
  if (collector.over_limit || code == CURLE_FILESIZE_EXCEEDED) {
    response.body.clear();
    response.body.shrink_to_fit();
    response.error = "Response larger than " + std::to_string(options.max_response_bytes) + " bytes refused";
    response.failure = NetError::TooLarge;
    return response;
  }
  response.error = describe(h, code);
  response.failure = classify(code);
  if (code == kCurlPeerFailedVerification) logVerificationFailure("Certificate verification failed", code, errorBuffer);
  return response;
}

}  // namespace

HttpResponse HttpClient::get(const std::string& url, const std::map<std::string, std::string>& headers) const {
  return performInMemory(options_, user_agent_, handle_ != nullptr, url, nullptr, headers);
}

HttpResponse HttpClient::post(const std::string& url, const std::string& body,
                              const std::map<std::string, std::string>& headers) const {
  return performInMemory(options_, user_agent_, handle_ != nullptr, url, &body, headers);
}

DownloadResult HttpClient::downloadFile(const std::string& url, const std::filesystem::path& destination,
                                        TransferProgress progress, const CancelToken* cancel,
                                        const DownloadPlan& plan) const {
  DownloadResult result;
  if (!handle_) {
    Logger::instance().error("CURL not initialized");
    result.error = "CURL not initialized";
    result.failure = NetError::Other;
    return result;
  }

  std::filesystem::path temporary = destination;
  temporary += ".tmp";
  std::string validator;
  const std::unique_ptr<Sha256FileWriter> writer = openDownloadFile(temporary, plan, validator);
  if (!writer) {
    const std::string error = "Failed to create download file: " + platform::utf8Of(temporary);
    Logger::instance().error(error);
    result.error = error;
    result.failure = NetError::Storage;
    return result;
  }
  if (plan.on_written) writer->setWrittenListener(plan.on_written);

  DownloadContext ctx;
  ctx.writer = writer.get();
  ctx.progress = std::move(progress);
  ctx.cancel = cancel;
  ctx.plan = &plan;
  ctx.validator = validator;

  auto finishFailed = [&](std::string error, NetError why) {
    return failedDownload(std::move(result), ctx, *writer, std::move(error), why);
  };

  const int32_t attempts = 1 + static_cast<int32_t>(options_.retry_pauses.size());
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string reason;  // of the last attempt's failure, read before its handle goes
  char errorBuffer[CURL_ERROR_SIZE] = {};
  for (int32_t attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) {
      Logger::instance().warn("Download interrupted (" + describe(code) + "); retrying from byte " +
                              std::to_string(writer->bytes()));
      pauseUnlessCancelled(options_.retry_pauses[static_cast<std::size_t>(attempt - 1)], cancel);
      if (cancel && cancel->cancelled()) {
        ctx.cancelled = true;
        break;
      }
    }
    EasyHandle handle(curl_easy_init());
    if (!handle) return finishFailed("CURL not initialized", NetError::Other);
    CURL* h = handle.get();
    // Only a file known to be the same one may be continued; without a validator it starts over.
    if (writer->bytes() > 0 && ctx.validator.empty()) {
      if (!writer->restart()) return finishFailed("Failed to empty the download file", NetError::Storage);
      ctx.restarted = true;
    }
    errorBuffer[0] = '\0';
    const HeaderList extra = prepareAttempt(h, url, user_agent_, options_, ctx, errorBuffer);

    ++result.attempts;
    code = curl_easy_perform(h);
    Logger::instance().event(code == CURLE_OK ? LogLevel::Info : LogLevel::Warn, "download.ended",
                             std::string("Download result: ") + curl_easy_strerror(code));
    reason = describe(h, code);
    status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    result.status_code = static_cast<int32_t>(status);
    // A connection that closed inside the headers is no reply, whatever libcurl made of it.
    if (code == CURLE_OK && !ctx.headers.complete) code = CURLE_PARTIAL_FILE;
    // An empty body never reached the write callback: judge the reply here.
    if (code == CURLE_OK && !ctx.reply_checked && !acceptReply(ctx, status)) break;
    if (ctx.cancelled || ctx.http_error || ctx.bad_reply || ctx.storage_error || ctx.too_large) break;
    if (code == CURLE_OK && (status < 200 || status > 299)) break;
    if (code == CURLE_OK || !worthRetrying(code)) break;
    // A reply that ended early but before any of its body: the same offset is asked again.
  }

  if (auto failure = failureOf(ctx, code, status, reason, errorBuffer)) return finishFailed(std::move(failure->error), failure->why);

  return completedDownload(std::move(result), ctx, *writer, temporary, destination);
}

RangeFetchResult HttpClient::fetchRanges(const std::string& url, const std::vector<ByteRange>& ranges, int64_t fileSize,
                                         const RangeSink& sink, TransferProgress progress, const CancelToken* cancel,
                                         int parallel) const {
  if (!handle_) return RangeFetchResult{false, "CURL not initialized", NetError::Other};
  const RangeFetchSettings settings{user_agent_, options_.connect_timeout_seconds, options_.stall_limit, parallel};
  return RangeFetcher(url, ranges, fileSize, sink, settings).run(progress, cancel);
}

std::string HttpClient::escape(const std::string& value) {
  initCurlOnce();
  EasyHandle handle(curl_easy_init());
  if (!handle) return {};
  char* escaped = curl_easy_escape(handle.get(), value.data(), static_cast<int>(value.size()));
  if (!escaped) return {};
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

}  // namespace tavrin
