/*
 * Turns the update pipeline's stage reports into the percent, status line, rate and phase of the
 * page's progress bar. Only downloading and file checking scale with work done; the other stages
 * show fixed percents. withinBand rescales a result into part of a longer run.
 */
#include "api/page_progress.h"

#include <algorithm>

namespace tavrin {
namespace {

// `from` plus the share done of `span` percent.
int32_t partOf(const UpdateProgress& progress, int32_t from, int32_t span) {
  // An unknown total (zero or less) holds the bar at `from` and avoids dividing by zero.
  if (progress.total <= 0) return from;
  const double share = std::clamp(static_cast<double>(progress.done) / static_cast<double>(progress.total), 0.0, 1.0);
  return from + static_cast<int32_t>(span * share);
}

}  // namespace

PageProgress pageProgressOf(const UpdateProgress& progress) {
  switch (progress.stage) {
    case UpdateStage::Checking: return {10, "Checking for updates...", 0, "checking"};
    // The download fills 12 to 65 percent of the bar: it is most of an update's time.
    case UpdateStage::Downloading:
      // Example: 30 of 60 MB gives 12 + 53 * 0.5 = 38; a finished download reaches 65, where
      // Verifying starts.
      return {partOf(progress, 12, 53), "Downloading update files...", progress.rate, "downloading"};
    case UpdateStage::Verifying: return {65, "Verifying integrity...", 0, "verifying"};
    case UpdateStage::Unpacking: return {70, "Extracting files...", 0, "installing"};
    case UpdateStage::Applying: return {90, "Applying update...", 0, "installing"};
    case UpdateStage::Installing: return {90, "Installing...", 0, "installing"};
    case UpdateStage::Finishing: return {95, "Finalizing...", 0, "installing"};
    case UpdateStage::Complete: return {100, "Update complete!", 0, "installing"};
    case UpdateStage::CheckingFiles:
      return {progress.total > 0 ? partOf(progress, 0, 100) : 100, "Verifying files...", progress.rate, "verifying"};
  }
  return {};
}

PageProgress withinBand(PageProgress progress, int32_t from, int32_t to) {
  // Multiplying before the integer division keeps precision: 50 percent in band 20..80 gives 20 +
  // 60 * 50 / 100 = 50.
  progress.percent = from + (to - from) * progress.percent / 100;
  return progress;
}

}  // namespace tavrin
