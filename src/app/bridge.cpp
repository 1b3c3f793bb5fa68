#include "app/bridge.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <regex>

#include "api/launcher_api.h"
#include "api/ui_host.h"
#include "log/logger.h"
#include "log/trace.h"

namespace tavrin {
namespace {

using Json = nlohmann::json;

constexpr const char* kMethodNames[] = {
    "ui_ready",          "start_update",           "get_system_info",        "minimize_window",
    "close_window",      "open_url",               "open_directory",         "get_config",
    "save_config",       "is_bot_running",         "launch_app",             "bring_bot_to_foreground",
    "get_launcher_version", "get_available_versions", "set_active_application", "fetch_available_versions",
    "set_channel",       "verify_admin_password",  "check_app_running",      "check_app_installed",
    "begin_drag",        "get_window_rect",        "move_window",            "end_drag",
    "load_page_state",   "save_page_state",        "cancel_update",          "verify_installation",
    "repair_installation",
};

bool isSecretKey(const std::string& key) { return key == "admin_password" || key == "admin_key"; }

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
    if (inner.is_discarded() || !(inner.is_object() || inner.is_array())) return;
    maskValue(inner);
    value = inner.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace

std::string maskSecrets(const std::string& text) {
  if (text.find("admin_") == std::string::npos) return text;
  Json parsed = Json::parse(text, nullptr, false);
  if (!parsed.is_discarded()) {
    maskValue(parsed);
    return parsed.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  // Not JSON: hide whatever follows a secret's name up to the next separator.
  static const std::regex secret(R"((admin_(?:password|key)\\*"?\s*[:=]\s*)[^,}&\]]*)");
  return std::regex_replace(text, secret, "$1***");
}

const std::string& bridgeScript() {
  static const std::string script = [] {
    std::string names;
    for (const char* name : kMethodNames) {
      if (!names.empty()) names += ",";
      names += std::string("'") + name + "'";
    }
    return R"JS((function () {
  console.log('[bridge] initialising window.pywebview');
  var SECRET_KEYS = { admin_password: true, admin_key: true };
  function masked(text) {
    try {
      return JSON.stringify(JSON.parse(text), function (key, value) {
        return SECRET_KEYS[key] && value !== null && value !== undefined ? '***' : value;
      });
    } catch (e) { return text.replace(/(admin_(?:password|key)\\*"?\s*[:=]\s*)[^,}&\]]*/g, '$1***'); }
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
        console.log('[bridge] request ' + id + ': ' + masked(request));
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
  var names = [)JS" + names + R"JS(];
  names.forEach(function (name) {
    window.pywebview.api[name] = function (params) {
      console.log('[bridge] api.' + name);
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

BridgeReply dispatchBridgeRequest(LauncherAPI& api, const std::string& req) {
  try {
    const Json arguments = Json::parse(req);
    std::string request = req;
    if (arguments.is_array() && !arguments.empty()) request = arguments[0].get<std::string>();
    trace("Request string: " + maskSecrets(request));

    const Json call = Json::parse(request);
    if (!call.is_object()) throw std::runtime_error("request is not a JSON object");
    std::string method;
    if (auto it = call.find("method"); it != call.end()) method = it->get<std::string>();
    Json params = Json::object();
    if (auto it = call.find("params"); it != call.end()) params = *it;
    trace("Calling method: " + method);

    return {0, api.handleCall(method, params.dump(-1, ' ', false, Json::error_handler_t::strict))};
  } catch (const Json::parse_error& e) {
    // The parser's message quotes the text it stopped at, which may be a secret: say where only.
    const std::string line = "API call error: the request is not valid JSON (byte " + std::to_string(e.byte) + ")";
    trace(line);
    Logger::instance().error(line);
    return {1, "{}"};
  } catch (const std::exception& e) {
    const std::string line = maskSecrets(std::string("API call error: ") + e.what());
    trace(line);
    Logger::instance().error(line);
    return {1, "{}"};
  }
}

void handleBridgeCall(LauncherAPI& api, UiHost& host, const char* seq, const char* req) {
  const std::string request = req ? req : "";
  trace(std::string("API call received! seq=") + (seq ? seq : "") + " req=" + maskSecrets(request));
  BridgeReply reply = dispatchBridgeRequest(api, request);
  if (seq) host.returnReply(seq, reply.status, reply.text);
}

std::string debugLineScript(const std::string& line) {
  return "if (window.addDebugLog) { window.addDebugLog(" +
         Json(line).dump(-1, ' ', false, Json::error_handler_t::replace) + "); }";
}

}  // namespace tavrin
