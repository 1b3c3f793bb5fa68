// The browser window on Linux: the webview library's GtkWindow holding a WebKitWebView.
// WebKitGTK is installed without its development files; the webview library has already
// loaded it, so its few functions used here are looked up in the running process.
#include "platform/browser_window.h"

#include <dlfcn.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace tavrin::platform {
namespace {

template <typename Function>
Function webkitFunction(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
}

}  // namespace

void setDesktopIdentity(const std::string& applicationId) {
  // GTK takes the Wayland application id and the X11 instance name from the program name.
  g_set_prgname(applicationId.c_str());
}

void applyDesktopIdentity(void* window, const std::string& applicationId) {
  // The X11 class GTK derives from the program name is capitalised; the entry names it as is.
  if (!window) return;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (!GDK_IS_X11_DISPLAY(display)) return;
  gdk_x11_display_set_program_class(display, applicationId.c_str());
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  if (!surface) return;  // not realised yet: it will take the display's class
  std::string name = applicationId;
  XClassHint hint{name.data(), name.data()};
  XSetClassHint(gdk_x11_display_get_xdisplay(display), gdk_x11_surface_get_xid(surface), &hint);
}

void setBrowserBackground(void* window, void* browserView, RgbColor color) {
  if (window) {
    // Until the browser view has a frame of its own, the window's theme background shows.
    char css[96];
    std::snprintf(css, sizeof css, "window.page-background { background-color: #%02x%02x%02x; }", color.red,
                  color.green, color.blue);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1);
    gtk_style_context_add_provider_for_display(gtk_widget_get_display(GTK_WIDGET(window)),
                                               GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
    gtk_widget_add_css_class(GTK_WIDGET(window), "page-background");
  }
  using SetBackground = void (*)(void*, const GdkRGBA*);
  static const auto setBackground = webkitFunction<SetBackground>("webkit_web_view_set_background_color");
  if (browserView && setBackground) {
    const GdkRGBA rgba{color.red / 255.0f, color.green / 255.0f, color.blue / 255.0f, 1.0f};
    setBackground(browserView, &rgba);
  }
}

void watchPageLoad(void* browserView, std::function<void(const char* stage)> onStage) {
  if (!browserView || !onStage) return;
  using Handler = std::function<void(const char*)>;
  // WebKitLoadEvent: STARTED, REDIRECTED, COMMITTED, FINISHED.
  auto onLoadChanged = +[](GObject*, int event, gpointer data) {
    static const char* const stages[] = {"started", "redirected", "committed", "finished"};
    if (event >= 0 && event < 4) (*static_cast<Handler*>(data))(stages[event]);
  };
  g_signal_connect_data(G_OBJECT(browserView), "load-changed", G_CALLBACK(onLoadChanged),
                        new Handler(std::move(onStage)),
                        [](gpointer data, GClosure*) { delete static_cast<Handler*>(data); }, GConnectFlags(0));
}

std::optional<double> millisecondsSinceProcessStart() {
  // Field 22 of /proc/self/stat: the start time in clock ticks after boot. The command name
  // (field 2) may hold spaces, so fields are counted after its closing parenthesis.
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  for (int index = 3; index <= 22 && fields >> field; ++index) {
    if (index != 22) continue;
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    timespec now{};
    if (ticksPerSecond <= 0 || clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
    const double startedMs = std::stod(field) * 1000.0 / static_cast<double>(ticksPerSecond);
    return now.tv_sec * 1000.0 + now.tv_nsec / 1e6 - startedMs;
  }
  return std::nullopt;
}

}  // namespace tavrin::platform
