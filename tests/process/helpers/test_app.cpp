// A stand-in for the managed application. It writes what it was started with (argument vector,
// working directory, environment in order, session, standard streams, open descriptors) as JSON
// to the file named by TEST_APP_REPORT, optionally shows an X window, and sleeps until killed.
//   TEST_APP_WINDOW=1       map a window that names this process in _NET_WM_PID
//   TEST_APP_WINDOW=hidden  create such a window but never map it
//   TEST_APP_EXIT=1         exit right after the report
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

extern char** environ;

namespace {

std::string linkTarget(const std::string& path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(path, ec);
  return ec ? std::string() : target.string();
}

nlohmann::json openDescriptors() {
  nlohmann::json fds = nlohmann::json::array();
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return fds;
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  closedir(dir);
  return fds;
}

unsigned long openWindow(bool mapped) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 0;
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 10, 10, 200, 100, 0, 0, 0xffffff);
  unsigned long pid = static_cast<unsigned long>(getpid());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XStoreName(display, window, "tavrin-test-app");
  if (mapped) XMapWindow(display, window);
  XSync(display, False);
  return window;  // the connection stays open for the life of the process
}

}  // namespace

int main(int argc, char** argv) {
  const char* windowMode = std::getenv("TEST_APP_WINDOW");
  unsigned long window = 0;
  if (windowMode && *windowMode) window = openWindow(std::strcmp(windowMode, "hidden") != 0);

  if (const char* reportPath = std::getenv("TEST_APP_REPORT"); reportPath && *reportPath) {
    nlohmann::json report;
    report["argv"] = nlohmann::json::array();
    for (int i = 0; i < argc; ++i) report["argv"].push_back(argv[i]);
    report["cwd"] = std::filesystem::current_path().string();
    report["env"] = nlohmann::json::array();
    for (char** e = environ; *e; ++e) report["env"].push_back(*e);
    report["pid"] = getpid();
    report["session_leader"] = getsid(0) == getpid();
    report["stdio"] = {linkTarget("/proc/self/fd/0"), linkTarget("/proc/self/fd/1"), linkTarget("/proc/self/fd/2")};
    report["fds"] = openDescriptors();
    report["window"] = window;
    // Written aside and renamed, so a reader never sees half a report.
    const std::string temporary = std::string(reportPath) + ".part";
    {
      std::ofstream out(temporary, std::ios::trunc);
      out << report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    std::rename(temporary.c_str(), reportPath);
  }

  if (const char* exitNow = std::getenv("TEST_APP_EXIT"); exitNow && *exitNow) return 0;
  for (;;) pause();
}
