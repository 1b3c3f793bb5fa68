#include "app/webview_host.h"

#include <string>

#include "log/logger.h"

namespace tavrin {

void WebviewHost::eval(const std::string& script) { webview_eval(webview_, script.c_str()); }

void WebviewHost::dispatchEval(std::string script) {
  // The queued function owns its copy of the text until it has run on the UI thread.
  auto* owned = new std::string(std::move(script));
  webview_dispatch(
      webview_,
      [](webview_t w, void* arg) {
        auto* text = static_cast<std::string*>(arg);
        Logger::instance().console(LogLevel::Debug, "Executing JS in webview thread...");
        webview_eval(w, text->c_str());
        delete text;
      },
      owned);
}

void WebviewHost::returnReply(const std::string& seq, int status, const std::string& result) {
  webview_return(webview_, seq.c_str(), status, result.c_str());
}

void WebviewHost::terminate() { webview_terminate(webview_); }

void* WebviewHost::nativeWindow() { return webview_get_native_handle(webview_, WEBVIEW_NATIVE_HANDLE_KIND_UI_WINDOW); }

}  // namespace tavrin
