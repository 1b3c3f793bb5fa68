// The update service's front end against clients that only try to hold it up or get past it:
// heads sent slowly or never, many such connections at once, password guessing, malformed
// heads, ranges past the end, forged log lines, too few file descriptors.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "net/raw_connection.h"
#include "net/servers.h"
#include "support/test_support.h"

namespace tavrin {
namespace {

using namespace testing;
using namespace std::chrono_literals;

bool hasJson(const std::string& r) { return r.find('}') != std::string::npos; }

std::string statusOf(const std::string& reply) { return reply.size() >= 12 ? reply.substr(9, 3) : std::string(); }

// Processor time the process has used so far, in clock ticks.
long processorTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long total = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) total += std::stol(field);
  return total;
}

// Sockets the process holds open (its listening socket and accepted connections among them).
int openSockets(pid_t pid) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkError;
    if (std::filesystem::read_symlink(entry.path(), linkError).string().rfind("socket:", 0) == 0) ++count;
  }
  return count;
}

class ServiceDefences : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(root_ / "app" / "linux" / "stable" / "1.0" / "app.bin", std::string(1000, 'x'));
    writeFile(root_ / "app" / "linux" / "beta" / "2.0" / "app.bin", std::string(1000, 'y'));
  }
  std::string check(const std::string& channel, const std::string& password = "") const {
    return "/updates/check?app_id=app&platform=linux&channel=" + channel + "&current_version=0" +
           (password.empty() ? "" : "&admin_password=" + password);
  }
  static std::string get(const std::string& target, const std::string& method = "GET") {
    return method + " " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
  }
  TempDir root_;
};

// A head must be complete within the deadline from the moment the connection waits for it,
// however it trickles in; a late one is told 408 and the connection closes. The service goes on
// answering others meanwhile.
TEST_F(ServiceDefences, LateHeadsGet408AndTheirConnectionCloses) {
  UpdateServiceProcess service(root_.path(), {"--head-timeout", "1"});
  struct Case {
    std::string name;
    std::string answered_first;  // a complete request sent first on the connection, or empty
    std::string trickle;         // sent a byte every 100 ms until the connection closes
  } cases[] = {
      {"nothing sent at all", "", ""},
      {"a head sent a byte at a time", "", "GET /updates/versions?app_id=app&platform=linux HTTP/1.1\r\nHost: x\r\nX-Slow: " +
                                               std::string(200, 'a')},
      {"a kept-alive connection's next head", get("/updates/versions?app_id=app&platform=linux"),
       "GET /updates/versions?app_id=app HTTP/1.1\r\nX-Slow: " + std::string(200, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(service.baseUrl());
    if (!c.answered_first.empty()) {
      ASSERT_TRUE(connection.send(c.answered_first));
      ASSERT_EQ(statusOf(connection.receiveUntil(hasJson)), "200");
      connection.forget();
    }
    bool closed = false;
    for (std::size_t i = 0; i < c.trickle.size() && !closed; ++i) {
      closed = !connection.send(c.trickle.substr(i, 1)) || connection.closedByPeer(100ms);
    }
    const std::string received = connection.receiveAll(20s);
    EXPECT_EQ(received.rfind("HTTP/1.1 408 ", 0), 0u) << received;
    EXPECT_TRUE(connection.closedByPeer());
  }
  RawConnection fresh(service.baseUrl());
  ASSERT_TRUE(fresh.send(get(check("stable"))));
  EXPECT_EQ(statusOf(fresh.receiveUntil(hasJson)), "200");
}

// Only so many connections may owe a head at once; a newcomer past that pushes out the one that
// has waited longest, and is answered, over HTTP and HTTPS alike.
TEST_F(ServiceDefences, ANewcomerPushesOutTheConnectionWaitingLongest) {
  TempDir keys;
  makeTestCertificates(keys.path(), {{"server", "IP:127.0.0.1"}});
  struct Case {
    std::string name;
    std::vector<std::string> args;
  } cases[] = {
      {"HTTP", {}},
      {"HTTPS", {"--cert", (keys / "server.pem").string(), "--key", (keys / "server.key").string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    for (const char* a : {"--waiting-connections", "4", "--head-timeout", "120"}) args.emplace_back(a);
    UpdateServiceProcess service(root_.path(), args);
    std::vector<std::unique_ptr<RawConnection>> silent;
    for (int i = 0; i < 4; ++i) {
      const int before = openSockets(service.pid());
      silent.push_back(std::make_unique<RawConnection>(service.baseUrl()));
      // Each is taken in before the next arrives, so that their order is known.
      ASSERT_TRUE(eventually([&] { return openSockets(service.pid()) > before; }));
    }
    ScopedEnv bundle("TR_CA_BUNDLE", (keys / "ca.pem").string());
    HttpClient client;
    const HttpResponse newcomer = client.get(service.baseUrl() + check("stable"));
    EXPECT_EQ(newcomer.status_code, 200) << newcomer.error;
    EXPECT_TRUE(silent[0]->closedByPeer(20s)) << "the oldest waiting connection goes";
    EXPECT_EQ(silent[0]->received(), "") << "it never asked anything";
    EXPECT_FALSE(silent[3]->closedByPeer(500ms)) << "the newest waiting connection stays";
  }
}

// With a cap per address, one client cannot take more connections than that; another client
// is served as usual.
TEST_F(ServiceDefences, ACapPerAddressClosesAClientsExtraConnections) {
  UpdateServiceProcess service(root_.path(), {"--connections-per-address", "3"});
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConnection>(service.baseUrl(), "127.0.0.1"));
    ASSERT_TRUE(held.back()->send(get(check("stable"))));
    ASSERT_EQ(statusOf(held.back()->receiveUntil(hasJson)), "200");
  }
  struct Case {
    std::string name;
    std::string from;
    bool answered;
  } cases[] = {
      {"a fourth connection from the same address", "127.0.0.1", false},
      {"a connection from another address", "127.0.0.2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(service.baseUrl(), c.from);
    connection.send(get(check("stable")));
    const std::string received = connection.receiveUntil(hasJson);
    EXPECT_EQ(statusOf(received) == "200", c.answered) << received;
    if (!c.answered) {
      EXPECT_TRUE(connection.closedByPeer());
    }
  }
}

// Admin password checks are limited per client: a flood of guesses gets a handful of verdicts
// and otherwise 429 with Retry-After; another client, and the guesser's other questions, are
// answered as usual; no guess reaches the log.
TEST_F(ServiceDefences, PasswordGuessesAreLimitedPerClient) {
  UpdateServiceProcess service(root_.path(), {}, {{"TR_SERVICE_ADMIN_PASSWORD", "right-one"}});
  RawConnection guesser(service.baseUrl(), "127.0.0.1");
  int verdicts = 0;
  int refusals = 0;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(guesser.send(get(check("beta", "guess" + std::to_string(i)))));
    const std::string reply = guesser.receiveUntil(hasJson);
    guesser.forget();
    if (reply.find("invalid_admin_password") != std::string::npos) ++verdicts;
    if (statusOf(reply) == "429") {
      ++refusals;
      EXPECT_NE(reply.find("\r\nRetry-After: "), std::string::npos) << reply;
    }
  }
  EXPECT_GE(verdicts, 1);
  EXPECT_LE(verdicts, 10);
  EXPECT_EQ(verdicts + refusals, 40);

  struct Case {
    std::string name;
    std::string from;
    std::string target;
    std::string status;
    std::string holds;
  } cases[] = {
      {"the guesser, even with the right password, waits", "127.0.0.1", check("beta", "right-one"), "429", "too_many_attempts"},
      {"the guesser's other questions are answered", "127.0.0.1", check("stable"), "200", "\"version\":\"1.0\""},
      {"another client with the right password", "127.0.0.2", check("beta", "right-one"), "200", "\"version\":\"2.0\""},
      {"another client with a wrong one is judged", "127.0.0.3", check("beta", "wrong"), "200", "invalid_admin_password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(service.baseUrl(), c.from);
    ASSERT_TRUE(connection.send(get(c.target)));
    const std::string reply = connection.receiveUntil(hasJson);
    EXPECT_EQ(statusOf(reply), c.status) << reply;
    EXPECT_NE(reply.find(c.holds), std::string::npos) << reply;
  }
  EXPECT_EQ(service.output().find("guess"), std::string::npos);
  EXPECT_EQ(service.output().find("right-one"), std::string::npos);
}

// Heads that servers (or a proxy in front) could read in different ways are refused, and the
// connection closes; a refused HEAD gets no body either. Forms HTTP lets a server read one way
// (a folded line joined by a space, a bare LF as a line end) are read that way.
TEST_F(ServiceDefences, MalformedHeadsAreRefused) {
  UpdateServiceProcess service(root_.path());
  const std::string target = "/updates/versions?app_id=app&platform=linux";
  struct Case {
    std::string name;
    std::string head;
    std::string status;
  } cases[] = {
      {"a space before the colon", "GET " + target + " HTTP/1.1\r\nHost: x\r\nX-A : b\r\n\r\n", "400"},
      {"a bare CR in a field", "GET " + target + " HTTP/1.1\r\nHost: x\r\nX-A: b\rc\r\n\r\n", "400"},
      {"no Host", "GET " + target + " HTTP/1.1\r\n\r\n", "400"},
      {"two Hosts", "GET " + target + " HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "400"},
      {"a control character in a field", "GET " + target + " HTTP/1.1\r\nHost: x\r\nX-A: b\x01" "c\r\n\r\n", "400"},
      {"a control character in the method", "HE\x01D " + target + " HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
      {"a refused HEAD", "HEAD " + target + " HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "400"},
      {"a folded line, joined", "GET " + target + " HTTP/1.1\r\nHost: x\r\nX-A: b\r\n c\r\nConnection: close\r\n\r\n", "200"},
      {"bare LF line ends", "GET " + target + " HTTP/1.1\nHost: x\nConnection: close\n\n", "200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(service.baseUrl());
    ASSERT_TRUE(connection.send(c.head));
    const std::string received = connection.receiveAll(10s);
    EXPECT_EQ(statusOf(received), c.status) << received;
    if (c.head.rfind("HEAD ", 0) == 0) {
      EXPECT_EQ(received.substr(received.find("\r\n\r\n") + 4), "");
    }
    EXPECT_TRUE(connection.closedByPeer());
  }
  EXPECT_EQ(service.requestCount(), 2) << "only the sound requests reached the service";
}

// A range that starts at or past the end is not satisfiable (416), and no HEAD reply carries a
// body, whatever its status.
TEST_F(ServiceDefences, RangesPastTheEndAndHeadReplies) {
  UpdateServiceProcess service(root_.path());
  const std::string file = "/files/app/linux/stable/1.0/app.bin";
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string range;
    std::string status;
    std::string length;  // the Content-Length field
  } cases[] = {
      {"from the end", "GET", file, "bytes=1000-", "416", ""},
      {"past the end", "GET", file, "bytes=5000-6000", "416", ""},
      {"the last byte", "GET", file, "bytes=999-", "206", "1"},
      {"HEAD past the end", "HEAD", file, "bytes=1000-", "416", ""},
      {"HEAD of a file", "HEAD", file, "", "200", "1000"},
      {"HEAD of no file", "HEAD", "/files/app/linux/stable/1.0/none.bin", "", "404", ""},
      {"HEAD of a check", "HEAD", check("stable"), "", "200", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(service.baseUrl());
    const std::string range = c.range.empty() ? "" : "Range: " + c.range + "\r\n";
    // A second request behind the first shows where the first reply ends.
    ASSERT_TRUE(connection.send(c.method + " " + c.target + " HTTP/1.1\r\nHost: x\r\n" + range + "\r\n" +
                                get("/updates/versions?app_id=app&platform=linux")));
    const std::string received = connection.receiveUntil([](const std::string& r) { return r.find("\"stable\"") != std::string::npos; });
    EXPECT_EQ(statusOf(received), c.status) << received;
    if (!c.length.empty()) {
      EXPECT_NE(received.find("Content-Length: " + c.length + "\r\n"), std::string::npos) << received;
    }
    if (c.status == "416") {
      EXPECT_NE(received.find("Content-Range: bytes */1000\r\n"), std::string::npos) << received;
    }
    const std::size_t end = received.find("\r\n\r\n") + 4;
    if (c.method == "HEAD") {
      EXPECT_EQ(received.compare(end, 9, "HTTP/1.1 "), 0) << "no body: " << received;
    }
  }
}

// A request cannot write lines of its own into the access log: control characters are escaped.
TEST_F(ServiceDefences, TheAccessLogEscapesControlCharacters) {
  UpdateServiceProcess service(root_.path());
  RawConnection connection(service.baseUrl());
  ASSERT_TRUE(connection.send(get("/updates/versions?app_id=app%0aGET%20/forged%20200&platform=linux%0d%1b[2J")));
  ASSERT_EQ(statusOf(connection.receiveUntil(hasJson)), "200");
  ASSERT_TRUE(eventually([&] { return service.requestCount() == 1; }));
  const std::string log = service.output();
  EXPECT_EQ(log.find("\nGET /forged"), std::string::npos) << log;
  EXPECT_EQ(log.find('\r'), std::string::npos);
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_NE(log.find("app_id=app%0AGET /forged 200&platform=linux%0D%1B[2J 200\n"), std::string::npos) << log;
}

// The service listens on IPv6 as on IPv4.
TEST_F(ServiceDefences, ServesOverIpv6) {
  std::unique_ptr<UpdateServiceProcess> service;
  try {
    service = std::make_unique<UpdateServiceProcess>(root_.path(), std::vector<std::string>{"--host", "::1"});
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  EXPECT_EQ(service->baseUrl().rfind("http://[::1]:", 0), 0u) << service->baseUrl();
  HttpClient client;
  const HttpResponse r = client.get(service->baseUrl() + check("stable"));
  EXPECT_EQ(r.status_code, 200) << r.error;
  EXPECT_NE(r.body.find("\"version\":\"1.0\""), std::string::npos);
}

// With few file descriptors the service accepts only as many connections as it can serve; the
// rest wait in the listen queue without the service spinning, and are answered once others go.
TEST_F(ServiceDefences, FewFileDescriptorsNeitherSpinNorStopTheService) {
  if (runProcess({"sh", "-c", "command -v prlimit"}).exit_code != 0) GTEST_SKIP() << "no prlimit here";
  UpdateServiceProcess service(root_.path(), {"--head-timeout", "120"}, {}, {"prlimit", "--nofile=96:96", "--"});
  std::vector<std::unique_ptr<RawConnection>> holders;
  for (int i = 0; i < 100; ++i) holders.push_back(std::make_unique<RawConnection>(service.baseUrl()));
  RawConnection waiting(service.baseUrl());
  ASSERT_TRUE(waiting.send(get(check("stable"))));
  const long before = processorTicks(service.pid());
  std::this_thread::sleep_for(2s);
  const long used = processorTicks(service.pid()) - before;
  // A loop retrying failed accepts would use most of a core over these two seconds.
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << used << " ticks";
  holders.clear();
  EXPECT_EQ(statusOf(waiting.receiveUntil(hasJson, 30s)), "200");
}

}  // namespace
}  // namespace tavrin
