/*
 * Pins the exact texts of AppError, one table row per kind plus one for escaping, and checks that
 * the carried text survives construction unchanged.
 */
#include "error/app_error.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavrin::error {
namespace {

// One error with its expected display and debug texts; the JSON and fmt results are compared with
// `display`, so they need no column.
struct Case {
  AppError error;
  const char* display;
  const char* debug;
};

TEST(AppError, DisplayDebugAndJsonForms) {
  // The empty plugin text shows that prefix and quotes remain without content. The "hi" row has
  // quotes and a newline: display must pass them through raw, debug must escape them.
  const Case cases[] = {
      {AppError::device("no such device"), "audio device error: no such device", R"(Device("no such device"))"},
      {AppError::host("pw_init failed"), "audio host error: pw_init failed", R"(Host("pw_init failed"))"},
      {AppError::stream("audio thread is gone"), "audio stream error: audio thread is gone",
       R"(Stream("audio thread is gone"))"},
      {AppError::plugin(""), "plugin error: ", R"(Plugin(""))"},
      {AppError::validation("choose-file (node rec1): file already exists"),
       "invalid graph: choose-file (node rec1): file already exists",
       R"(Validation("choose-file (node rec1): file already exists"))"},
      {AppError::validation("say \"hi\"\n"), "invalid graph: say \"hi\"\n", R"(Validation("say \"hi\"\n"))"},
      {AppError::not_running(), "not running", "NotRunning"},
      {AppError::already_running(), "already running", "AlreadyRunning"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as the checks below share the same lines for all rows.
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    // The interface gets a bare JSON string: no object, no code, no tag.
    EXPECT_EQ(c.error.to_json(), nlohmann::json(c.display));
    EXPECT_TRUE(c.error.to_json().is_string());
  }
}

TEST(AppError, CarriedTextIsMovedUnchanged) {
  auto e = AppError::validation("choose-file (node a): x");
  EXPECT_EQ(e.kind(), AppError::Kind::Validation);
  EXPECT_EQ(e.text(), "choose-file (node a): x");
  // Searches for the part before the node's name, which must survive behind the "invalid graph: "
  // prefix.
  EXPECT_NE(e.to_json().get<std::string>().find("choose-file (node "), std::string::npos);
  EXPECT_TRUE(AppError::not_running().text().empty());
}

}  // namespace
}  // namespace tavrin::error
