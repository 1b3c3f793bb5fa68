// ZIP extraction into a scratch folder. Whatever the archive holds, nothing may appear outside
// the destination, and an extraction that reports success stayed within the entry and size
// limits. The limits are small here so that every input runs quickly.
#include <dlfcn.h>
#include <lzma.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include "config/config_manager.h"
#include "fuzz_support.h"
#include "update/update_manager.h"

namespace {

namespace fs = std::filesystem;

constexpr tavrin::ExtractionLimits kLimits{64, 256 * 1024};

struct Layout {
  fs::path root;     // holds only the archive and the box
  fs::path archive;
  fs::path box;      // holds only the destination
  fs::path destination;
};

const Layout& layout() {
  static const Layout l = [] {
    Layout made;
    made.root = tavrin::fuzz::scratch() / "zip";
    made.archive = made.root / "in.zip";
    made.box = made.root / "box";
    made.destination = made.box / "out";
    fs::create_directories(made.box);
    return made;
  }();
  return l;
}

// Entries the archive left behind, and the bytes of its regular files.
void measure(const fs::path& folder, uint64_t& entries, uint64_t& bytes) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    ++entries;
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) bytes += it->file_size(ec);
  }
}

std::size_t childCount(const fs::path& folder) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    (void)entry;
    ++count;
  }
  return count;
}

}  // namespace

// libarchive hands liblzma no memory limit, so an LZMA or XZ entry that declares a dictionary
// of gigabytes gets it reserved in one allocation, which the address sanitizer then takes
// seconds to poison and release: one such input would outlast the per-input time limit on a
// busy machine. These stand-ins, found by libarchive before liblzma's own, pass a limit far
// above anything an input of a few kilobytes can use, so those entries fail at their header
// instead; every other path through the decoder is fuzzed as before.
constexpr uint64_t kDecoderMemoryLimit = 64ull << 20;

template <typename Fn>
Fn nextDefinition(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

extern "C" lzma_ret lzma_alone_decoder(lzma_stream* strm, uint64_t memlimit) noexcept {
  using Fn = lzma_ret (*)(lzma_stream*, uint64_t);
  static const Fn real = nextDefinition<Fn>("lzma_alone_decoder");
  return real(strm, std::min(memlimit, kDecoderMemoryLimit));
}

extern "C" lzma_ret lzma_stream_decoder(lzma_stream* strm, uint64_t memlimit, uint32_t flags) noexcept {
  using Fn = lzma_ret (*)(lzma_stream*, uint64_t, uint32_t);
  static const Fn real = nextDefinition<Fn>("lzma_stream_decoder");
  return real(strm, std::min(memlimit, kDecoderMemoryLimit), flags);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)layout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tavrin::ConfigManager config(layout().root / "config", layout().root / "config");
  static tavrin::UpdateManager manager(nullptr, config);
  manager.setExtractionLimits(kLimits);
  const Layout& l = layout();

  std::error_code ec;
  fs::remove_all(l.destination, ec);
  fs::create_directories(l.destination);
  tavrin::fuzz::writeBytes(l.archive, std::string(reinterpret_cast<const char*>(data), size));

  const bool extracted = manager.extractZip(l.archive, l.destination);

  FUZZ_CHECK(childCount(l.box) == 1);
  FUZZ_CHECK(childCount(l.root) == 3);  // in.zip, box, config
  uint64_t entries = 0;
  uint64_t bytes = 0;
  measure(l.destination, entries, bytes);
  if (extracted) FUZZ_CHECK(entries > 0);
  // Even a refused archive stops writing at the limit.
  FUZZ_CHECK(bytes <= kLimits.max_total_bytes);
  return 0;
}
