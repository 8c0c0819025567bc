// Developer tool over the sign-in session, against any web-service base address:
//   tavrin-auth [OPTIONS] status    prints the session status (the interface form)
//   tavrin-auth [OPTIONS] login     runs a browser sign-in; prints "authorize URL" when the
//                                   browser should be opened, then the final status
//   tavrin-auth [OPTIONS] logout    revokes the device session and forgets the tokens
// Options: --base-url URL (default: the build setting), --store FILE (the session store file),
// --ca FILE (an extra trusted root, PEM), --memory-secrets (tokens kept in this process only,
// not in the desktop keyring), --no-browser (print the address without opening it),
// --wait-seconds N (the limit of the wait for the browser).
// Exit status: 0 on success (login: signed in), 1 when the flow ended otherwise, 2 for usage.

#include "auth/auth_manager.h"
#include "runtime/runtime.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace {

using namespace tavrin;

constexpr int USAGE = 2;

class PrintingAppHandle final : public commands::AppHandle {
 public:
  bool emit(std::string_view name, const nlohmann::json& payload) noexcept override {
    try {
      std::lock_guard lock(mutex_);
      std::fprintf(stderr, "event %.*s %s\n", static_cast<int>(name.size()), name.data(),
                   payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
      return true;
    } catch (...) {
      return false;
    }
  }

 private:
  std::mutex mutex_;
};

// Tokens for the life of this process only.
class ProcessSecretStore final : public auth::SecretStore {
 public:
  std::optional<std::string> read() override {
    std::lock_guard lock(mutex_);
    return secret_;
  }
  bool write(std::string_view secret) override {
    std::lock_guard lock(mutex_);
    secret_ = std::string(secret);
    return true;
  }
  bool remove() override {
    std::lock_guard lock(mutex_);
    const bool had = secret_.has_value();
    secret_.reset();
    return had;
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> secret_;
};

int usage() {
  std::fputs("usage: tavrin-auth [--base-url URL] [--store FILE] [--ca FILE] [--memory-secrets] [--no-browser]\n"
             "                   [--wait-seconds N] status|login|logout\n",
             stderr);
  return USAGE;
}

void print_status(const auth::AuthStatus& status) { std::printf("%s\n", auth::to_interface_json(status).c_str()); }

}  // namespace

int main(int argc, char** argv) {
  auth::AuthManagerOptions options;
  std::optional<std::string> command;
  bool open_browser = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--base-url") {
      const char* v = value();
      if (v == nullptr) return usage();
      options.base_url = v;
      while (options.base_url.ends_with('/')) options.base_url.pop_back();
    } else if (arg == "--store") {
      const char* v = value();
      if (v == nullptr) return usage();
      options.store_path = v;
    } else if (arg == "--ca") {
      const char* v = value();
      if (v == nullptr) return usage();
      std::ifstream in(v);
      if (!in) {
        std::fprintf(stderr, "tavrin-auth: cannot read %s\n", v);
        return USAGE;
      }
      std::stringstream text;
      text << in.rdbuf();
      options.extra_root_certificates.push_back(text.str());
    } else if (arg == "--memory-secrets") {
      options.secrets = std::make_shared<ProcessSecretStore>();
    } else if (arg == "--no-browser") {
      open_browser = false;
    } else if (arg == "--wait-seconds") {
      const char* v = value();
      if (v == nullptr) return usage();
      try {
        options.login_wait_limit = std::chrono::seconds(std::stoul(v));
      } catch (...) {
        return usage();
      }
    } else if (!command && (arg == "status" || arg == "login" || arg == "logout")) {
      command = std::string(arg);
    } else {
      return usage();
    }
  }
  if (!command) return usage();

  options.open_url = [open_browser](const std::string& url) -> std::expected<void, std::string> {
    std::printf("authorize %s\n", url.c_str());
    std::fflush(stdout);
    if (open_browser) return auth::open_in_default_browser(url);
    return {};
  };
  runtime::Runtime rt;
  auto manager = auth::AuthManager::create(std::make_shared<PrintingAppHandle>(), options);
  if (!manager) {
    std::fprintf(stderr, "tavrin-auth: %s\n", manager.error().c_str());
    return 1;
  }
  auto& m = *manager;

  if (*command == "status") {
    print_status(m->status_now());
    return 0;
  }
  if (*command == "logout") {
    auto out = rt.block_on(m->sign_out());
    if (!out) return 1;
    print_status(*out);
    return 0;
  }

  auto started = rt.block_on(m->begin_login());
  if (!started) return 1;
  print_status(*started);
  std::fflush(stdout);
  // The login task owns the rest; its end shows as the slot emptied and the phase left.
  while (m->login_running() || m->status_now().phase == auth::AuthPhase::Authorizing)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto final_status = m->status_now();
  print_status(final_status);
  return final_status.phase == auth::AuthPhase::SignedIn ? 0 : 1;
}
