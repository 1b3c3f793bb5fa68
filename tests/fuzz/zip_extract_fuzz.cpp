// ZIP extraction into a scratch folder. Whatever the archive holds, nothing may appear outside
// the destination, and an extraction that reports success stayed within the entry and size
// limits. The limits are small here so that every input runs quickly.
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
