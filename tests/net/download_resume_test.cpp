// Downloads that drop and go on from the last byte stored: Range with If-Range against a
// scripted server that serves one file the way static servers do.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "net/http_client.h"
#include "net/servers.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

// Takes the first 64 characters of sha256sum's output, the hex digest before the file name, as a
// digest computed apart from the client.
std::string sha256sum(const fs::path& file) { return runProcess({"sha256sum", file.string()}).out.substr(0, 64); }

// Matches a header only at the start of a line, by exact case-sensitive name, so the request line
// never matches; returns empty when absent. Example: a request holding "\r\nRange: bytes=10-\r\n"
// gives "bytes=10-".
std::string headerValue(const std::string& request, const std::string& name) {
  const auto at = request.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  // 4 skips the leading CR LF and the ": " after the name; without a closing CR LF the find yields
  // npos and substr runs to the end.
  const auto start = at + name.size() + 4;
  return request.substr(start, request.find("\r\n", start) - start);
}

// What the server does with one request (counted from 0).
enum class Fault { None, DropAtStart, DropInHeader, DropAt90, IgnoreRange, NewContent, PartialWithoutValidator };

// One file with a strong ETag, Range and If-Range answered as a static server does; each
// request may be spoiled by `faultFor`. Counts the body bytes it sent.
class RangeServer {
 public:
  // Every request the scripted server receives goes to serve, which may run on the server's
  // threads while the test reads the counters.
  RangeServer(std::string body, std::function<Fault(int)> faultFor)
      : body_(std::move(body)), fault_for_(std::move(faultFor)),
        server_([this](auto& c, const std::string& request) { serve(c, request); }) {}

  std::string url() const { return server_.url("/build.zip"); }
  // Counts only body bytes whose send succeeded, never header bytes, so tests can bound how much
  // of the file went out again.
  int64_t bodyBytesSent() const { return sent_.load(); }
  int requests() const { return requests_.load(); }
  const std::string& body() const { return body_; }
  std::string requestText(int i) const { return server_.requests().at(static_cast<std::size_t>(i)); }

 private:
  void serve(ScriptedServer::Connection& c, const std::string& request) {
    // Post-increment gives the first request index 0, and because the counter is atomic,
    // concurrent requests each get their own index.
    const int index = requests_++;
    const Fault fault = fault_for_(index);
    std::string body = body_;
    std::string etag = "\"v1\"";
    // Same length, other bytes and a new ETag, so an If-Range naming "v1" no longer matches and
    // the whole new body goes out with 200.
    if (fault == Fault::NewContent) {
      body = randomBytes(body_.size(), 99);
      etag = "\"v2\"";
    }
    const std::string range = headerValue(request, "Range");
    const std::string ifRange = headerValue(request, "If-Range");
    std::size_t from = 0;
    bool partial = false;
    // Range is honoured only when sent, not ignored by the fault, and with If-Range absent or
    // equal to the current ETag; otherwise the whole body goes out from byte 0 with 200.
    if (!range.empty() && fault != Fault::IgnoreRange && (ifRange.empty() || ifRange == etag)) {
      // Reads only the start offset after '=': "bytes=2831155-" gives 2831155; any end offset is
      // ignored, and the reply always runs to the body's last byte.
      from = std::stoul(range.substr(range.find('=') + 1));
      partial = true;
    }
    std::string head = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    // This fault sends its reply with no ETag, so the client gets no validator to match against
    // its If-Range.
    if (fault != Fault::PartialWithoutValidator) head += "ETag: " + etag + "\r\n";
    // Example: a 3145728-byte body resumed from 2831155 states Content-Length 314573 and
    // Content-Range bytes 2831155-3145727/3145728.
    head += "Connection: close\r\nContent-Length: " + std::to_string(body.size() - from) + "\r\n";
    if (partial)
      head += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
              std::to_string(body.size()) + "\r\n";
    head += "\r\n";
    std::string_view rest = std::string_view(body).substr(from);
    switch (fault) {
      // Returning right after a send ends the reply at that point: half the head stops mid-header,
      // the whole head stops before any body byte.
      case Fault::DropInHeader: c.send(head.substr(0, head.size() / 2)); return;
      case Fault::DropAtStart: c.send(head); return;
      // Trims the body so the client ends up holding 9/10 of the whole file: from 0 on a
      // 3145728-byte body that is 2831155 bytes.
      case Fault::DropAt90: rest = rest.substr(0, body.size() * 9 / 10 - from); break;
      default: break;
    }
    c.send(head);
    // In pieces, so that the client stores some of it before the connection goes.
    for (std::size_t at = 0; at < rest.size(); at += 64 * 1024) {
      const auto piece = rest.substr(at, 64 * 1024);
      // A failed send means the client is gone; that piece is not counted.
      if (!c.send(piece)) return;
      sent_ += static_cast<int64_t>(piece.size());
    }
  }

  std::string body_;
  std::function<Fault(int)> fault_for_;
  // Atomic because serve updates the counters on the server's threads while the test reads them.
  std::atomic<int64_t> sent_{0};
  std::atomic<int> requests_{0};
  ScriptedServer server_;  // last: its threads use the members above
};

// Short retry pauses and a 2 s stall limit keep the cases that drop or stall quick.
HttpClient quickRetries() {
  HttpClientOptions options;
  options.retry_pauses = {10ms, 20ms, 40ms, 80ms};
  options.stall_limit = 2s;
  return HttpClient(options);
}

}  // namespace

TEST(DownloadResume, ADroppedTransferGoesOnFromTheLastByteStored) {
  const std::string file = randomBytes(3 << 20, 5);
  struct Case {
    const char* name;
    Fault firstRequest;
    // Requests the server should see: the spoiled one plus one that completes the file.
    int requests;
  } cases[] = {
      {"drops at 90 %", Fault::DropAt90, 2},
      {"drops right after the headers", Fault::DropAtStart, 2},
      {"drops inside the headers", Fault::DropInHeader, 2},
  };
  for (const auto& c : cases) {
    // Only request 0 is spoiled; later ones are served normally.
    RangeServer server(file, [&](int i) { return i == 0 ? c.firstRequest : Fault::None; });
    TempDir out;
    HttpClient client = quickRetries();
    int64_t lastReported = 0;
    bool backwards = false;
    // Progress must never fall and must always name the whole file's size as total, also while a
    // 206 reply carries only the rest.
    const DownloadResult r = client.downloadFile(server.url(), out / "build.zip", [&](int64_t got, int64_t total, int64_t) {
      if (got < lastReported || total != static_cast<int64_t>(file.size())) backwards = true;
      lastReported = got;
    });
    ASSERT_TRUE(r.success) << c.name << ": " << r.error;
    EXPECT_TRUE(readFile(out / "build.zip") == file) << c.name;
    EXPECT_EQ(r.sha256, sha256sum(out / "build.zip")) << c.name;
    EXPECT_EQ(server.requests(), c.requests) << c.name;
    // Continuing sends 90 % and then 10 %, 100 % in all; starting over after a drop at 90 % would
    // send 190 % and break this bound.
    EXPECT_LE(server.bodyBytesSent(), static_cast<int64_t>(file.size() * 115 / 100)) << c.name;
    EXPECT_FALSE(backwards) << c.name << ": progress went back or named another total";
    if (c.firstRequest == Fault::DropAt90) {
      // The second request asks from the first byte not stored: 3145728 * 9 / 10 is 2831155, so
      // "bytes=2831155-", guarded by the first reply's ETag.
      EXPECT_EQ(headerValue(server.requestText(1), "Range"), "bytes=" + std::to_string(file.size() * 9 / 10) + "-");
      EXPECT_EQ(headerValue(server.requestText(1), "If-Range"), "\"v1\"");
      EXPECT_FALSE(r.restarted);
    }
  }
}

TEST(DownloadResume, AServerThatSendsTheWholeFileOrAChangedOneStartsOver) {
  const std::string file = randomBytes(2 << 20, 6);
  struct Case {
    const char* name;
    Fault secondRequest;
    bool newContent;
  } cases[] = {
      {"Range ignored: 200 with the whole file", Fault::IgnoreRange, false},
      {"the file changed: If-Range fails", Fault::NewContent, true},
  };
  for (const auto& c : cases) {
    // Request 0 drops at 90 %; every later request gets the case's fault.
    RangeServer server(file, [&](int i) { return i == 0 ? Fault::DropAt90 : c.secondRequest; });
    TempDir out;
    HttpClient client = quickRetries();
    const DownloadResult r = client.downloadFile(server.url(), out / "build.zip", nullptr);
    ASSERT_TRUE(r.success) << c.name << ": " << r.error;
    EXPECT_TRUE(r.restarted) << c.name;
    const std::string stored = readFile(out / "build.zip");
    // A NewContent body has the same length, so only the bytes tell the two files apart.
    EXPECT_EQ(stored.size(), file.size()) << c.name;
    EXPECT_EQ(stored == file, !c.newContent) << c.name << ": not one whole file";
    // The digest covers the file as stored, not a mix of the two replies.
    EXPECT_EQ(r.sha256, sha256sum(out / "build.zip")) << c.name;
  }
}

// A partial reply continues the file only when it names the same file: one without the
// validator the request's If-Range named may come from a server that ignored it.
TEST(DownloadResume, APartialReplyWithoutTheValidatorIsNoContinuation) {
  const std::string file = randomBytes(2 << 20, 7);
  // The resuming request gets a 206 without an ETag.
  RangeServer server(file, [](int i) { return i == 0 ? Fault::DropAt90 : Fault::PartialWithoutValidator; });
  TempDir out;
  HttpClient client = quickRetries();
  const DownloadResult r = client.downloadFile(server.url(), out / "build.zip", nullptr);
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(fs::exists(out / "build.zip"));
  EXPECT_EQ(server.requests(), 2) << "refused at once, not asked again";
}

// A download never grows past the length it was said to have, whether the server states a
// longer one or just keeps sending.
TEST(DownloadResume, ADownloadStopsAtItsStatedLength) {
  const std::string file = randomBytes(1 << 20, 9);
  RangeServer stated(file, [](int) { return Fault::None; });
  // No Content-Length: the body ends when the connection closes, so only the count of bytes
  // received can stop it.
  ScriptedServer unstated([&](auto& c, const std::string&) {
    c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    for (std::size_t at = 0; at < file.size(); at += 64 * 1024)
      if (!c.send(std::string_view(file).substr(at, 64 * 1024))) return;
  });
  for (const std::string& url : {stated.url(), unstated.url("/build.zip")}) {
    TempDir out;
    HttpClient client = quickRetries();
    DownloadPlan plan;
    // One byte below the file's size, so both servers overrun the limit by exactly one byte.
    plan.max_bytes = static_cast<int64_t>(file.size()) - 1;
    // keep_partial is set, yet a length overrun keeps nothing, as the checks below require.
    plan.keep_partial = true;
    const DownloadResult r = client.downloadFile(url, out / "build.zip", nullptr, nullptr, plan);
    EXPECT_FALSE(r.success) << url;
    EXPECT_EQ(r.failure, NetError::TooLarge) << url << ": " << r.error;
    EXPECT_FALSE(fs::exists(out / "build.zip")) << url;
    EXPECT_FALSE(fs::exists(out / "build.zip.tmp")) << url << ": nothing of it is kept";
  }
}

TEST(DownloadResume, AKeptPartialFileIsContinuedByTheNextDownload) {
  const std::string file = randomBytes(2 << 20, 8);
  // Every attempt of the first download drops at 90 %: it fails, and keeps what it stored.
  std::atomic<bool> healthy{false};
  // Set by the test and read on the server's threads, hence atomic; while it is false every
  // request drops at 90 %.
  RangeServer server(file, [&](int) { return healthy ? Fault::None : Fault::DropAt90; });
  TempDir out;
  HttpClientOptions options;
  // Empty retry pauses make the first download fail on the drop rather than wait.
  options.retry_pauses = {};
  HttpClient client(options);
  std::string validator;
  DownloadPlan plan;
  plan.keep_partial = true;
  // Hands over the reply's validator and the whole file's size; the validator is what the next
  // download resumes with.
  plan.on_reply = [&](const std::string& v, int64_t total) {
    validator = v;
    EXPECT_EQ(total, static_cast<int64_t>(file.size()));
  };
  const DownloadResult first = client.downloadFile(server.url(), out / "build.zip", nullptr, nullptr, plan);
  ASSERT_FALSE(first.success);
  // 2 MiB is 2097152 bytes; 9/10 rounds down to 1887436 kept.
  EXPECT_EQ(first.kept_bytes, static_cast<int64_t>(file.size() * 9 / 10));
  EXPECT_EQ(validator, "\"v1\"");
  ASSERT_TRUE(fs::exists(out / "build.zip.tmp"));

  healthy = true;
  DownloadPlan next;
  // Resumes from the kept length with the validator of the reply that produced it.
  next.resume = {first.kept_bytes, validator};
  const DownloadResult second = client.downloadFile(server.url(), out / "build.zip", nullptr, nullptr, next);
  ASSERT_TRUE(second.success) << second.error;
  // Only the missing 209716 bytes travel.
  EXPECT_EQ(second.transferred, static_cast<int64_t>(file.size()) - first.kept_bytes);
  EXPECT_TRUE(readFile(out / "build.zip") == file);
  EXPECT_EQ(second.sha256, sha256sum(out / "build.zip"));
  EXPECT_LE(server.bodyBytesSent(), static_cast<int64_t>(file.size() * 115 / 100));
}

TEST(DownloadResume, APartialFileWithoutAValidatorIsNotKept) {
  // Announces 1000 bytes but sends 500 and no ETag before closing; with no validator a kept file
  // could not be matched on a later resume, so nothing is kept.
  ScriptedServer server([](auto& c, const std::string&) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" + std::string(500, 'x'));
  });
  TempDir out;
  HttpClientOptions options;
  options.retry_pauses = {};
  HttpClient client(options);
  DownloadPlan plan;
  plan.keep_partial = true;
  const DownloadResult r = client.downloadFile(server.url("/b.zip"), out / "b.zip", nullptr, nullptr, plan);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.kept_bytes, 0);
  EXPECT_FALSE(fs::exists(out / "b.zip.tmp"));
}
