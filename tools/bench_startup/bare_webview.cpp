// The yardstick for the launcher's start-up: the least a program on the same webview library
// does to reach its page's first native call. Developer tools on, a one-line data: page whose
// script calls one bound function at once; the call prints "ready" and the program idles until
// it is stopped. Built by scripts/bench-startup.sh against the library the launcher ships with.
// It prints its milestones ("milestone: NAME") as the launcher logs its own, for one table.
#include <cstdio>

#include "app/webview_c.h"

int main() {
  std::puts("milestone: main entered");
  std::fflush(stdout);
  webview_t w = webview_create(1, nullptr);
  if (!w) return 1;
  std::puts("milestone: webview created");
  std::fflush(stdout);
  webview_set_title(w, "bare webview");
  webview_set_size(w, 900, 900, WEBVIEW_HINT_NONE);
  webview_bind(
      w, "ready",
      [](const char* seq, const char*, void* arg) {
        std::puts("ready");
        std::fflush(stdout);
        webview_return(static_cast<webview_t>(arg), seq, 0, "{}");
      },
      w);
  webview_navigate(w, "data:text/html,<script>window.ready()</script>");
  std::puts("milestone: navigation started");
  std::fflush(stdout);
  webview_run(w);
  webview_destroy(w);
  return 0;
}
