#include "platform/process_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <vector>

namespace tavrin::platform {
namespace {

// Set in the flags of /proc/<pid>/stat for threads that belong to the kernel.
constexpr unsigned long kKernelThreadFlag = 0x00200000;

class ProcDirectory {
 public:
  ProcDirectory() : dir_(::opendir("/proc")) {}
  ~ProcDirectory() {
    if (dir_) ::closedir(dir_);
  }
  ProcDirectory(const ProcDirectory&) = delete;
  ProcDirectory& operator=(const ProcDirectory&) = delete;

  bool ok() const { return dir_ != nullptr; }
  int fd() const { return ::dirfd(dir_); }

  // The ids of the process folders; readdir gives no order guarantee, so they are sorted.
  std::vector<uint32_t> processIds() {
    std::vector<uint32_t> ids;
    while (const dirent* entry = ::readdir(dir_)) {
      const char* name = entry->d_name;
      const char* end = name + std::char_traits<char>::length(name);
      uint32_t pid = 0;
      auto [ptr, ec] = std::from_chars(name, end, pid);
      if (ec == std::errc() && ptr == end && pid != 0) ids.push_back(pid);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

 private:
  DIR* dir_;
};

// Reads at most buffer.size() bytes of a small /proc file; -1 when it cannot be read.
template <std::size_t N>
ssize_t readProcFile(int procFd, const std::string& relative, std::array<char, N>& buffer) {
  int fd = ::openat(procFd, relative.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t total = 0;
  while (total < static_cast<ssize_t>(N)) {
    ssize_t n = ::read(fd, buffer.data() + total, N - static_cast<std::size_t>(total));
    if (n <= 0) break;
    total += n;
  }
  ::close(fd);
  return total;
}

std::string_view fileNamePart(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The executable's file name; argv[0]'s file name when the link cannot be read (a process of
// another user). Empty for kernel threads and zombies, which have neither.
std::string imageName(int procFd, const std::string& pidText) {
  std::array<char, 4096> buffer{};
  ssize_t n = ::readlinkat(procFd, (pidText + "/exe").c_str(), buffer.data(), buffer.size());
  if (n > 0) {
    std::string_view target(buffer.data(), static_cast<std::size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (target.size() > deleted.size() && target.substr(target.size() - deleted.size()) == deleted)
      target.remove_suffix(deleted.size());
    return std::string(fileNamePart(target));
  }
  n = readProcFile(procFd, pidText + "/cmdline", buffer);
  if (n <= 0) return {};
  std::string_view argv0(buffer.data(), static_cast<std::size_t>(n));
  argv0 = argv0.substr(0, argv0.find('\0'));
  return std::string(fileNamePart(argv0));
}

// False for zombies, dead entries and kernel threads, and for processes that are gone.
bool isLiveUserProcess(int procFd, const std::string& pidText) {
  std::array<char, 1024> buffer{};
  ssize_t n = readProcFile(procFd, pidText + "/stat", buffer);
  if (n <= 0) return false;
  std::string_view stat(buffer.data(), static_cast<std::size_t>(n));
  // The command name in parentheses may itself hold ") ", so the fields start after the last one.
  auto close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return false;
  std::string_view fields = stat.substr(close + 2);
  const char state = fields[0];
  if (state == 'Z' || state == 'X' || state == 'x') return false;
  // Fields after the state: ppid, pgrp, session, tty_nr, tpgid, flags.
  std::size_t pos = 0;
  for (int skip = 0; skip < 6 && pos != std::string_view::npos; ++skip) {
    pos = fields.find(' ', pos);
    if (pos != std::string_view::npos) ++pos;
  }
  if (pos == std::string_view::npos) return false;
  unsigned long flags = 0;
  auto end = fields.find(' ', pos);
  std::string_view flagText = fields.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
  std::from_chars(flagText.data(), flagText.data() + flagText.size(), flags);
  return (flags & kKernelThreadFlag) == 0;
}

}  // namespace

uint32_t firstProcessWithImage(const std::function<bool(std::string_view imageName)>& matches) {
  ProcDirectory proc;
  if (!proc.ok()) return 0;
  for (uint32_t pid : proc.processIds()) {
    const std::string pidText = std::to_string(pid);
    const std::string name = imageName(proc.fd(), pidText);
    // The state is read only for candidates: it is the costlier half and most names differ.
    if (!name.empty() && matches(name) && isLiveUserProcess(proc.fd(), pidText)) return pid;
  }
  return 0;
}

}  // namespace tavrin::platform
