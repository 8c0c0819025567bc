/*
 * Makes a key pair and signs data by running the minisign tool on files in a temporary directory,
 * then reading back what it wrote. Each key object shares ownership of that directory, so the
 * secret key file lasts as long as a copy of the key does.
 */
#include "tests/support/minisign_keys.h"

#include "tests/support/child_process.h"

#include "openssl/base64.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tavrin::testing {

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void run(const std::vector<std::string>& argv) {
  const auto status = run_to_end(argv, std::chrono::seconds(30));
  // No status and a non-zero one both count as failure; argv[1] is the mode, -G or -S, so the
  // message tells which step failed.
  if (!status || *status != 0) throw std::runtime_error("minisign failed: " + argv[1]);
}

}  // namespace

MinisignKey MinisignKey::create() {
  auto dir = std::make_shared<TempDir>();
  // -W: no password, so signing never asks for one.
  run({"minisign", "-G", "-W", "-p", dir->file("key.pub"), "-s", dir->file("key.sec")});
  return MinisignKey(dir, read_all(dir->file("key.pub")));
}

std::string MinisignKey::public_key_base64() const { return base64_encode(public_key_); }

std::string MinisignKey::sign(std::string_view data) const {
  static std::atomic<int> counter{0};
  // The counter is shared by the whole process, so each call writes a file of its own: data-0
  // first, with its signature in data-0.minisig.
  const std::string file = dir_->file("data-" + std::to_string(counter++));
  std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  run({"minisign", "-S", "-s", dir_->file("key.sec"), "-m", file});
  return read_all(file + ".minisig");
}

std::string base64_encode(std::string_view bytes) { return openssl::base64(bytes); }

}  // namespace tavrin::testing
