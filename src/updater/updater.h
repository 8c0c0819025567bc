#pragma once

// The self-updater: asks the update feed for the newest release, picks this platform's package,
// downloads it and installs it, but only once its minisign signature verifies against the
// configured public key.
//
// The feed (JSON): {"version": "1.2.3", "notes": "...", "pub_date": "...", "platforms":
// {"linux-x86_64": {"url": "https://...", "signature": "<Base64 of the .minisig file>"}}}.
// A package is the program itself, one executable file: installing it replaces the installed
// program's file in one rename, so a failed or refused install leaves the old one whole.

#include "net/http_client.h"
#include "updater/error.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::updater {

struct Settings {
  std::vector<std::string> endpoints;  // feed addresses, tried in order
  std::string pubkey;                  // the minisign public-key file, in Base64
  std::string current_version;
  std::vector<std::string> targets;  // the feed's platform keys for this machine, best first
  std::string install_path;          // the installed program; empty: the running one
  net::HttpClientOptions http;
};

// "linux-{arch}-bin" then "linux-{arch}", for this machine's architecture.
std::vector<std::string> default_targets();

// Semantic-version precedence; nullopt when either is not a version.
std::optional<int> compare_versions(const std::string& a, const std::string& b);

struct DownloadEvents {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::size_t chunk_length)> progress;
  std::function<void()> finished;
};

// A downloaded package whose signature has been verified; only a release makes one.
class VerifiedPackage {
 public:
  std::size_t size() const noexcept { return bytes_.size(); }

 private:
  friend class Release;
  explicit VerifiedPackage(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string bytes_;
};

struct Shared;

// A newer release offered by the feed.
class Release {
 public:
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  nlohmann::json raw_json;
  std::string target;
  std::string download_url;
  std::string signature;  // Base64 of the signature file

  // Downloads the package and verifies its signature. A package that does not verify is refused.
  boost::asio::awaitable<std::expected<VerifiedPackage, Error>> download(DownloadEvents events) const;
  // Replaces the installed program with the package.
  std::expected<void, Error> install(const VerifiedPackage& package) const;

  std::shared_ptr<const Shared> shared;
};

class Updater {
 public:
  static std::expected<Updater, Error> build(Settings settings);
  // One request to the feed; nullopt when it offers nothing newer.
  boost::asio::awaitable<std::expected<std::optional<Release>, Error>> check() const;

 private:
  explicit Updater(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<const Shared> shared_;
};

}  // namespace tavrin::updater
