/*
 * Creates one private scratch folder per run on the first call to scratch(), redirecting the data
 * folder, home and service address and silencing the trace; writeBytes replaces a file's contents
 * and aborts when writing fails.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <fstream>
#include <system_error>

#include "log/trace.h"

namespace tavrin::fuzz {
namespace {

struct Scratch {
  std::filesystem::path path;

  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-fuzz-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so pattern then names the folder it created.
    if (!::mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    path = pattern;
    const std::string data = (path / "data").string();
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("HOME", path.c_str(), 1);
    // Nothing listens on the discard port: should any call reach the network, it stays local.
    ::setenv("TR_API_BASE_URL", "http://127.0.0.1:9", 1);
    setTraceStream(std::fopen("/dev/null", "w"));
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

const std::filesystem::path& scratch() {
  // Made once, on the first call; its destructor removes the folder at exit.
  static Scratch instance;
  return instance.path;
}

void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing first flushes the stream, so a failed flush also shows in good().
  out.close();
  FUZZ_CHECK(out.good());
}

}  // namespace tavrin::fuzz
