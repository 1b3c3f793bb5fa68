/*
 * Writes the logger's console lines to the stream set by setTraceStream, or to standard output
 * while none is set, and quotes paths for the trace.
 */
#include "log/trace.h"

#include "log/console_stream.h"

#include <atomic>
#include <mutex>
#include "platform/utf8_path.h"

namespace tavrin {
namespace {
std::atomic<std::FILE*> g_stream{nullptr};
std::mutex g_lock;
}  // namespace

void setTraceStream(std::FILE* stream) { g_stream.store(stream); }

void writeConsoleLine(std::string_view line) {
  std::FILE* out = g_stream.load();
  if (!out) out = stdout;
  // The lock spans the text, its newline and the flush, so lines from concurrent threads never
  // interleave.
  std::lock_guard lock(g_lock);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

std::string quoted(const std::filesystem::path& path) {
  std::string out = "\"";
  for (char c : platform::utf8Of(path)) {
    // Each quote or backslash gets one backslash before it, so a path a"b shows as "a\"b".
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace tavrin
