// tavrin-bench-download URL DESTINATION: one HttpClient::downloadFile, timed. Prints the
// elapsed wall time, the bytes, the SHA-256 and the process's peak resident memory.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "net/http_client.h"

namespace {

// Reads the peak resident memory in KiB from the VmHWM line of /proc/self/status; if no such line
// is read, it falls back to getrusage, whose ru_maxrss is also in KiB on Linux.
long peakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // "VmHWM:" is six characters, so substr(6) leaves the padded number and " kB"; stol skips the
    // leading blanks and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s URL DESTINATION\n", argv[0]);
    return 2;
  }
  tavrin::HttpClient client;
  // Taken before the download so the printed line can set the peak reached during the download
  // against the one before it.
  const long rssBefore = peakRssKiB();
  const auto start = std::chrono::steady_clock::now();
  const tavrin::DownloadResult result = client.downloadFile(argv[1], argv[2], nullptr);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result.success) {
    std::fprintf(stderr, "download failed: %s\n", result.error.c_str());
    return 1;
  }
  std::printf("seconds=%.3f bytes=%lld sha256=%s peak_rss_kib=%ld peak_rss_before_kib=%ld\n", seconds,
              static_cast<long long>(result.bytes), result.sha256.c_str(), peakRssKiB(), rssBefore);
  return 0;
}
