#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file_stamp.h"
#include "update/build_manifest.h"
#include "update/installed_manifest.h"

namespace tavrin {

// Proves written files against the content digests their manifest gives, on a thread of its
// own, by reading them back. An unpacking hands it a file only while it keeps up (`hasRoom`) and
// hashes the others itself as it writes them: once the download is done, the unpacking alone
// would leave a core idle, which then takes a share of the hashing.
class ContentVerifier {
 public:
  // Files held at once, the one being read included: one waits while another is read, so the
  // thread never idles between two.
  static constexpr std::size_t kDepth = 2;

  ContentVerifier() = default;
  // Stops, leaving what it holds unproven.
  ~ContentVerifier();
  ContentVerifier(const ContentVerifier&) = delete;
  ContentVerifier& operator=(const ContentVerifier&) = delete;

  [[nodiscard]] bool hasRoom();
  // `file` is written whole and must hold `entry`'s content; `entry` outlives the verifier.
  void add(std::filesystem::path file, const ManifestEntry& entry);
  // Waits for every file handed over. The entry of the first that does not hold what its
  // manifest says, or null when all do; then `stamps` (when given) receives theirs.
  [[nodiscard]] const ManifestEntry* finish(VerifiedStamps* stamps);

 private:
  struct Job {
    std::filesystem::path file;
    const ManifestEntry* entry;
  };

  void run();

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<Job> pending_;
  bool busy_ = false;
  bool stopping_ = false;
  const ManifestEntry* wrong_ = nullptr;
  std::vector<std::pair<std::string, platform::FileStamp>> proven_;
  std::thread thread_;
};

}  // namespace tavrin
