#pragma once

// A local update host for the updater's tests: an HTTPS server with a certificate from a CA made
// at test time, a minisign key made at test time, a package of the program and a scratch program
// file for an update to replace.
//
//   testing::UpdateFeed feed;
//   feed.serve(feed.release("0.6.0", platform));            // the feed offers the signed package
//   settings.endpoints = {feed.feed_url()};  settings.pubkey = feed.key.public_key_base64();

#include "tests/support/fake_http_server.h"
#include "tests/support/minisign_keys.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>

namespace tavrin::testing {

struct UpdateFeed {
  static constexpr const char* FEED_PATH = "/v1/feed/tavrin/latest.json";
  static constexpr const char* PACKAGE_PATH = "/pkg/tavrin";
  static constexpr const char* OLD_PROGRAM = "#!/bin/sh\necho 0.5.16\n";

  UpdateFeed() {
    // Larger than one read, so a download reports several pieces.
    for (int i = 0; package.size() < 300 * 1024; ++i) package += "#!/bin/sh\necho 0.6.0 " + std::to_string(i) + "\n";
    std::ofstream(program, std::ios::binary) << OLD_PROGRAM;
  }

  std::string feed_url() const { return server.base_url() + FEED_PATH; }

  // A feed offering `version` for `platform`, with a signature of `signed_bytes`.
  nlohmann::json release(const std::string& version, const std::string& platform,
                         const std::string& signed_bytes) const {
    return {{"version", version},
            {"notes", "Faster routing"},
            {"pub_date", "2026-12-01T10:00:00Z"},
            {"platforms",
             {{platform,
               {{"url", server.base_url() + PACKAGE_PATH}, {"signature", base64_encode(key.sign(signed_bytes))}}}}}};
  }
  nlohmann::json release(const std::string& version, const std::string& platform) const {
    return release(version, platform, package);
  }

  // The feed answers `feed`, the package address `served` (the package when not given).
  void serve(const nlohmann::json& feed, const std::string* served = nullptr) {
    server.clear_scripts();
    server.script("GET", PACKAGE_PATH, FakeReply::text(200, served ? *served : package));
    server.script("GET", FEED_PATH, FakeReply::json(200, feed.dump()));
  }

  std::string installed() const {
    std::ifstream in(program, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  TestCa ca = TestCa::create();
  FakeHttpServer server{ca.issue_localhost()};
  MinisignKey key = MinisignKey::create();
  TempDir dir;
  std::string program = dir.file("tavrin");
  std::string package;
};

}  // namespace tavrin::testing
