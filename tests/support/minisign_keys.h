#pragma once

// A minisign key pair made by the minisign tool when a test runs (no key is ever committed), and
// signatures made with it by the same tool.
//
//   auto key = testing::MinisignKey::create();
//   settings.pubkey = key.public_key_base64();
//   std::string sig = key.sign(package);   // the .minisig file's text

#include "tests/support/temp_dir.h"

#include <memory>
#include <string>
#include <string_view>

namespace tavrin::testing {

class MinisignKey {
 public:
  // Throws when the tool fails.
  static MinisignKey create();

  const std::string& public_key_file() const noexcept { return public_key_; }
  // The public-key file in Base64, as the updater's setting holds it.
  std::string public_key_base64() const;
  // The signature file for `data` (prehashed, the tool's default).
  std::string sign(std::string_view data) const;

 private:
  explicit MinisignKey(std::shared_ptr<TempDir> dir, std::string public_key)
      : dir_(std::move(dir)), public_key_(std::move(public_key)) {}
  std::shared_ptr<TempDir> dir_;
  std::string public_key_;
};

std::string base64_encode(std::string_view bytes);

}  // namespace tavrin::testing
