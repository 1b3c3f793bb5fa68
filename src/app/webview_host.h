#pragma once

#include "api/ui_host.h"
#include "app/webview_c.h"

namespace tavrin {

// The page's window as the webview library provides it.
class WebviewHost final : public UiHost {
 public:
  explicit WebviewHost(webview_t webview) : webview_(webview) {}

  void eval(const std::string& script) override;
  void dispatchEval(std::string script) override;
  void returnReply(const std::string& seq, int status, const std::string& result) override;
  void terminate() override;
  void* nativeWindow() override;

 private:
  webview_t webview_;
};

}  // namespace tavrin
