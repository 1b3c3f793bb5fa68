// The update service's HTTP front end as a client meets it on the wire: kept-alive and
// pipelined questions, the connection's end, requests it refuses, and many open connections at
// once (an idle one must not hold up the others).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/raw_connection.h"
#include "net/servers.h"
#include "support/test_support.h"

namespace tavrin {
namespace {

using namespace testing;
namespace fs = std::filesystem;

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ServiceFront : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(root_ / "app" / "linux" / "stable" / "1.0" / "app.bin", std::string(1000, 'x'));
    service_ = std::make_unique<UpdateServiceProcess>(root_.path());
  }
  const std::string check_ = "/updates/check?app_id=app&platform=linux&channel=stable&current_version=0";
  TempDir root_;
  std::unique_ptr<UpdateServiceProcess> service_;
};

TEST_F(ServiceFront, AnswersPipelinedQuestionsInOrderAndHonoursTheConnectionsEnd) {
  struct Case {
    std::string name;
    std::string requests;
    std::vector<std::string> replies;  // in this order
    bool closes;
    bool finishSending = false;  // the client shuts its sending side after the requests
  } cases[] = {
      {"two questions in one write, kept alive",
       "GET " + check_ + " HTTP/1.1\r\nHost: x\r\n\r\nGET /updates/versions?app_id=app&platform=linux HTTP/1.1\r\nHost: x\r\n\r\n",
       {"\"update_available\":true", "\"stable\""}, false},
      {"HEAD: the head and its length, no body",
       "HEAD /files/app/linux/stable/1.0/app.bin HTTP/1.1\r\nHost: x\r\n\r\nGET " + check_ + " HTTP/1.1\r\nHost: x\r\n\r\n",
       {"Content-Length: 1000\r\n", "\"update_available\":true"}, false},
      {"Connection: close", "GET " + check_ + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {"\"update_available\":true"}, true},
      {"HTTP/1.0 closes unless asked to keep alive", "GET " + check_ + " HTTP/1.0\r\n\r\n", {"\"update_available\":true"}, true},
      {"HTTP/1.0 asked to keep alive", "GET " + check_ + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       {"\"update_available\":true"}, false},
      {"two questions, then the client's end of sending: both answered, then closed",
       "GET " + check_ + " HTTP/1.1\r\nHost: x\r\n\r\nGET /updates/versions?app_id=app&platform=linux HTTP/1.1\r\nHost: x\r\n\r\n",
       {"\"update_available\":true", "\"stable\""}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(service_->baseUrl());
    ASSERT_TRUE(connection.send(c.requests));
    if (c.finishSending) connection.finishSending();
    const std::string last = c.replies.back();
    const std::string received = connection.receiveUntil([&](const std::string& r) { return r.find(last) != std::string::npos; });
    std::size_t at = 0;
    for (const auto& reply : c.replies) {
      at = received.find(reply, at);
      ASSERT_NE(at, std::string::npos) << reply << " in " << received;
    }
    EXPECT_EQ(count(received, "HTTP/1.1 200 OK\r\n"), static_cast<int>(c.replies.size())) << received;
    EXPECT_EQ(received.find("xxxx"), std::string::npos) << "a HEAD reply carries no body";
    // A connection to be closed closes once its replies are out, or (when the library has not
    // yet seen the client's end of sending) at the latest when it has been idle for 5 s; one
    // kept alive is still open well before that.
    EXPECT_EQ(connection.closedByPeer(c.closes ? std::chrono::seconds(15) : std::chrono::seconds(2)), c.closes);
  }
}

TEST_F(ServiceFront, RefusesWhatIsNoQuestionAndClosesTheConnection) {
  struct Case {
    std::string name;
    std::string request;
    std::string status;
  } cases[] = {
      {"a body (it could not be told from a next request)", "POST /updates/check HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "400"},
      {"a chunked body", "GET " + check_ + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"},
      {"a broken escape", "GET /files/app/%zz HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
      {"an escaped NUL", "GET /files/app%00/x HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
      {"not an origin path", "GET http://elsewhere/ HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
      {"another protocol version", "GET / HTTP/2.0\r\n\r\n", "505"},
      {"a head too long", "GET / HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(40000, 'a') + "\r\n\r\n", "431"},
      {"a head that never ends", "GET / HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(40000, 'a'), "431"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(service_->baseUrl());
    connection.send(c.request);
    const std::string received = connection.receiveUntil([](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; });
    EXPECT_EQ(received.rfind("HTTP/1.1 " + c.status + " ", 0), 0u) << received.substr(0, 200);
    EXPECT_TRUE(connection.closedByPeer());
  }
  // The service goes on answering.
  RawConnection connection(service_->baseUrl());
  connection.send("GET " + check_ + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(connection.receiveUntil([](const std::string& r) { return r.find("}") != std::string::npos; }).find("\"update_available\":true"),
            std::string::npos);
}

// Launchers keep their connection open between questions; hundreds of idle ones must not keep
// a newcomer waiting, and every one of them is answered when it asks.
TEST_F(ServiceFront, ManyOpenConnectionsAreAllAnswered) {
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (int i = 0; i < 300; ++i) connections.push_back(std::make_unique<RawConnection>(service_->baseUrl()));
  RawConnection newcomer(service_->baseUrl());
  newcomer.send("GET " + check_ + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(newcomer.receiveUntil([](const std::string& r) { return r.find('}') != std::string::npos; }).find("\"version\":\"1.0\""),
            std::string::npos);
  for (auto& connection : connections) connection->send("GET " + check_ + " HTTP/1.1\r\nHost: x\r\n\r\n");
  int answered = 0;
  for (auto& connection : connections)
    if (connection->receiveUntil([](const std::string& r) { return r.find('}') != std::string::npos; }).find("\"version\":\"1.0\"") !=
        std::string::npos)
      ++answered;
  EXPECT_EQ(answered, 300);
}

}  // namespace
}  // namespace tavrin
