#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/launcher_api.h"
#include "app/bridge.h"
#include "support/test_support.h"

namespace tavrin {
namespace {
using Json = nlohmann::json;
namespace fs = std::filesystem;

// The log goes to a folder of this test run; set before anything logs.
const testing::TempDir& dataHome() {
  static testing::TempDir dir;
  static bool set = (setenv("XDG_DATA_HOME", dir.path().c_str(), 1), true);
  (void)set;
  return dir;
}
const auto& kDataHome = dataHome();

std::string logText() { return testing::readFile(kDataHome.path() / "TavrinApp" / "launcher.log"); }

std::string pageRequest(const std::string& requestText) { return Json::array({requestText}).dump(); }

class BridgeTest : public ::testing::Test {
 protected:
  LauncherAPI api;  // not initialised: window and unknown operations need no components
};

TEST_F(BridgeTest, UnknownNamesAreAnsweredNotRejected) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"method":"get_config","params":{}})", "get_config"},
      {R"({"params":{}})", ""},
      {R"({"method":"End_Drag"})", "End_Drag"},
      {R"({"method":"END_DRAG","params":null})", "END_DRAG"},
  };
  for (const auto& [request, name] : cases) {
    BridgeReply reply = dispatchBridgeRequest(api, pageRequest(request));
    EXPECT_EQ(reply.status, 0) << request;
    EXPECT_EQ(Json::parse(reply.text), (Json{{"error", "Unknown method: " + name}})) << request;
  }
}

TEST_F(BridgeTest, ParamsForms) {
  // Missing params become {}; an array, a number and a bare string reach the operation as they are.
  const std::vector<std::pair<std::string, Json>> cases = {
      {R"({"method":"end_drag"})", Json{{"success", true}}},
      {R"({"method":"move_window","params":[1]})", Json{{"success", false}}},
      {R"({"method":"move_window","params":40})", Json{{"success", false}}},
      {R"({"method":"move_window","params":"text"})", Json{{"success", false}}},
      {R"({"method":"ui_ready","params":{"x":1}})", Json{{"success", true}, {"buffer_flushed", 0}}},
  };
  for (const auto& [request, expected] : cases) {
    BridgeReply reply = dispatchBridgeRequest(api, pageRequest(request));
    EXPECT_EQ(reply.status, 0) << request;
    EXPECT_EQ(Json::parse(reply.text), expected) << request;
  }
  // A request text passed directly (not wrapped in the argument array) is taken as it is.
  BridgeReply direct = dispatchBridgeRequest(api, R"({"method":"end_drag"})");
  EXPECT_EQ(direct.status, 0);
}

TEST_F(BridgeTest, BadRequestsAreRejectedAndLogged) {
  const std::vector<std::string> requests = {
      "not json at all",
      pageRequest("{broken"),
      pageRequest(R"(["method","end_drag"])"),
      pageRequest(R"({"method":7})"),
      R"([42])",
      pageRequest(R"({"method":"move_window","params":{"x":"10"}})"),
      "[\"{\\\"method\\\":\\\"get_config\xff\\\"}\"]",  // not UTF-8
  };
  for (const auto& req : requests) {
    BridgeReply reply = dispatchBridgeRequest(api, req);
    EXPECT_EQ(reply.status, 1) << req;
    EXPECT_EQ(reply.text, "{}") << req;
  }
  const std::string log = logText();
  EXPECT_NE(log.find("[ERROR] API call error: the request is not valid JSON (byte "), std::string::npos) << log;
  EXPECT_NE(log.find("[ERROR] API call error: [json.exception.type_error"), std::string::npos) << log;
  // The lock was released on every failure: the next call is served.
  EXPECT_EQ(dispatchBridgeRequest(api, pageRequest(R"({"method":"end_drag"})")).status, 0);
}

TEST_F(BridgeTest, SecretsInRequestsThatFailToParseStayOutOfTheLog) {
  // Requests the parser stops on right at (or just after) a secret: a lone surrogate, a raw
  // control character, a truncated text. The parser's own message would quote the token.
  const std::vector<std::string> requests = {
      R"(["{\"method\":\"set_channel\",\"params\":{\"admin_key\":\"s3cr3t-\\ud800\"}}"])",
      "[\"{\\\"method\\\":\\\"set_channel\\\",\\\"params\\\":{\\\"admin_key\\\":\\\"s3cr3t-\n\\\"}}\"]",
      R"({"method":"verify_admin_password","params":{"admin_password":"s3cr3t-)",
      R"({"method":"verify_admin_password","params":{"admin_password":s3cr3t-x}})",
  };
  for (const auto& req : requests) {
    BridgeReply reply = dispatchBridgeRequest(api, req);
    EXPECT_EQ(reply.status, 1) << req;
  }
  const std::string log = logText();
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
}

TEST_F(BridgeTest, RepliesReachTheHostForItsSequenceId) {
  struct Host : UiHost {
    std::vector<std::tuple<std::string, int, std::string>> replies;
    void eval(const std::string&) override {}
    void dispatchEval(std::string) override {}
    void returnReply(const std::string& seq, int status, const std::string& result) override {
      replies.emplace_back(seq, status, result);
    }
    void terminate() override {}
    void* nativeWindow() override { return nullptr; }
  } host;
  handleBridgeCall(api, host, "7", pageRequest(R"({"method":"end_drag"})").c_str());
  handleBridgeCall(api, host, "8", "garbage");
  handleBridgeCall(api, host, nullptr, pageRequest(R"({"method":"end_drag"})").c_str());
  ASSERT_EQ(host.replies.size(), 2u);
  EXPECT_EQ(host.replies[0], std::make_tuple(std::string("7"), 0, std::string(R"({"success":true})")));
  EXPECT_EQ(host.replies[1], std::make_tuple(std::string("8"), 1, std::string("{}")));
}

TEST(MaskSecrets, HidesPasswordsAtEveryLevel) {
  const std::string wrapped =
      pageRequest(R"({"method":"verify_admin_password","params":{"channel":"beta","admin_password":"hunter2"}})");
  const std::string masked = maskSecrets(wrapped);
  EXPECT_EQ(masked.find("hunter2"), std::string::npos) << masked;
  EXPECT_NE(masked.find("verify_admin_password"), std::string::npos);
  EXPECT_NE(masked.find("beta"), std::string::npos);

  EXPECT_EQ(maskSecrets(R"({"admin_key":"k3y","channel":"beta"})").find("k3y"), std::string::npos);
  EXPECT_EQ(maskSecrets(R"({"admin_key":"k3y" broken)").find("k3y"), std::string::npos);
  EXPECT_EQ(maskSecrets(R"({"method":"end_drag"})"), R"({"method":"end_drag"})");
}

// Text that does not parse, whole or inside the binding's argument list: the secret never shows,
// whatever it holds, while what comes before it stays readable.
TEST(MaskSecrets, HidesSecretsInTextThatDoesNotParse) {
  const std::string broken = R"({"method":"set_channel","params":{"channel":"beta","admin_key":"S3cr,t}x")";
  const std::vector<std::string> texts = {
      pageRequest(broken),                                  // the argument list parses, the request does not
      pageRequest(broken).substr(0, pageRequest(broken).size() - 2),  // neither parses
      R"(["{\"params\":{\"admin_password\":\"S3cr\\\"t,x\"} x"])",  // an escaped quote inside the secret
      R"({"admin_key": S3cr,t})",                           // a bare value
      R"(admin_password=S3cr,t&channel=beta)",
  };
  for (const auto& text : texts) {
    const std::string masked = maskSecrets(text);
    EXPECT_EQ(masked.find("S3cr"), std::string::npos) << text << " -> " << masked;
    EXPECT_NE(masked.find("***"), std::string::npos) << masked;
  }
  EXPECT_NE(maskSecrets(pageRequest(broken)).find("set_channel"), std::string::npos);
  EXPECT_EQ(maskSecrets(R"({"admin_key":"k3y","channel":"beta" broken)"), R"({"admin_key":"***","channel":"beta" broken)");
}

// The scripts sent to the page, run by a real JavaScript engine: whatever the text holds, the
// page function receives it unchanged.
TEST(PageScripts, TextsReachThePageUnchanged) {
  const std::vector<std::string> texts = {
      "plain", "it's \"quoted\"", "back\\slash", "line\nbreak\r\n", "tab\there", "</script><script>alert(1)",
      "caf\xc3\xa9 \xe2\x80\xa8 sep", "');alert(1);//",
  };
  testing::TempDir dir;
  std::string js = "const got = [];\nfunction updateProgress(p, s, b, ph) { got.push([p, s, b, ph]); }\n"
                   "const window = { addDebugLog: (m) => got.push(m) };\n";
  for (const auto& t : texts) {
    js += LauncherAPI::progressScript({42, t, -7, "downloading"}) + "\n";
    js += debugLineScript(t) + "\n";
  }
  js += "process.stdout.write(JSON.stringify(got));\n";
  testing::writeFile(dir / "page.js", js);
  auto run = testing::runProcess({"node", (dir / "page.js").string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  Json got = Json::parse(run.out);
  ASSERT_EQ(got.size(), texts.size() * 2);
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(got[2 * i], (Json::array({42, texts[i], -7, "downloading"})));
    EXPECT_EQ(got[2 * i + 1], texts[i]);
  }
}

TEST(PageScripts, FixedForms) {
  EXPECT_EQ(LauncherAPI::progressScript({100, "Update complete!", 0, "installing"}),
            "if (typeof updateProgress === 'function') { updateProgress(100, \"Update complete!\", 0, \"installing\"); }");
  EXPECT_EQ(std::string(LauncherAPI::completionScript()).size(), 67u);
}

}  // namespace
}  // namespace tavrin
