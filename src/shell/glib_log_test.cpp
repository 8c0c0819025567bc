/*
 * Sends three records through GLib's own calls and checks what the bridge delivers: a plain one, a
 * structured one with a source position, and a debug one that the filter drops, leaving two lines.
 */
#include "shell/glib_log.h"

#include "logs/capture.h"

#include <glib.h>
#include <gtest/gtest.h>

namespace tavrin::shell {
namespace {

TEST(GlibLogBridge, LibraryRecordsReachThePipelineUnderTargetLog) {
  install_glib_log_bridge();
  logs::Capture capture;
  g_log("Gtk", G_LOG_LEVEL_WARNING, "widget %s is gone", "x");
  g_log_structured("WebKit", G_LOG_LEVEL_MESSAGE, "CODE_FILE", "WebPage.cpp", "CODE_LINE", "120", "MESSAGE",
                   "page %d loaded", 3);
  g_log("GLib", G_LOG_LEVEL_DEBUG, "below the default filter");

  const std::vector<logs::LogLine> lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, "WARN");
  EXPECT_EQ(lines[0].target, "log");
  EXPECT_EQ(lines[0].message,
            "widget x is gone log.target=\"Gtk\" log.module_path=\"Gtk\" log.file=\"\" log.line=0");
  EXPECT_EQ(lines[1].level, "INFO");
  EXPECT_EQ(lines[1].message,
            "page 3 loaded log.target=\"WebKit\" log.module_path=\"WebKit\" log.file=\"WebPage.cpp\" log.line=120");
}

}  // namespace
}  // namespace tavrin::shell
