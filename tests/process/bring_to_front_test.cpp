#include <gtest/gtest.h>

#include <memory>

#include "process/process_manager.h"
#include "process/process_test_helpers.h"

// Xlib's macros (None, Bool, Status) collide with names in the headers above, so it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tavrin::testing {
namespace {
namespace fs = std::filesystem;

// The test's own view of the display, to check what the window manager made of a request.
class Observer {
 public:
  explicit Observer(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
  ~Observer() {
    if (display_) XCloseDisplay(display_);
  }
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;
  bool ok() const { return display_ != nullptr; }

  Window activeWindow() { return rootWindowProperty("_NET_ACTIVE_WINDOW", XA_WINDOW); }
  Window inputFocus() {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    return focus;
  }
  long wmState(Window window) {
    Atom state = XInternAtom(display_, "WM_STATE", False);
    return longProperty(window, state, state, -1);
  }
  void iconify(Window window) {
    XIconifyWindow(display_, window, DefaultScreen(display_));
    XSync(display_, False);
  }

 private:
  Window rootWindowProperty(const char* name, Atom type) {
    return static_cast<Window>(longProperty(DefaultRootWindow(display_), XInternAtom(display_, name, False), type, 0));
  }
  long longProperty(Window window, Atom property, Atom type, long fallback) {
    Atom actualType;
    int format;
    unsigned long count, remaining;
    unsigned char* data = nullptr;
    long value = fallback;
    if (XGetWindowProperty(display_, window, property, 0, 1, False, type, &actualType, &format, &count, &remaining,
                           &data) == Success &&
        data && count == 1 && format == 32)
      value = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return value;
  }

  Display* display_;
};

// One copy of the stand-in application with or without a window, and what it reported.
struct RunningApp {
  TempDir dir;
  fs::path path;
  std::unique_ptr<ChildProcess> process;
  Window window = 0;

  RunningApp(const std::string& display, const std::string& stem, const std::string& windowMode) {
    path = copyTestApp(dir.path(), uniqueName(stem));
    std::map<std::string, std::string> env{{"DISPLAY", display}, {"TEST_APP_REPORT", (dir / "report.json").string()}};
    if (!windowMode.empty()) env["TEST_APP_WINDOW"] = windowMode;
    process = std::make_unique<ChildProcess>(std::vector<std::string>{path.string()}, env);
    if (auto report = waitForReport(dir / "report.json")) window = (*report)["window"].get<Window>();
  }
};

TEST(BringToFront, FocusesTheVisibleWindowAndRestoresItWhenMinimised) {
  for (bool withWindowManager : {true, false}) {
    SCOPED_TRACE(withWindowManager ? "with a window manager" : "bare X server");
    XServer x(withWindowManager);
    ASSERT_TRUE(x.ok());
    ScopedEnv display("DISPLAY", x.display());
    Observer observer(x.display());
    ASSERT_TRUE(observer.ok());

    RunningApp target(x.display(), "Front-App", "1");
    RunningApp other(x.display(), "Other-App", "1");
    ASSERT_NE(target.window, 0u);
    ASSERT_NE(other.window, 0u);
    ProcessManager manager;

    if (withWindowManager) {
      // The later window takes the focus when it appears; the request must hand it back.
      ASSERT_TRUE(eventually([&] { return observer.activeWindow() == other.window; }));
      EXPECT_TRUE(manager.bringToFront(target.path));
      EXPECT_TRUE(eventually([&] { return observer.activeWindow() == target.window; }));

      observer.iconify(target.window);
      ASSERT_TRUE(eventually([&] { return observer.wmState(target.window) == IconicState; }));
      EXPECT_TRUE(manager.bringToFront(target.path));
      EXPECT_TRUE(eventually([&] { return observer.wmState(target.window) == NormalState; }));
      EXPECT_TRUE(eventually([&] { return observer.activeWindow() == target.window; }));
    } else {
      EXPECT_TRUE(manager.bringToFront(target.path));
      EXPECT_TRUE(eventually([&] { return observer.inputFocus() == target.window; }));
    }
  }
}

TEST(BringToFront, AnswersFalseWithoutAVisibleWindowOrDisplay) {
  for (bool withWindowManager : {true, false}) {
    SCOPED_TRACE(withWindowManager ? "with a window manager" : "bare X server");
    XServer x(withWindowManager);
    ASSERT_TRUE(x.ok());
    ScopedEnv display("DISPLAY", x.display());
    ProcessManager manager;

    RunningApp windowless(x.display(), "No-Window-App", "");
    RunningApp hidden(x.display(), "Hidden-App", "hidden");
    RunningApp shown(x.display(), "Shown-App", "1");
    ASSERT_NE(hidden.window, 0u);
    ASSERT_NE(shown.window, 0u);
    // A window counts once the manager has taken it on.
    ASSERT_TRUE(eventually([&] { return manager.bringToFront(shown.path); }));

    EXPECT_TRUE(manager.isRunning(windowless.path));
    EXPECT_FALSE(manager.bringToFront(windowless.path));
    EXPECT_TRUE(manager.isRunning(hidden.path));
    EXPECT_FALSE(manager.bringToFront(hidden.path));
    EXPECT_FALSE(manager.bringToFront(fs::path("/nowhere") / uniqueName("Not-Running")));
    ScopedEnv noDisplay("DISPLAY", std::nullopt);
    EXPECT_FALSE(manager.bringToFront(shown.path));
  }
}

}  // namespace
}  // namespace tavrin::testing
