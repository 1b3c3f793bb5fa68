#include "app/bridge.h"

#include <exception>
#include <iterator>
#include <optional>
#include <nlohmann/json.hpp>
#include <vector>

#include "api/launcher_api.h"
#include "api/page_script.h"
#include "api/ui_host.h"
#include "log/logger.h"

namespace tavrin {
namespace {

using Json = nlohmann::json;

// Names of an earlier interface that pages may still call: offered on the page, answered
// "Unknown method" by the native side, so such a page gets a reply rather than a missing function.
constexpr const char* kRetiredMethodNames[] = {
    "open_directory", "get_config",           "save_config",           "is_bot_running",
    "bring_bot_to_foreground", "get_launcher_version", "get_available_versions",
};

// Calls the page repeats while nothing happens (its status poll, and its look for newly
// published versions): not traced on either side unless they fail, so that an idle launcher
// writes nothing.
constexpr const char* kPolledMethods[] = {"check_app_running", "fetch_available_versions"};

bool isPolled(const std::string& method) {
  for (const char* name : kPolledMethods)
    if (method == name) return true;
  return false;
}

std::string quotedList(const auto& names) {
  std::string list;
  for (const auto& name : names) {
    if (!list.empty()) list += ",";
    list += std::string("'") + name + "'";
  }
  return list;
}

// Every operation the native side answers, then the retired names.
std::vector<std::string> pageMethodNames() {
  std::vector<std::string> names = LauncherAPI::operationNames();
  names.insert(names.end(), std::begin(kRetiredMethodNames), std::end(kRetiredMethodNames));
  return names;
}

bool isSecretKey(const std::string& key) { return key == "admin_password" || key == "admin_key"; }

constexpr const char* kSecretNames[] = {"admin_password", "admin_key"};

// Where the value named at `nameEnd` starts: past the name's closing quote (escaped to any
// depth), blanks and one ':' or '='; npos when no value follows.
size_t secretValueStart(const std::string& text, size_t nameEnd) {
  size_t at = nameEnd;
  while (at < text.size() && text[at] == '\\') ++at;
  if (at < text.size() && text[at] == '"') ++at;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  if (at >= text.size() || (text[at] != ':' && text[at] != '=')) return std::string::npos;
  ++at;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  return at;
}

// Where a value starting at `start` surely ends: only a quoted value without any escape inside
// ends at its closing quote; anything else (escapes, no closing quote, bare words) is taken to
// run to the end of the text, since a broken request gives no sure way to find its end.
size_t secretValueEnd(const std::string& text, size_t start) {
  size_t open = start;
  while (open < text.size() && text[open] == '\\') ++open;
  if (open >= text.size() || text[open] != '"') return text.size();
  const size_t depth = open - start;
  const size_t close = text.find('"', open + 1);
  if (close == std::string::npos) return text.size();
  const size_t escapes = text.find('\\', open + 1);
  if (escapes != std::string::npos && escapes < close - depth) return text.size();
  if (close - (open + 1) < depth) return text.size();
  for (size_t i = close - depth; i < close; ++i)
    if (text[i] != '\\') return text.size();
  return close - depth;
}

// Masks every secret's value in text that does not parse: the value after each secret's name
// becomes "***", quoted values keeping their quotes.
std::string maskUnparsed(std::string text) {
  for (const char* name : kSecretNames) {
    const std::string needle(name);
    for (size_t found = text.find(needle); found != std::string::npos; found = text.find(needle, found + 1)) {
      const size_t start = secretValueStart(text, found + needle.size());
      if (start == std::string::npos || start >= text.size()) continue;
      if (text.compare(start, 4, "null") == 0) continue;
      size_t first = start;
      while (first < text.size() && text[first] == '\\') ++first;
      if (first < text.size() && text[first] == '"') ++first;
      else first = start;
      const size_t end = secretValueEnd(text, start);
      if (end < first) continue;
      text.replace(first, end - first, "***");
    }
  }
  return text;
}

// Masks secret members in a parsed value; strings that hold JSON themselves (the request text
// inside the binding's argument array) are masked recursively.
void maskValue(Json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (isSecretKey(it.key()) && !it.value().is_null())
        it.value() = "***";
      else
        maskValue(it.value());
    }
  } else if (value.is_array()) {
    for (auto& element : value) maskValue(element);
  } else if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.find("admin_") == std::string::npos) return;
    Json inner = Json::parse(text, nullptr, false);
    if (inner.is_discarded() || !(inner.is_object() || inner.is_array())) {
      // A request text that is not JSON may still carry a secret.
      value = maskUnparsed(text);
      return;
    }
    maskValue(inner);
    value = inner.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

// The call's text: the first of the binding's arguments, or the text itself when it is not a
// list of them. Throws when it is not JSON.
std::string unwrappedRequest(const std::string& req) {
  const Json arguments = Json::parse(req);
  if (arguments.is_array() && !arguments.empty()) return arguments[0].get<std::string>();
  return req;
}

void traceReceived(const char* seq, const std::string& req, const std::optional<std::string>& request) {
  Logger::instance().console(LogLevel::Debug, std::string("API call received! seq=") + (seq ? seq : "") + " req=" + maskSecrets(req));
  if (request) Logger::instance().console(LogLevel::Debug, "Request string: " + maskSecrets(*request));
}

std::string failureLine(const std::exception& e) {
  // The parser's message quotes the text it stopped at, which may be a secret: say where only.
  if (const auto* notJson = dynamic_cast<const Json::parse_error*>(&e))
    return "API call error: the request is not valid JSON (byte " + std::to_string(notJson->byte) + ")";
  return maskSecrets(std::string("API call error: ") + e.what());
}

}  // namespace

std::string maskSecrets(const std::string& text) {
  if (text.find("admin_") == std::string::npos) return text;
  Json parsed = Json::parse(text, nullptr, false);
  if (!parsed.is_discarded()) {
    maskValue(parsed);
    return parsed.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return maskUnparsed(text);
}

const std::string& bridgeScript() {
  static const std::string script = [] {
    return R"JS((function () {
  console.log('[bridge] initialising window.pywebview');
  var SECRET_KEYS = { admin_password: true, admin_key: true };
  var POLLED = {};
  [)JS" + quotedList(kPolledMethods) + R"JS(].forEach(function (name) { POLLED[name] = true; });
  function masked(text) {
    try {
      return JSON.stringify(JSON.parse(text), function (key, value) {
        return SECRET_KEYS[key] && value !== null && value !== undefined ? '***' : value;
      });
    } catch (e) { return text.replace(/(admin_(?:password|key)\\*"?\s*[:=]\s*)[\s\S]*/, '$1***'); }
  }
  window.pywebview = {
    api: {},
    _promises: {},
    _promiseId: 0,
    call: function (method, params) {
      var self = window.pywebview;
      return new Promise(function (resolve, reject) {
        self._promiseId += 1;
        var id = String(self._promiseId);
        self._promises[id] = { resolve: resolve, reject: reject };
        var request = JSON.stringify({ method: method, params: params || {} });
        if (!POLLED[method]) console.log('[bridge] request ' + id + ': ' + masked(request));
        window.api_call(request).then(function (value) {
          var entry = self._promises[id];
          delete self._promises[id];
          try { entry.resolve(value); } catch (e) { entry.reject(e); }
        }, function (error) {
          console.error('[bridge] call ' + method + ' failed');
          var entry = self._promises[id];
          delete self._promises[id];
          entry.reject(error);
        });
      });
    }
  };
  var names = [)JS" + quotedList(pageMethodNames()) + R"JS(];
  names.forEach(function (name) {
    window.pywebview.api[name] = function (params) {
      if (!POLLED[name]) console.log('[bridge] api.' + name);
      return window.pywebview.call(name, params);
    };
  });
  console.log('[bridge] API initialised');
  console.log('[bridge] methods: ' + names.join(', '));
})();
)JS";
  }();
  return script;
}

BridgeReply dispatchBridgeRequest(LauncherAPI& api, const std::string& req, const char* seq) {
  std::optional<std::string> request;  // the call's own text, once the binding's arguments parse
  bool received = false;               // "API call received!" said: the status poll's is not
  try {
    request = unwrappedRequest(req);
    const Json call = Json::parse(*request);
    if (!call.is_object()) throw std::runtime_error("request is not a JSON object");
    std::string method;
    if (auto it = call.find("method"); it != call.end()) method = it->get<std::string>();
    Json params = Json::object();
    if (auto it = call.find("params"); it != call.end()) params = *it;
    if (!isPolled(method)) {
      traceReceived(seq, req, request);
      received = true;
      Logger::instance().console(LogLevel::Debug, "Calling method: " + method);
    }
    return {0, api.handleCall(method, params.dump(-1, ' ', false, Json::error_handler_t::strict))};
  } catch (const std::exception& e) {
    // A call that fails is always said, the status poll's too.
    if (!received) traceReceived(seq, req, request);
    const std::string line = failureLine(e);
    Logger::instance().console(LogLevel::Error, line);
    return {1, "{}"};
  }
}

void handleBridgeCall(LauncherAPI& api, UiHost& host, const char* seq, const char* req) {
  BridgeReply reply = dispatchBridgeRequest(api, req ? req : "", seq);
  if (seq) host.returnReply(seq, reply.status, reply.text);
}

std::string debugLineScript(const std::string& line) {
  return "if (window.addDebugLog) { window.addDebugLog(" + scriptArguments({line}) + "); }";
}

}  // namespace tavrin
