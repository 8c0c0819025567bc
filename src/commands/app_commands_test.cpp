// The application commands without a PipeWire server and without any desktop entries.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <nlohmann/json.hpp>

#include "commands/app_commands.h"
#include "tests/support/pipewire_session.h"

namespace tavrin::commands {
namespace {

TEST(AppCommands, ListingWithoutAServerIsAHostError) {
  // A PipeWire client looks for the server's socket in the runtime directory, so an empty one
  // makes the connection fail even on a desktop where a server is running.
  ASSERT_FALSE(testing::use_empty_runtime_dir().empty());
  const auto listed = list_audio_applications();
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().display().starts_with("audio host error: pipewire: ")) << listed.error().display();
}

TEST(AppCommands, IdsWithoutIconsAnswerAnEmptyObject) {
  const std::string empty = testing::temp_path("no-desktop");
  // All four are redirected, so that neither the user's own nor the system-wide data directories
  // can supply a desktop entry. The change lasts for the rest of the process.
  for (const char* variable : {"HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME"}) {
    ::setenv(variable, empty.c_str(), 1);
  }
  EXPECT_EQ(get_app_icons({"pacat", "firefox"}).dump(), "{}");
  EXPECT_EQ(get_app_icons({}).dump(), "{}");
}

}  // namespace
}  // namespace tavrin::commands
