#pragma once

#include <cstdint>
#include <string>

#include "update/update_progress.h"

namespace tavrin {

// A progress report as the page's updateProgress takes it: the bar's percent, the status line,
// the rate to show, and the loader's phase ("checking", "downloading", "verifying",
// "installing"), which the page takes as it is.
struct PageProgress {
  int32_t percent = 0;
  std::string status;
  int64_t bytes_per_second = 0;
  const char* phase = "checking";
};

// The one mapping from the pipeline's stages to the page's bar and words.
PageProgress pageProgressOf(const UpdateProgress& progress);

// `progress` squeezed into `from`..`to` percent of a longer run (a repair hashes, then installs).
PageProgress withinBand(PageProgress progress, int32_t from, int32_t to);

}  // namespace tavrin
