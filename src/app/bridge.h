#pragma once

#include <string>

namespace tavrin {

class LauncherAPI;
class UiHost;

// The start-up script that builds window.pywebview on every page load.
const std::string& bridgeScript();

struct [[nodiscard]] BridgeReply {
  int status = 0;  // 0 answered, 1 rejected
  std::string text;
};

// Turns the binding's request (the JSON array of the call's arguments) into one reply, `seq`
// being the page's number for the call. Every failure - malformed request, a throwing
// operation, a reply that cannot be serialised - is traced, logged as "API call error: ..." and
// answered with status 1 and "{}". The page's status poll is not traced.
BridgeReply dispatchBridgeRequest(LauncherAPI& api, const std::string& req, const char* seq = nullptr);

// The callback bound as "api_call": dispatches and answers the pending call `seq` via `host`.
void handleBridgeCall(LauncherAPI& api, UiHost& host, const char* seq, const char* req);

// Script that hands one line to the page's debug panel; the line travels as a JSON string
// literal, so no text can break out of the call.
std::string debugLineScript(const std::string& line);

// Request text with the values of admin_password and admin_key replaced, for traces.
std::string maskSecrets(const std::string& text);

}  // namespace tavrin
