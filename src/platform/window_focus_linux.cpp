#include "platform/window_focus.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <optional>
#include <vector>

namespace tavrin::platform {
namespace {

// Windows can vanish between listing and asking about them; such errors are expected here and
// must not reach the default handler, which would end the process.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

class DisplayConnection {
 public:
  DisplayConnection() : display_(XOpenDisplay(nullptr)) {
    if (display_) previous_handler_ = XSetErrorHandler(ignoreXError);
  }
  ~DisplayConnection() {
    if (!display_) return;
    XSync(display_, False);
    XSetErrorHandler(previous_handler_);
    XCloseDisplay(display_);
  }
  DisplayConnection(const DisplayConnection&) = delete;
  DisplayConnection& operator=(const DisplayConnection&) = delete;
  Display* get() const { return display_; }

 private:
  Display* display_;
  XErrorHandler previous_handler_ = nullptr;
};

// A property of 32-bit items (CARDINAL, WINDOW, ATOM), as the longs Xlib hands them out in.
std::vector<unsigned long> longProperty(Display* display, Window window, Atom property, Atom type) {
  std::vector<unsigned long> values;
  long offset = 0;
  for (;;) {
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, offset, 4096, False, type, &actualType, &actualFormat, &count,
                           &remaining, &data) != Success)
      return values;
    if (actualType == type && actualFormat == 32 && data) {
      auto* items = reinterpret_cast<unsigned long*>(data);
      values.insert(values.end(), items, items + count);
    }
    if (data) XFree(data);
    if (remaining == 0 || actualFormat != 32 || count == 0) return values;
    offset += static_cast<long>(count);
  }
}

std::optional<unsigned long> ownerPid(Display* display, Window window, Atom pidAtom) {
  auto values = longProperty(display, window, pidAtom, XA_CARDINAL);
  if (values.empty()) return std::nullopt;
  return values.front();
}

// The windows the window manager manages; without one, every window that names its process.
std::vector<Window> topLevelWindows(Display* display, Window root, Atom pidAtom) {
  auto clients = longProperty(display, root, XInternAtom(display, "_NET_CLIENT_LIST", False), XA_WINDOW);
  if (!clients.empty()) return std::vector<Window>(clients.begin(), clients.end());

  std::vector<Window> found;
  std::vector<std::pair<Window, int>> pending{{root, 0}};
  while (!pending.empty()) {
    auto [window, depth] = pending.back();
    pending.pop_back();
    Window rootReturn = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &rootReturn, &parent, &children, &count)) continue;
    for (unsigned int i = 0; i < count; ++i) {
      if (ownerPid(display, children[i], pidAtom))
        found.push_back(children[i]);
      else if (depth < 2)  // a reparenting manager without EWMH puts clients inside frames
        pending.emplace_back(children[i], depth + 1);
    }
    if (children) XFree(children);
  }
  return found;
}

bool isIconic(Display* display, Window window) {
  Atom wmState = XInternAtom(display, "WM_STATE", False);
  auto state = longProperty(display, window, wmState, wmState);
  return !state.empty() && state.front() == IconicState;
}

// Shown or minimised; a withdrawn (never mapped, or hidden) window does not count.
bool isVisible(Display* display, Window window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return false;
  return attributes.map_state != IsUnmapped || isIconic(display, window);
}

bool supportsActiveWindow(Display* display, Window root) {
  Atom activeWindow = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  for (unsigned long atom : longProperty(display, root, XInternAtom(display, "_NET_SUPPORTED", False), XA_ATOM))
    if (atom == activeWindow) return true;
  return false;
}

void requestActivation(Display* display, Window root, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // source: a pager, which the manager obeys without focus-stealing checks
  event.xclient.data.l[1] = CurrentTime;
  event.xclient.data.l[2] = 0;
  XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

}  // namespace

bool bringProcessWindowToFront(uint32_t pid) {
  if (pid == 0) return false;
  DisplayConnection connection;
  Display* display = connection.get();
  if (!display) return false;
  Window root = DefaultRootWindow(display);
  Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);

  std::optional<Window> target;
  for (Window window : topLevelWindows(display, root, pidAtom)) {
    if (ownerPid(display, window, pidAtom) == pid && isVisible(display, window)) {
      target = window;
      break;
    }
  }
  if (!target) return false;

  // Mapping an iconic client asks its manager to restore it (and maps it when there is none).
  if (isIconic(display, *target)) XMapWindow(display, *target);
  if (supportsActiveWindow(display, root)) {
    requestActivation(display, root, *target);
  } else {
    XMapRaised(display, *target);
    XSetInputFocus(display, *target, RevertToParent, CurrentTime);
  }
  XFlush(display);
  return true;
}

}  // namespace tavrin::platform
