// LauncherAPI's window operations on the launcher's own window, and the page's ready signal.
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <stdexcept>

#include "api/launcher_api.h"
#include "api/page_script.h"
#include "log/logger.h"
#include "platform/native_window.h"

namespace tavrin {
namespace {

using Json = nlohmann::json;

// One coordinate. A number outside the int32 range is refused rather than converted: for a
// float the conversion would be undefined behaviour, for an integer a silent wrap.
int32_t coordinate(const Json& value) {
  if (value.is_number()) {
    const double v = value.get<double>();
    if (!(v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()))
      throw std::out_of_range("window position out of range");
  }
  return value.get<int32_t>();
}

int32_t member(const Json& params, const char* key) {
  auto it = params.find(key);
  return it == params.end() ? 0 : coordinate(*it);
}

// x and y of move_window in each form the page may send; a wrong-typed member throws.
std::pair<int32_t, int32_t> targetPosition(const Json& params) {
  if (params.is_object()) return {member(params, "x"), member(params, "y")};
  if (params.is_array()) {
    if (params.size() >= 2) return {coordinate(params[0]), coordinate(params[1])};
    return {0, 0};
  }
  if (params.is_number_integer()) return {coordinate(params), 0};
  return {0, 0};
}

}  // namespace

void* LauncherAPI::nativeWindow() { return webview_ ? webview_->nativeWindow() : nullptr; }

Json LauncherAPI::minimizeWindow(const Json&) {
  void* window = nativeWindow();
  if (!window) return {{"success", false}};
  platform::minimizeWindow(window);
  return {{"success", true}};
}

Json LauncherAPI::closeWindow(const Json&) {
  // A host without a window (the headless companion) has no loop to end.
  if (!nativeWindow()) return {{"success", false}};
  webview_->terminate();
  return {{"success", true}};
}

Json LauncherAPI::beginDrag(const Json& params) {
  // Where the button went down, in window coordinates, when the page says: a move that starts
  // a little late (a busy machine) then still follows the pointer from the press.
  std::optional<std::pair<int32_t, int32_t>> pressedAt;
  if (params.is_object() && params.contains("x") && params.contains("y"))
    pressedAt = std::make_pair(coordinate(params.at("x")), coordinate(params.at("y")));
  void* window = nativeWindow();
  if (!window) return {{"success", false}};
  // `system_move` tells the page that the system drags the window and its own drag must stay
  // idle; false means the page moves the window itself.
  return {{"success", true}, {"system_move", platform::beginSystemMove(window, pressedAt)}};
}

Json LauncherAPI::getWindowRect(const Json&) {
  void* window = nativeWindow();
  if (!window) return {{"success", false}};
  auto rect = platform::windowRect(window);
  if (!rect) return {{"success", false}};
  return {{"success", true},         {"left", rect->left},
          {"top", rect->top},        {"right", rect->right},
          {"bottom", rect->bottom},  {"width", rect->right - rect->left},
          {"height", rect->bottom - rect->top}};
}

Json LauncherAPI::moveWindow(const Json& params) {
  auto [x, y] = targetPosition(params);  // read first: a bad member rejects the call, nothing moves
  void* window = nativeWindow();
  if (!window) return {{"success", false}};
  return {{"success", platform::moveWindow(window, x, y)}};
}

Json LauncherAPI::endDrag(const Json&) { return {{"success", true}}; }

Json LauncherAPI::uiReady(const Json&) {
  ui_ready_ = true;
  watchApplication();
  // A window started to prove a newly swapped-in launcher has done so once its page is ready.
  if (self_update_) self_update_->reportReady();
  if (restart_ && self_update_) startQuietLauncherChecks();
  // The page's Debug Log shows this run's native lines: those written before the page was
  // ready, then each as it is written (queued, since any thread may log).
  std::size_t flushed = 0;
  if (log_sender_) {
    for (const std::string& line : Logger::instance().recentLines()) {
      log_sender_(line);
      ++flushed;
    }
    Logger::instance().setPageSink(
        [this](const std::string& line) { (void)tryQueueScript(pageCallScript("addDebugLog", {line})); });
  }
  return {{"success", true}, {"buffer_flushed", flushed}};
}

}  // namespace tavrin
