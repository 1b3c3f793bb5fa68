#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/launcher_api.h"

namespace tavrin {
namespace {
using Json = nlohmann::json;

TEST(Dispatcher, NamesAndParameterTexts) {
  LauncherAPI api;
  EXPECT_EQ(api.handleCall("get_config", "{}"), R"({"error":"Unknown method: get_config"})");
  EXPECT_EQ(api.handleCall("", ""), R"({"error":"Unknown method: "})");
  EXPECT_EQ(api.handleCall("Move_Window", "{}"), R"({"error":"Unknown method: Move_Window"})");
  EXPECT_EQ(api.handleCall("end_drag", ""), R"({"success":true})");
  // Without a window every window operation answers false, whatever the parameters.
  for (const char* name : {"minimize_window", "close_window", "begin_drag", "get_window_rect", "move_window"})
    EXPECT_EQ(api.handleCall(name, "[1,2]"), R"({"success":false})") << name;
}

TEST(Dispatcher, ThrowingOperationReleasesTheLock) {
  LauncherAPI api;
  EXPECT_THROW((void)api.handleCall("move_window", R"({"x":"10"})"), Json::type_error);
  EXPECT_THROW((void)api.handleCall("move_window", "[null, 1]"), Json::type_error);
  EXPECT_THROW((void)api.handleCall("end_drag", "{not json"), Json::parse_error);
  // A second lock of a still-held mutex on this thread would hang here.
  EXPECT_EQ(api.handleCall("end_drag", "null"), R"({"success":true})");
}

TEST(Dispatcher, UiReadyFlushesOnce) {
  LauncherAPI api;
  EXPECT_EQ(Json::parse(api.handleCall("ui_ready", "")), (Json{{"success", true}, {"buffer_flushed", 0}}));
  EXPECT_EQ(Json::parse(api.handleCall("ui_ready", "")), (Json{{"success", true}, {"buffer_flushed", 0}}));
}

}  // namespace
}  // namespace tavrin
