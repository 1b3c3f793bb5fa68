#pragma once

#include <string>

namespace tavrin {

// What the launcher needs from the window that shows the page. The launcher implements it over
// the webview library; the headless companion over standard output.
class UiHost {
 public:
  virtual ~UiHost() = default;

  // Runs script in the page now. UI thread only.
  virtual void eval(const std::string& script) = 0;
  // Queues script to run on the UI thread, in the order queued. Any thread.
  virtual void dispatchEval(std::string script) = 0;
  // Answers a pending page call.
  virtual void returnReply(const std::string& seq, int status, const std::string& result) = 0;
  // Ends the window's loop.
  virtual void terminate() = 0;
  // The native top-level window, or nullptr when there is none.
  virtual void* nativeWindow() = 0;
};

}  // namespace tavrin
