/*
 * Checks the device records and lists without needing a running audio server. Hand-made nodes go
 * through the pure list builders, and records are compared as exact JSON text, which pins key
 * order too. The last test covers the live listings by making sure they fail with the expected
 * error.
 */
#include <gtest/gtest.h>

#include "audio/device/device_info.h"
#include "audio/device/device_lists.h"
#include "audio/permission/capture_permission.h"
#include "json/parse.h"
#include "json/read.h"
#include "tests/support/pipewire_session.h"

namespace tavrin::audio::device {
namespace {

TEST(DeviceKind, ReadsTheTwoNamesInEitherForm) {
  struct Case {
    const char* json;
    // Empty means the text must be refused with exactly the message in `failure`; otherwise
    // `failure` is not looked at.
    std::optional<DeviceKind> kind;
    const char* failure;
  };
  const Case cases[] = {
      {R"("input")", DeviceKind::Input, ""},
      {R"("output")", DeviceKind::Output, ""},
      {R"({"output":null})", DeviceKind::Output, ""},
      {R"("Input")", std::nullopt, "unknown variant `Input`, expected `input` or `output`"},
      {R"(7)", std::nullopt, "invalid type: integer `7`, expected string or map"},
  };
  for (const auto& c : cases) {
    // Names the JSON text in failure messages, since all cases share the same assertions.
    SCOPED_TRACE(c.json);
    const auto read = json::read<DeviceKind>(json::Value::parse(c.json));
    if (c.kind) {
      // Fatal, because the next line dereferences the result; a failure here also skips the
      // remaining cases.
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, *c.kind);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.failure);
    }
  }
  EXPECT_EQ(debug_name(DeviceKind::Input), "Input");
  EXPECT_EQ(debug_name(DeviceKind::Output), "Output");
}

TEST(DeviceRecords, WriteTheirKeysInOrder) {
  EXPECT_EQ(to_json(DeviceInfo{"monitor:desk", "Desk (Monitor)", DeviceKind::Input}).dump(),
            R"j({"id":"monitor:desk","name":"Desk (Monitor)","kind":"input"})j");
  // An unknown device name still gets the fixed format, as neither argument is used.
  EXPECT_EQ(to_json(native_device_info(DeviceKind::Output, "no such device")).dump(),
            R"({"sampleRate":48000,"channels":2,"sampleFormat":"f32"})");
  EXPECT_EQ(native_device_info(DeviceKind::Input, ""), native_device_info(DeviceKind::Output, "x"));

  // Here nothing is asked of the user or the system's settings: the expected answer is the
  // constant "none" and "unknown".
  const auto permission = permission::check_capture_permission();
  EXPECT_EQ(to_json(permission).dump(), R"({"kind":"none","state":"unknown"})");
  EXPECT_EQ(permission::debug_text(permission), "CapturePermission { kind: None, state: Unknown }");
}

TEST(DeviceLists, SourcesComeBeforeTheMonitorsOfSinks) {
  // "mic.b" stands before "mic.a" so that a builder that sorted its input would fail.
  const std::vector<pw_enum::PwNode> sources = {{"mic.b", "Mic B", 40}, {"mic.a", "mic.a", 41}};
  const std::vector<pw_enum::PwNode> sinks = {{"desk", "Desk", 50}, {"tavrin.v1", "Virtual 1", 51}};
  EXPECT_EQ(input_list(sources, sinks), (std::vector<DeviceInfo>{
                                            {"mic.b", "Mic B", DeviceKind::Input},
                                            {"mic.a", "mic.a", DeviceKind::Input},
                                            {"monitor:desk", "Desk (Monitor)", DeviceKind::Input},
                                            {"monitor:tavrin.v1", "Virtual 1 (Monitor)", DeviceKind::Input},
                                        }));
  EXPECT_EQ(output_list(sinks), (std::vector<DeviceInfo>{{"desk", "Desk", DeviceKind::Output},
                                                         {"tavrin.v1", "Virtual 1", DeviceKind::Output}}));
  // Two empty listings give an empty list, with no placeholder entry.
  EXPECT_TRUE(input_list({}, {}).empty());
}

TEST(DeviceLists, WithoutServerListingFailsWithThePipewireText) {
  // Has to come before the loop, whose header already makes both listing calls.
  ASSERT_FALSE(testing::use_empty_runtime_dir().empty());
  for (const auto& listed : {list_input_devices(), list_output_devices()}) {
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind(), error::AppError::Kind::Host);
    // Only the beginning is compared, leaving the rest of the message free to vary.
    EXPECT_TRUE(listed.error().display().starts_with("audio host error: pipewire: ")) << listed.error().display();
  }
}

}  // namespace
}  // namespace tavrin::audio::device
