// tavrin-launcher: the window whose page drives the launcher.
#include <cstdio>
#include <memory>
#include <string>

#include "api/launcher_api.h"
#include "app/bridge.h"
#include "app/page_assembly.h"
#include "app/startup_trace.h"
#include "app/webview_c.h"
#include "app/webview_host.h"
#include "log/logger.h"
#include "platform/browser_window.h"
#include "platform/native_window.h"
#include "platform/stop_signals.h"
#include "platform/system_paths.h"

namespace {

// Written once during start-up, before the window loop runs; read by the callbacks afterwards.
tavrin::LauncherAPI* g_api = nullptr;
webview_t g_webview = nullptr;
tavrin::WebviewHost* g_host = nullptr;
tavrin::StartupTrace* g_startup = nullptr;

// The desktop entry's StartupWMClass and the window's class and application id must agree.
constexpr const char* kDesktopId = "tavrin-launcher";
// The middle of the page's background gradient: what the window shows before the page draws.
constexpr tavrin::platform::RgbColor kPageBackground{0x12, 0x12, 0x1e};

void waitForKey() { (void)std::getchar(); }

void sendDebugLine(const std::string& line) {
  if (!g_host) return;
  g_host->eval(tavrin::debugLineScript(line));
}

void onApiCall(const char* seq, const char* req, void*) {
  if (!g_startup->finished()) g_startup->finish("first call from the page");
  tavrin::handleBridgeCall(*g_api, *g_host, seq, req);
}

}  // namespace

int main(int argc, char** argv) {
  using tavrin::Logger;
  using tavrin::LogLevel;

  tavrin::StartupTrace startup(tavrin::platform::millisecondsSinceProcessStart);
  g_startup = &startup;
  startup.mark("main entered");
  Logger::instance().console(LogLevel::Info, "Tavrin Launcher starting...");

  g_api = new tavrin::LauncherAPI();
  if (!g_api->initialize()) {
    Logger::instance().console(LogLevel::Error, "Failed to initialize launcher API");
    waitForKey();
    return 1;
  }
  Logger::instance().console(LogLevel::Info, "API initialized successfully");
  // A launcher update staged earlier replaces this launcher before any window shows.
  if (g_api->handOverToStagedLauncher()) {
    delete g_api;
    return 0;
  }
  // The new launcher's window is up: this one closes.
  g_api->setRestartHandler([] {
    webview_dispatch(g_webview, [](webview_t w, void*) { webview_terminate(w); }, nullptr);
  });
  g_api->setLogSender(sendDebugLine);
  startup.mark("launcher API ready");

  const auto page = tavrin::assemblePage(argc > 0 ? argv[0] : "");
  if (!page) {
    waitForKey();
    return 1;
  }
  startup.mark("page assembled");

  tavrin::platform::setDesktopIdentity(kDesktopId);
  g_webview = webview_create(1, nullptr);
  if (!g_webview) {
    Logger::instance().error("Failed to create webview");
    return 1;
  }
  g_host = new tavrin::WebviewHost(g_webview);
  g_api->setWebview(g_host);
  Logger::instance().console(LogLevel::Info, "WebView pointer set in API");
  startup.mark("webview created");

  // The library shows its window as it creates it; nothing is drawn before the loop runs,
  // and by then the view has the page's colour instead of white.
  void* browser = webview_get_native_handle(g_webview, WEBVIEW_NATIVE_HANDLE_KIND_BROWSER_CONTROLLER);
  void* window = webview_get_native_handle(g_webview, WEBVIEW_NATIVE_HANDLE_KIND_UI_WINDOW);
  tavrin::platform::setBrowserBackground(window, browser, kPageBackground);
  tavrin::platform::watchPageLoad(browser, [](const char* stage) { g_startup->mark(std::string("page load ") + stage); });
  if (window) tavrin::platform::makeBorderless(window);
  tavrin::platform::applyDesktopIdentity(window, kDesktopId);
  webview_init(g_webview, tavrin::bridgeScript().c_str());
  webview_bind(g_webview, "api_call", onApiCall, nullptr);

  // The page load is started before the title and size: the library's first size change
  // blocks for a few hundred milliseconds while it shows the window, and the browser engine
  // starts its page process meanwhile instead of after it.
  if (page->embedded) {
    Logger::instance().console(LogLevel::Info, "Navigating to: embedded page");
    webview_set_html(g_webview, page->html.c_str());
  } else {
    Logger::instance().console(LogLevel::Info, "Navigating to: " + page->url);
    webview_navigate(g_webview, page->url.c_str());
  }
  startup.mark("navigation started");
  webview_set_title(g_webview, "Tavrin Launcher");
  webview_set_size(g_webview, 900, 900, WEBVIEW_HINT_NONE);
  startup.mark("window shown");

  // A stop asked by the system ends the loop like the close button: the same orderly shutdown
  // below cancels and joins a running update, so the previous installation stays whole.
  tavrin::platform::onStopRequest([] {
    webview_dispatch(g_webview, [](webview_t w, void*) { webview_terminate(w); }, nullptr);
  });

  Logger::instance().console(LogLevel::Info, "Starting webview loop...");
  webview_run(g_webview);
  Logger::instance().console(LogLevel::Info, "Webview loop finished");

  // Stop the update worker first: after this nothing queues work for the window.
  g_api->shutdown();
  webview_destroy(g_webview);
  delete g_api;
  g_api = nullptr;
  delete g_host;
  g_host = nullptr;
  g_startup = nullptr;

  Logger::instance().console(LogLevel::Info, "Launcher shutting down");
  return 0;
}
