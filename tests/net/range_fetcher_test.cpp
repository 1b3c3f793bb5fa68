// Range fetches (the delta update's transport) against servers on 127.0.0.1: a keep-alive
// server whose replies a test can spoil one request at a time, and the update service over TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>

#include "net/http_client.h"
#include "net/servers.h"
#include "support/test_support.h"

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

// What the server does with one request.
enum class Serve {
  Range,         // 206 with the range asked for
  WholeFile,     // 200 with the whole file, as a server without Range support does
  DropHalfway,   // half the range, then the connection closes
  ShiftedRange,  // 206 whose Content-Range starts one byte later than asked
  Hang,          // the headers, then nothing for a minute
};

struct Request {
  int64_t from = 0;
  int64_t to = 0;
};

// One file served over HTTP/1.1 with keep-alive, so that connections can be reused and counted.
// `plan` decides each request's reply from its number (counted from 0, over all connections).
class KeepAliveRangeServer {
 public:
  using Plan = std::function<Serve(int request)>;

  KeepAliveRangeServer(std::string body, Plan plan)
      : body_(std::move(body)), plan_(std::move(plan)), server_([this](auto& c, const std::string& first) {
          for (std::string request = first; !request.empty(); request = c.nextRequest())
            if (!answer(c, request)) return;
        }) {}

  std::string url() const { return server_.url("/build.zip"); }
  int connections() const { return server_.connections(); }
  std::vector<Request> requests() const {
    std::lock_guard guard(lock_);
    return requests_;
  }

 private:
  // False when the connection is to close.
  bool answer(ScriptedServer::Connection& c, const std::string& head) {
    const auto at = head.find("\r\nRange: bytes=");
    if (at == std::string::npos) return false;
    Request request;
    request.from = std::stoll(head.substr(at + 15));
    request.to = std::stoll(head.substr(head.find('-', at + 15) + 1));
    int number = 0;
    {
      std::lock_guard guard(lock_);
      number = static_cast<int>(requests_.size());
      requests_.push_back(request);
    }
    return reply(c, plan_(number), request);
  }

  bool reply(ScriptedServer::Connection& c, Serve how, const Request& r) {
    const std::string size = std::to_string(body_.size());
    const std::string bytes = body_.substr(static_cast<std::size_t>(r.from), static_cast<std::size_t>(r.to - r.from + 1));
    if (how == Serve::WholeFile) return c.send("HTTP/1.1 200 OK\r\nContent-Length: " + size + "\r\n\r\n" + body_);
    const int64_t shift = how == Serve::ShiftedRange ? 1 : 0;
    const std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(r.from + shift) + "-" +
                             std::to_string(r.to + shift) + "/" + size + "\r\nContent-Length: " +
                             std::to_string(bytes.size()) + "\r\n\r\n";
    switch (how) {
      case Serve::DropHalfway: c.send(head + bytes.substr(0, bytes.size() / 2)); return false;
      case Serve::Hang:
        c.send(head);
        c.pause(60s);
        return false;
      default: return c.send(head + bytes);
    }
  }

  std::string body_;
  Plan plan_;
  mutable std::mutex lock_;
  std::vector<Request> requests_;
  ScriptedServer server_;  // last: its threads use the members above
};

// Ranges of a file of `fileSize` bytes, of uneven lengths, some adjacent, in file order.
std::vector<ByteRange> manyRanges(int64_t fileSize, int count) {
  std::vector<ByteRange> ranges;
  const int64_t stride = fileSize / count;
  for (int i = 0; i < count; ++i) {
    const int64_t length = i % 3 == 0 ? stride : 1 + (i * 997) % (stride / 2);
    ranges.push_back({i * stride, length});
  }
  return ranges;
}

// Collects what the sink is handed, one buffer per range, and notices bytes put where they do not
// belong.
struct Received {
  explicit Received(const std::vector<ByteRange>& ranges) {
    for (const auto& r : ranges) bytes.emplace_back(static_cast<std::size_t>(r.length), '\0');
  }
  RangeSink sink(int refuseCall = 0) {
    return [this, refuseCall](std::size_t index, int64_t at, const char* data, std::size_t length) {
      ++calls;
      if (calls == refuseCall) return false;
      if (index >= bytes.size() || at < 0 || at + static_cast<int64_t>(length) > static_cast<int64_t>(bytes[index].size())) {
        outside = true;
        return false;
      }
      bytes[index].replace(static_cast<std::size_t>(at), length, data, length);
      return true;
    };
  }
  bool matches(const std::string& file, const std::vector<ByteRange>& ranges) const {
    for (std::size_t i = 0; i < ranges.size(); ++i)
      if (bytes[i] != file.substr(static_cast<std::size_t>(ranges[i].first), static_cast<std::size_t>(ranges[i].length)))
        return false;
    return true;
  }
  std::vector<std::string> bytes;
  std::atomic<int> calls{0};
  bool outside = false;
};

int64_t totalLength(const std::vector<ByteRange>& ranges) {
  int64_t total = 0;
  for (const auto& r : ranges) total += r.length;
  return total;
}

}  // namespace

TEST(RangeFetch, RepliesAreTakenOnlyWhenTheyAreTheRangeAskedFor) {
  const std::string file = randomBytes(1 << 20, 11);
  const std::vector<ByteRange> ranges = manyRanges(static_cast<int64_t>(file.size()), 40);
  constexpr int kParallel = 4;
  enum class End { Complete, Unsupported, Storage, Cancelled, Timeout };
  struct Case {
    const char* name;
    KeepAliveRangeServer::Plan plan;
    End end;
    int refuseCall = 0;           // the sink refuses its n-th call (0: never)
    bool cancelWhenAllAsked = false;  // cancels once the server holds a request of every transfer
    std::chrono::seconds stallLimit{30};
    int drops = 0;                // connections the server closes: each costs a new one
  } cases[] = {
      {"many ranges over few connections", [](int) { return Serve::Range; }, End::Complete},
      {"a server without Range support", [](int) { return Serve::WholeFile; }, End::Unsupported},
      {"a connection dropped mid-range", [](int i) { return i == 5 ? Serve::DropHalfway : Serve::Range; }, End::Complete,
       0, false, 30s, 1},
      {"a Content-Range other than asked", [](int i) { return i == 3 ? Serve::ShiftedRange : Serve::Range; }, End::Unsupported},
      {"a sink that refuses", [](int) { return Serve::Range; }, End::Storage, 7},
      {"a cancel while the server hangs", [](int) { return Serve::Hang; }, End::Cancelled, 0, true},
      {"a server that stalls past the limit", [](int) { return Serve::Hang; }, End::Timeout, 0, false, 1s},
  };
  for (const auto& c : cases) {
    std::optional<KeepAliveRangeServer> server(std::in_place, file, c.plan);
    HttpClientOptions options;
    options.stall_limit = c.stallLimit;
    HttpClient client(options);
    Received received(ranges);
    CancelToken cancel;
    int64_t lastReported = 0;
    bool progressWrong = false;
    const auto progress = [&](int64_t got, int64_t total, int64_t) {
      if (got < lastReported || total != totalLength(ranges)) progressWrong = true;
      lastReported = got;
    };
    auto fetch = std::async(std::launch::async, [&] {
      return client.fetchRanges(server->url(), ranges, static_cast<int64_t>(file.size()), received.sink(c.refuseCall),
                                progress, &cancel, kParallel);
    });
    if (c.cancelWhenAllAsked) {
      EXPECT_TRUE(eventually([&] { return server->requests().size() >= kParallel; })) << c.name;
      cancel.cancel();
      // The server would hold the transfers for a minute; a cancel must not wait for it.
      const bool ended = fetch.wait_for(10s) == std::future_status::ready;
      EXPECT_TRUE(ended) << c.name << ": the fetch did not end after the cancel";
      if (!ended) server.reset();  // lets the fetch end, so that the case can finish
    }
    const RangeFetchResult r = fetch.get();
    EXPECT_FALSE(received.outside) << c.name << ": bytes handed over outside their range";
    EXPECT_FALSE(progressWrong) << c.name << ": progress went back or named another total";
    switch (c.end) {
      case End::Complete:
        ASSERT_TRUE(r.success) << c.name << ": " << r.error;
        EXPECT_TRUE(received.matches(file, ranges)) << c.name;
        // Nothing was asked twice: a dropped range went on where it stopped.
        EXPECT_EQ(r.transferred, totalLength(ranges)) << c.name;
        EXPECT_LE(server->connections(), kParallel + c.drops) << c.name;
        break;
      case End::Unsupported: break;
      case End::Storage: EXPECT_EQ(r.failure, NetError::Storage) << c.name << ": " << r.error; break;
      case End::Cancelled: EXPECT_EQ(r.failure, NetError::Cancelled) << c.name << ": " << r.error; break;
      case End::Timeout: EXPECT_EQ(r.failure, NetError::Timeout) << c.name << ": " << r.error; break;
    }
    EXPECT_EQ(r.success, c.end == End::Complete) << c.name;
    EXPECT_EQ(r.unsupported, c.end == End::Unsupported) << c.name;
  }
}

TEST(RangeFetch, ADroppedRangeIsAskedAgainFromWhereItStopped) {
  const std::string file = randomBytes(256 << 10, 12);
  const std::vector<ByteRange> ranges = manyRanges(static_cast<int64_t>(file.size()), 8);
  KeepAliveRangeServer server(file, [](int i) { return i == 2 ? Serve::DropHalfway : Serve::Range; });
  HttpClient client;
  Received received(ranges);
  const RangeFetchResult r =
      client.fetchRanges(server.url(), ranges, static_cast<int64_t>(file.size()), received.sink(), nullptr);
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_TRUE(received.matches(file, ranges));
  const std::vector<Request> requests = server.requests();
  ASSERT_EQ(requests.size(), ranges.size() + 1);
  const Request dropped = requests[2];
  const int64_t half = (dropped.to - dropped.from + 1) / 2;
  int repeats = 0;
  for (const auto& q : requests)
    if (q.from == dropped.from + half && q.to == dropped.to) ++repeats;
  EXPECT_EQ(repeats, 1) << "the rest of the dropped range was not asked for on its own";
}

TEST(RangeFetch, OverTlsFromTheUpdateService) {
  if (!systemTrustIsTestable()) GTEST_SKIP() << "the test CA cannot be trusted through TR_CA_BUNDLE on this platform";
  TempDir dir;
  makeTestCertificates(dir.path(), {{"server", "IP:127.0.0.1"}});
  const std::string file = randomBytes(2 << 20, 13);
  writeFile(dir / "root" / "app" / "linux" / "stable" / "1.0" / "app.bin", file);
  UpdateServiceProcess service(dir / "root", {"--cert", (dir / "server.pem").string(), "--key", (dir / "server.key").string()});
  ScopedEnv bundle("TR_CA_BUNDLE", (dir / "ca.pem").string());
  const std::vector<ByteRange> ranges = manyRanges(static_cast<int64_t>(file.size()), 60);
  HttpClient client;
  Received received(ranges);
  const RangeFetchResult r = client.fetchRanges(service.baseUrl() + "/files/app/linux/stable/1.0/app.bin", ranges,
                                                static_cast<int64_t>(file.size()), received.sink(), nullptr);
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_TRUE(received.matches(file, ranges));
  EXPECT_EQ(r.transferred, totalLength(ranges));
  EXPECT_EQ(service.requestCount("/files/"), static_cast<int>(ranges.size()));
}
