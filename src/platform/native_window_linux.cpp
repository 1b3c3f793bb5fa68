// The launcher's window on Linux: a GtkWindow; placement goes through X11 because GTK 4 has no
// API to place a toplevel. Under Wayland, placement answers nothing.
#include "platform/native_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>

namespace tavrin::platform {
namespace {

struct X11Window {
  Display* display = nullptr;
  ::Window xid = 0;
};

std::optional<X11Window> x11Of(void* window) {
  if (!window) return std::nullopt;
  GtkWidget* widget = GTK_WIDGET(window);
  GdkDisplay* gdkDisplay = gtk_widget_get_display(widget);
  if (!GDK_IS_X11_DISPLAY(gdkDisplay)) return std::nullopt;
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(widget));
  if (!surface) return std::nullopt;
  return X11Window{gdk_x11_display_get_xdisplay(gdkDisplay), gdk_x11_surface_get_xid(surface)};
}

bool windowManagerSupports(Display* display, const char* atomName) {
  Atom supported = XInternAtom(display, "_NET_SUPPORTED", True);
  Atom wanted = XInternAtom(display, atomName, True);
  if (supported == None || wanted == None) return false;
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(display, DefaultRootWindow(display), supported, 0, 4096, False, XA_ATOM, &type, &format,
                         &count, &after, &data) == Success &&
      data) {
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < count && !found; ++i) found = atoms[i] == wanted;
  }
  if (data) XFree(data);
  return found;
}

// Left, right, top, bottom widths the window manager's frame adds, if it says so.
void frameExtents(Display* display, ::Window xid, long extents[4]) {
  extents[0] = extents[1] = extents[2] = extents[3] = 0;
  Atom property = XInternAtom(display, "_NET_FRAME_EXTENTS", True);
  if (property == None) return;
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, xid, property, 0, 4, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data && count == 4) {
    auto* values = reinterpret_cast<long*>(data);
    for (int i = 0; i < 4; ++i) extents[i] = values[i];
  }
  if (data) XFree(data);
}

std::optional<WindowRect> readRect(const X11Window& w) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(w.display, w.xid, &attributes)) return std::nullopt;
  int x = 0, y = 0;
  ::Window child;
  if (!XTranslateCoordinates(w.display, w.xid, DefaultRootWindow(w.display), 0, 0, &x, &y, &child))
    return std::nullopt;
  long extents[4];
  frameExtents(w.display, w.xid, extents);
  WindowRect rect;
  rect.left = x - static_cast<int>(extents[0]);
  rect.top = y - static_cast<int>(extents[2]);
  rect.right = x + attributes.width + static_cast<int>(extents[1]);
  rect.bottom = y + attributes.height + static_cast<int>(extents[3]);
  return rect;
}

}  // namespace

void makeBorderless(void* window) {
  if (!window) return;
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
}

void minimizeWindow(void* window) {
  if (window) gtk_window_minimize(GTK_WINDOW(window));
}

// The last move asked of our window. A window manager applies a move asynchronously; until it
// has (or a short while has passed), the rectangle reports the asked place, so a read right
// after a move sees it without the move having to wait.
struct PendingMove {
  ::Window xid = 0;
  int x = 0;
  int y = 0;
  std::chrono::steady_clock::time_point at;
};
PendingMove g_pending;
constexpr auto kPendingMoveLife = std::chrono::milliseconds(250);

std::optional<WindowRect> windowRect(void* window) {
  auto w = x11Of(window);
  if (!w) return std::nullopt;
  XSync(w->display, False);
  auto rect = readRect(*w);
  if (rect && g_pending.xid == w->xid && std::chrono::steady_clock::now() - g_pending.at < kPendingMoveLife &&
      (rect->left != g_pending.x || rect->top != g_pending.y)) {
    const int width = rect->right - rect->left;
    const int height = rect->bottom - rect->top;
    *rect = WindowRect{g_pending.x, g_pending.y, g_pending.x + width, g_pending.y + height};
  }
  return rect;
}

bool moveWindow(void* window, int x, int y) {
  auto w = x11Of(window);
  if (!w) return false;
  XMoveWindow(w->display, w->xid, x, y);
  XFlush(w->display);
  g_pending = PendingMove{w->xid, x, y, std::chrono::steady_clock::now()};
  return true;
}

bool beginSystemMove(void* window, std::optional<std::pair<int, int>> pressedAt) {
  auto w = x11Of(window);
  // Without a window manager that moves windows for us, GDK would emulate the move with a
  // pointer grab of its own, fighting the page's manual drag: leave the move to the page.
  if (!w || !windowManagerSupports(w->display, "_NET_WM_MOVERESIZE")) return false;
  GtkWidget* widget = GTK_WIDGET(window);
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(widget));
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!surface || !pointer || !GDK_IS_TOPLEVEL(surface)) return false;
  double x = 0, y = 0;
  GdkModifierType mask{};
  gdk_surface_get_device_position(surface, pointer, &x, &y, &mask);
  if (!(mask & GDK_BUTTON1_MASK)) return false;  // the button is already up: nothing to drag
  if (pressedAt) {
    x = pressedAt->first;
    y = pressedAt->second;
  }
  // The window manager runs the move from here on; the loop keeps serving the page meanwhile.
  gdk_toplevel_begin_move(GDK_TOPLEVEL(surface), pointer, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
  return true;
}

}  // namespace tavrin::platform
