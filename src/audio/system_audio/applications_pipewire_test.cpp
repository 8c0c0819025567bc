// The application list against the private PipeWire session, with pw-play and paplay playing.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "audio/system_audio/applications.h"
#include "tests/support/child_process.h"
#include "tests/support/pipewire_session.h"

namespace tavrin::audio::system_audio::linux_os {
namespace {

using namespace std::chrono_literals;

// Plays real streams through child processes and reads them back with the listing under test. The
// helpers are static, so the suite setup and lambdas without captures can use them too.
class ApplicationsOnServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(testing::PipewireSession::from_env()) << "run inside tests/support/pipewire-session";
    ASSERT_TRUE(testing::write_tone_wav(tone_, 440.0, 60.0, 0.1));
  }
  // A fatal failure here keeps the test body from running, so no player is started without the
  // session.
  void SetUp() override { ASSERT_TRUE(testing::PipewireSession::from_env()); }

  // Binaries of this process's own: other tests may play meanwhile.
  static std::string binary(std::string_view tag) { return fmt::format("tbin.{}.{}", getpid(), tag); }

  // The doubled braces are fmt escapes: name "alpha" and bin "x" give { application.name = "alpha"
  // application.process.binary = "x" }. Both values go in unescaped, so they must not contain a
  // quote.
  static testing::ChildProcess pw_play(const std::string& name, const std::string& bin) {
    return testing::ChildProcess({"pw-play", "-P",
                                  fmt::format("{{ application.name = \"{}\" application.process.binary = \"{}\" }}",
                                              name, bin),
                                  tone_});
  }
  // Sets the same two properties through the PulseAudio client's options. The explicit binary
  // replaces the program's own, which lets one player pose as several applications.
  static testing::ChildProcess paplay(const std::string& name, const std::string& bin) {
    return testing::ChildProcess(
        {"paplay", "--client-name=" + name, "--property=application.process.binary=" + bin, tone_});
  }

  // The listing cut down to entries made with binary(), still in the listing's order, so tests can
  // check positions and counts while others play.
  static std::vector<AudioApplication> ours() {
    auto all = list_audio_applications();
    EXPECT_TRUE(all) << all.error().display();
    // ASSERT macros need a void function, so a failure is recorded above and an empty list
    // returned.
    if (!all) return {};
    std::vector<AudioApplication> out;
    // The closing dot matters: without it process 12 would also accept "tbin.123.a" of process
    // 123.
    const std::string prefix = fmt::format("tbin.{}.", getpid());
    std::copy_if(all->begin(), all->end(), std::back_inserter(out),
                 [&](const AudioApplication& a) { return a.bundle_id.starts_with(prefix); });
    return out;
  }
  // True when exactly count entries carry the id, so a duplicate fails as much as an absence. A
  // failed listing is false as well, which lets wait_until simply try again.
  static bool listed(const std::string& bundle_id, std::size_t count = 1) {
    const auto apps = list_audio_applications();
    return apps && static_cast<std::size_t>(std::count_if(apps->begin(), apps->end(), [&](const AudioApplication& a) {
             return a.bundle_id == bundle_id;
           })) == count;
  }

  inline static const std::string tone_ = testing::temp_path("apps-tone.wav");
};

TEST_F(ApplicationsOnServer, PwPlayAndPaplayAsTheyComeListedOnce) {
  // Two players of the same kind on purpose: they share the id "pw-play" and have to come out as
  // one entry.
  testing::ChildProcess first({"pw-play", tone_});
  testing::ChildProcess second({"pw-play", tone_});
  testing::ChildProcess pa({"paplay", tone_});
  ASSERT_TRUE(first.started() && second.started() && pa.started());
  // pw-play's stream carries no binary (its name is the id); paplay is pacat under another name.
  ASSERT_TRUE(testing::wait_until([] { return listed("pw-play") && listed("pacat"); }, 15s));
  const auto apps = list_audio_applications();
  ASSERT_TRUE(apps);
  // Compares the whole entry, so it also checks that the listing leaves the icon unset.
  EXPECT_NE(std::find(apps->begin(), apps->end(), AudioApplication{"pw-play", "pw-play", std::nullopt}), apps->end());
  EXPECT_NE(std::find(apps->begin(), apps->end(), AudioApplication{"pacat", "paplay", std::nullopt}), apps->end());
}

TEST_F(ApplicationsOnServer, DeduplicatedAndSortedIgnoringCase) {
  const auto a = binary("a");
  const auto b = binary("b");
  const auto c = binary("c");
  auto beta = paplay("Beta", b);
  // Same binary as beta under another name. Only one of the two names may survive.
  auto beta_again = paplay("Beta Again", b);
  auto alpha = pw_play("alpha", a);
  auto alpha_upper = pw_play("ALPHA", c);
  ASSERT_TRUE(beta.started() && beta_again.started() && alpha.started() && alpha_upper.started());
  // Two streams of one binary: wait until both are there, so that dedup has work to do.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        // Asks for the raw streams, because listed(b) would already be true with a single one of
        // the two.
        const auto streams = pw_enum::app_streams();
        return streams && std::count_if(streams->begin(), streams->end(), [&](const auto& s) {
                            return s.binary == b;
                          }) == 2 && listed(a) && listed(c);
      },
      15s));

  const auto apps = ours();
  // Four streams, three binaries.
  ASSERT_EQ(apps.size(), 3u);
  // "alpha" and "ALPHA" are equal in lower case: the one the server announces first comes first.
  const auto streams = pw_enum::app_streams();
  ASSERT_TRUE(streams);
  // A stream's place in the announcement order. The iterators can be compared because both come
  // from the same vector.
  const auto position = [&](const std::string& bin) {
    return std::find_if(streams->begin(), streams->end(), [&](const auto& s) { return s.binary == bin; });
  };
  const bool a_first = position(a) < position(c);
  EXPECT_EQ(apps[0].name, a_first ? "alpha" : "ALPHA");
  EXPECT_EQ(apps[1].name, a_first ? "ALPHA" : "alpha");
  EXPECT_EQ(apps[2].bundle_id, b);  // "Beta" after both although "B" < "a" in bytes
  // Either "Beta" or "Beta Again", depending on which stream was announced first.
  EXPECT_EQ(apps[2].name, position(b)->app_name);
}

TEST_F(ApplicationsOnServer, EngineToolListsApplicationsWithIcons) {
  namespace fs = std::filesystem;
  const auto bin = binary("tool");
  const fs::path data = testing::temp_path("tool-data");
  fs::create_directories(data / "applications");
  fs::create_directories(data / "icons/hicolor/128x128/apps");
  // StartupWMClass ties the entry to the player's bundle id, and Icon names the file written
  // below. The temporary stream is closed at the end of the statement, so the file is complete
  // before anything reads it.
  std::ofstream(data / "applications/tool-player.desktop")
      << "[Desktop Entry]\nType=Application\nName=Tool Player\nStartupWMClass=" << bin << "\nIcon=tool-player\n";
  std::ofstream(data / "icons/hicolor/index.theme")
      << "[Icon Theme]\nName=Hicolor\nDirectories=128x128/apps\n[128x128/apps]\nSize=128\nType=Fixed\n";
  // The content need not be an image: a .png file is passed on byte by byte and never decoded.
  std::ofstream(data / "icons/hicolor/128x128/apps/tool-player.png") << "png";
  ::setenv("XDG_DATA_DIRS", data.c_str(), 1);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);

  auto player = paplay("Tool Player", bin);
  ASSERT_TRUE(player.started());
  // The tool is run only once, so the player has to be visible before it starts.
  ASSERT_TRUE(testing::wait_until([&] { return listed(bin); }, 15s));

  const std::string out = testing::temp_path("devices-apps.json");
  const char* build = std::getenv("TAVRIN_BINARY_DIR");
  ASSERT_NE(build, nullptr);
  {
    // The data directories above must already be in the environment here, as the tool looks up
    // entries and icons through them. The inner block ends the child before its output is read.
    testing::ChildProcess tool({std::string(build) + "/tools/tavrin-engine", "devices"}, out);
    ASSERT_TRUE(tool.started());
    EXPECT_EQ(tool.wait(20s), 0);
  }
  std::ifstream file(out);
  std::string line;
  bool found = false;
  while (std::getline(file, line)) {
    // Other output lines are passed over; only the line with the device document is parsed.
    if (!line.starts_with("{\"inputs\":")) continue;
    const auto doc = nlohmann::ordered_json::parse(line);
    ASSERT_TRUE(doc.contains("applications"));
    // "cG5n" is the base64 form of the three bytes "png". ordered_json compares members in
    // sequence, so the order of the keys is checked too.
    const nlohmann::ordered_json expected = {{"bundleId", bin}, {"name", "Tool Player"}, {"icon", "cG5n"}};
    found = std::find(doc["applications"].begin(), doc["applications"].end(), expected) != doc["applications"].end();
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace tavrin::audio::system_audio::linux_os
