#pragma once

#include <cstdint>
#include <functional>

namespace tavrin {

// Where an update (or a check of the installed files) stands, as the pipeline sees it. How a
// stage reads on the page, in words and percent, is the page interface's business.
enum class UpdateStage {
  Checking,       // asking the service, settling the working folder
  Downloading,    // bytes of the build arriving: done of total, at rate
  Verifying,      // the download held against the offer's digests
  Unpacking,      // the archive becoming the new tree
  Applying,       // the new tree swapped in
  Installing,     // a build that is a single file put in place
  Finishing,      // recording the installation
  Complete,
  CheckingFiles,  // the installed files hashed against their manifest: done of total bytes
};

struct UpdateProgress {
  UpdateStage stage = UpdateStage::Checking;
  int64_t done = 0;   // bytes, for the stages that move them
  int64_t total = 0;  // 0 when unknown or not counted
  int64_t rate = 0;   // bytes per second, smoothed; 0 when not measured
};

using UpdateProgressHandler = std::function<void(const UpdateProgress&)>;

}  // namespace tavrin
