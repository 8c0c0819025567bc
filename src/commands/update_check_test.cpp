// The update check against a local HTTPS feed whose certificate comes from a CA made at test time,
// with packages signed by the minisign tool at test time.

#include "commands/update_check.h"

#include "logs/log.h"
#include "logs/ring.h"
#include "runtime/runtime.h"
#include "tests/support/update_feed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>

namespace tavrin::commands {
namespace {

using nlohmann::json;
using testing::FakeReply;
using testing::UpdateFeed;

// A final newline adds no empty entry: "a\nb\n" gives two lines, the same as "a\nb".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Gives each test its own feed, runtime and list of kept releases. A test serves a release first,
// then calls `check` or `diagnose`, which block until the coroutine has finished.
class UpdateCheck : public ::testing::Test {
 protected:
  std::shared_ptr<UpdaterContext> context(bool trust_test_root) {
    auto c = std::make_shared<UpdaterContext>();
    c->settings.endpoints = {feed_.feed_url()};
    c->settings.pubkey = feed_.key.public_key_base64();
    // The feed's certificate comes from this CA, so leaving it out makes the TLS handshake fail.
    if (trust_test_root) c->settings.extra_root_certificates = {feed_.ca.certificate_pem()};
    c->settings.install_path = feed_.program;
    c->current_version = "0.5.16";
    c->keep = [this](std::shared_ptr<updater::Release> release) {
      std::lock_guard lock(mutex_);
      kept_.push_back(std::move(release));
      // The size is taken after the push, so the first release gets 1 + 40 = 41, an id that cannot
      // be mistaken for an index or for the default 0.
      return static_cast<std::uint32_t>(kept_.size() + 40);
    };
    return c;
  }

  std::expected<std::optional<UpdateMetadata>, std::string> check(bool trust_test_root = true) {
    return *rt_.block_on(check_for_updates(context(trust_test_root)));
  }
  std::string diagnose(bool trust_test_root = true) {
    return *rt_.block_on(diagnose_update_error(context(trust_test_root)));
  }

  UpdateFeed feed_;
  runtime::Runtime rt_;
  // Guards `kept_` while `keep` runs, on whatever thread that is. The tests read the list without
  // it, but only after `block_on` has returned.
  std::mutex mutex_;
  std::vector<std::shared_ptr<updater::Release>> kept_;
  const std::string platform_ = updater::default_targets().back();
};

TEST_F(UpdateCheck, ThePublicRootsAloneRefuseAPrivateCaWithTheWholeChainInTheDiagnosis) {
  // A newer release that would be accepted is served, so the refusal can only come from the
  // certificate.
  feed_.serve(feed_.release("0.6.0", platform_));
  // Even a machine store that holds the CA is not consulted.
  const std::string store = feed_.dir.file("store.pem");
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the variable points to it.
  std::ofstream(store) << feed_.ca.certificate_pem();
  ::setenv("SSL_CERT_FILE", store.c_str(), 1);
  const auto found = check(false);
  // Runs its own request, so it has to happen while the variable is still set.
  const std::string diagnosis = diagnose(false);
  ::unsetenv("SSL_CERT_FILE");

  const std::string feed_url = feed_.feed_url();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "Could not fetch a valid release from the update feed " + feed_url);
  const std::vector<std::string> lines = lines_of(diagnosis);
  // Two lines for the error itself and two for each of its two causes: 2 + 2 * 2 = 6.
  ASSERT_EQ(lines.size(), 6u) << diagnosis;
  EXPECT_EQ(lines[0], found.error());
  EXPECT_EQ(lines[1], "debug: Feed { url: \"" + feed_url + "\" }");
  EXPECT_EQ(lines[2], "caused by [0]: error sending request for url (" + feed_url + ")");
  EXPECT_EQ(lines[3], "  debug: HttpError { kind: Tls, url: \"" + feed_url + "\" }");
  // Only the start is compared, because the rest of the text comes from the TLS library.
  EXPECT_TRUE(lines[4].starts_with("caused by [1]: TLS handshake failed: certificate verify failed")) << lines[4];
  EXPECT_TRUE(lines[5].starts_with("  debug: Tls(\"TLS handshake failed")) << lines[5];
  EXPECT_TRUE(kept_.empty());
}

TEST_F(UpdateCheck, ANewerReleaseIsKeptDownloadedWithProgressAndInstalled) {
  const json offered = feed_.release("0.6.0", platform_);
  feed_.serve(offered);
  const auto found = check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  const json answer = json::parse(to_json(**found).dump());
  // The first 40 characters end inside "version", enough to prove the order of the first keys; the
  // parsed `answer` sorts its keys and could not show it.
  EXPECT_EQ(to_json(**found).dump().substr(0, 40), R"({"rid":41,"currentVersion":"0.5.16","ver)");
  EXPECT_EQ(answer["rid"], 41);
  EXPECT_EQ(answer["version"], "0.6.0");
  // The check does not fill in the date, and the key must still be there as null.
  EXPECT_EQ(answer["date"], nullptr);
  EXPECT_EQ(answer["body"], "Faster routing");
  EXPECT_EQ(answer["rawJson"], offered);
  ASSERT_EQ(kept_.size(), 1u);

  std::optional<std::uint64_t> announced;
  std::size_t pieces = 0;
  std::size_t received = 0;
  bool finished = false;
  updater::DownloadEvents events{[&](std::optional<std::uint64_t> length) { announced = length; },
                                 [&](std::size_t n) {
                                   ++pieces;
                                   received += n;
                                 },
                                 [&] { finished = true; }};
  auto package = *rt_.block_on(kept_[0]->download(events));
  ASSERT_TRUE(package) << package.error().display;
  // Compares an optional with a number, so a length that was never announced fails as well.
  EXPECT_EQ(announced, feed_.package.size());
  // More than one piece shows that progress is reported during the download and not just at its
  // end.
  EXPECT_GT(pieces, 1u);
  EXPECT_EQ(received, feed_.package.size());
  EXPECT_TRUE(finished);
  ASSERT_TRUE(kept_[0]->install(*package));
  EXPECT_EQ(feed_.installed(), feed_.package);
  struct stat st {};
  ASSERT_EQ(::stat(feed_.program.c_str(), &st), 0);
  // The mask leaves the permission bits alone: the installed program must be executable.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(diagnose(), "check succeeded; update 0.6.0 is available");
  // The diagnosis above found the same release, yet the list still holds only the one from the
  // check.
  EXPECT_EQ(kept_.size(), 1u) << "the diagnosis keeps nothing";
}

TEST_F(UpdateCheck, APackageThatDoesNotVerifyIsRefusedAndTheProgramStaysAsItWas) {
  std::string tampered = feed_.package;
  // Flips one bit in the middle, so the length stays the same and only the signature can reveal
  // the change.
  tampered[tampered.size() / 2] ^= 0x20;
  const testing::MinisignKey other = testing::MinisignKey::create();
  struct Case {
    const char* name;
    std::string served;
    std::string signature;
    const char* cause;
  };
  // Each case differs in the served bytes or the signature, and must fail with its own cause
  // beneath the same outer error.
  const std::vector<Case> cases = {
      {"one byte changed", tampered, feed_.key.sign(feed_.package), "the signature does not match the file"},
      {"signed by another key", feed_.package, other.sign(feed_.package), "the signature was made with key "},
      {"no signature file", feed_.package, "bm90IGEgc2lnbmF0dXJl", "malformed signature"},
  };
  for (const Case& c : cases) {
    json offered = feed_.release("0.6.0", platform_);
    // Signature files made by minisign start with "untrusted" and are encoded for the feed; the
    // last case's text does not, and goes in as it stands.
    offered["platforms"][platform_]["signature"] =
        c.signature.starts_with("untrusted") ? testing::base64_encode(c.signature) : c.signature;
    feed_.serve(offered, &c.served);
    const auto found = check();
    // The check still succeeds: the signature is judged at the download, not when the release is
    // offered.
    ASSERT_TRUE(found && *found) << c.name;
    // Each round keeps one more release, so the last entry is the one just offered.
    auto package = *rt_.block_on(kept_.back()->download({}));
    ASSERT_FALSE(package) << c.name;
    EXPECT_EQ(package.error().display, "the update 0.6.0 is not signed with the trusted key; it was not installed")
        << c.name;
    ASSERT_TRUE(package.error().source) << c.name;
    EXPECT_TRUE(package.error().source->display.starts_with(c.cause))
        << c.name << ": " << package.error().source->display;
    EXPECT_EQ(feed_.installed(), UpdateFeed::OLD_PROGRAM) << c.name;
  }
  // A refused download must leave no temporary file beside the program either.
  for (const auto& entry : std::filesystem::directory_iterator(feed_.dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tavrin.update-")) << entry.path();
  }
}

TEST_F(UpdateCheck, NothingNewerAnswersNullAndTheDiagnosisSaysSo) {
  ::tavrin::logs::add_sink(std::make_shared<logs::RingLayer>());
  // The same version, an older one, and a prerelease, which ranks below its own release:
  // 0.5.16-rc.1 comes before 0.5.16. None of them counts as newer.
  for (const char* version : {"0.5.16", "0.5.15", "0.5.16-rc.1"}) {
    feed_.serve(feed_.release(version, platform_));
    const auto found = check();
    ASSERT_TRUE(found) << version << ": " << found.error();
    EXPECT_FALSE(*found) << version;
  }
  // Drops what the checks logged, so the snapshot below holds only lines from the diagnosis on.
  logs::clear();
  EXPECT_EQ(diagnose(), "check succeeded; no update available");
  bool recorded = false;
  for (const logs::LogLine& line : logs::snapshot()) {
    // Other lines may be logged too, so one match is enough. The message text is followed by its
    // field, which is why "diagnostic" appears twice.
    recorded |= line.level == "ERROR" && line.target.starts_with("commands") &&
                line.message == "update check diagnostic diagnostic=check succeeded; no update available";
  }
  EXPECT_TRUE(recorded) << logs::get_logs().dump();
}

TEST_F(UpdateCheck, AFeedWithoutThisPlatformNamesTheFallbacks) {
  // The release is newer but offers a single, different platform, so the check must fail instead
  // of answering that there is no update.
  feed_.serve(feed_.release("0.6.0", "windows-x86_64"));
  const auto found = check();
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().find("None of the fallback platforms"), std::string::npos) << found.error();
  // The message also has to name the platform that was looked for.
  EXPECT_NE(found.error().find(platform_), std::string::npos) << found.error();
}

TEST(ErrorChain, EachCauseGetsANumberedBlock) {
  const updater::Error two =
      updater::Error::of("outer", "Outer")
          .caused_by(updater::Error::of("middle", "Middle").caused_by(updater::Error::of("inner", "Inner(\"x\")")));
  EXPECT_EQ(format_error_chain(two),
            "outer\ndebug: Outer\ncaused by [0]: middle\n  debug: Middle\ncaused by [1]: inner\n  debug: Inner(\"x\")");
  // Without a cause the text ends after the debug line, with no newline behind it.
  EXPECT_EQ(format_error_chain(updater::Error::of("alone", "Alone")), "alone\ndebug: Alone");
}

}  // namespace
}  // namespace tavrin::commands
