#include "app/cli_session.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/launcher_api.h"
#include "api/ui_host.h"
#include "app/bridge.h"
#include "log/logger.h"

namespace tavrin {
namespace {

using Json = nlohmann::json;

// The session's standard output, shared by the reading thread (replies) and the update worker
// (scripts). While a request is being answered its scripts wait, so that they follow its reply.
class SessionOutput final : public UiHost {
 public:
  explicit SessionOutput(std::FILE* out) : out_(out) {}

  void eval(const std::string&) override {}
  void dispatchEval(std::string script) override {
    std::lock_guard lock(lock_);
    std::string line = scriptLine(script);
    if (answering_)
      held_.push_back(std::move(line));
    else
      write(line);
  }
  void returnReply(const std::string&, int status, const std::string& result) override {
    status_ = status;
    result_ = result;
  }
  void terminate() override {}
  void* nativeWindow() override { return nullptr; }

  void beginRequest() {
    std::lock_guard lock(lock_);
    answering_ = true;
  }
  // Writes the request's own line, then the scripts held back while it was answered.
  void endRequest(const std::string& line) {
    std::lock_guard lock(lock_);
    write(line);
    for (const auto& held : held_) write(held);
    held_.clear();
    answering_ = false;
  }

  int status() const { return status_; }
  const std::string& result() const { return result_; }

 private:
  static std::string scriptLine(const std::string& script) {
    return Json{{"script", script}}.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  void write(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
  }

  std::FILE* out_;
  std::mutex lock_;
  bool answering_ = false;
  std::vector<std::string> held_;
  int status_ = 1;
  std::string result_;
};

std::string errorLine(const std::string& message, long long lineNumber) {
  return Json{{"error", message}, {"line", lineNumber}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The method a line asks for, or an error message. The parser's own message quotes the text it
// stopped at, which may be an admin key: only the position is told.
bool readMethod(const std::string& line, std::string& method, std::string& error) {
  Json request;
  try {
    request = Json::parse(line);
  } catch (const Json::parse_error& e) {
    error = "the line is not valid JSON (byte " + std::to_string(e.byte) + ")";
    return false;
  }
  const auto it = request.is_object() ? request.find("method") : request.end();
  if (!request.is_object() || it == request.end() || !it->is_string()) {
    error = "a request is a JSON object with a \"method\" string and optional \"params\"";
    return false;
  }
  method = it->get<std::string>();
  return true;
}

bool blank(const std::string& line) { return line.find_first_not_of(" \t") == std::string::npos; }

}  // namespace

bool CliSession::run(std::istream& in) {
  SessionOutput output(out_);
  api_.setWebview(&output);
  bool allAnswered = true;
  long long number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    // Lines written on Windows end in CR LF whatever reads them.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (blank(line)) continue;
    std::string method, error;
    output.beginRequest();
    if (!readMethod(line, method, error)) {
      Logger::instance().console(LogLevel::Debug, "Session line " + std::to_string(number) + ": " + error);
      output.endRequest(errorLine(error, number));
      allAnswered = false;
      continue;
    }
    // The same path as the page's calls: the bridge's argument array holding the request text.
    handleBridgeCall(api_, output, "1", Json::array({line}).dump().c_str());
    if (output.status() == 0) {
      output.endRequest("{\"method\":" + Json(method).dump(-1, ' ', false, Json::error_handler_t::replace) +
                        ",\"reply\":" + output.result() + "}");
    } else {
      output.endRequest(errorLine("the launcher rejected the request (the trace on standard error says why)", number));
      allAnswered = false;
    }
  }
  // The input ended: an update that runs is seen through to its end, its scripts included.
  api_.waitForWorker();
  api_.setWebview(nullptr);
  return allAnswered;
}

}  // namespace tavrin
