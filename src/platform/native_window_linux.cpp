// The launcher's window on Linux: a GtkWindow; placement goes through X11 because GTK 4 has no
// API to place a toplevel. Under Wayland, placement answers nothing.
#include "platform/native_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <thread>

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

std::optional<WindowRect> windowRect(void* window) {
  auto w = x11Of(window);
  if (!w) return std::nullopt;
  XSync(w->display, False);
  return readRect(*w);
}

bool moveWindow(void* window, int x, int y) {
  auto w = x11Of(window);
  if (!w) return false;
  long extents[4];
  frameExtents(w->display, w->xid, extents);
  XMoveWindow(w->display, w->xid, x, y);
  XSync(w->display, False);
  // A window manager applies the move asynchronously; give it a moment so that a rectangle
  // read right after the move already sees the new place.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < deadline) {
    auto rect = readRect(*w);
    if (rect && rect->left == x && rect->top == y) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void beginSystemMove(void* window) {
  auto w = x11Of(window);
  if (!w || !windowManagerSupports(w->display, "_NET_WM_MOVERESIZE")) return;
  Display* display = w->display;
  ::Window root = DefaultRootWindow(display);
  ::Window rootReturn, childReturn;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(display, root, &rootReturn, &childReturn, &rootX, &rootY, &winX, &winY, &mask) ||
      !(mask & Button1Mask))
    return;  // the button is already up: nothing to drag

  // Give up our implicit pointer grab so the window manager can take the pointer.
  XUngrabPointer(display, CurrentTime);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = w->xid;
  event.xclient.message_type = XInternAtom(display, "_NET_WM_MOVERESIZE", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = rootX;
  event.xclient.data.l[1] = rootY;
  event.xclient.data.l[2] = 8;  // _NET_WM_MOVERESIZE_MOVE
  event.xclient.data.l[3] = Button1;
  event.xclient.data.l[4] = 1;  // request from a normal application
  XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(display);

  // The move runs in the window manager; answer when the button comes up, as a system move
  // loop would. Bounded so that a lost release cannot hang the launcher.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!XQueryPointer(display, root, &rootReturn, &childReturn, &rootX, &rootY, &winX, &winY, &mask)) break;
    if (!(mask & Button1Mask)) break;
  }
}

}  // namespace tavrin::platform
