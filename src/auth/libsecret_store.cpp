#include "auth/secret_store.h"

#include <libsecret/secret.h>

namespace tavrin::auth {

namespace {

// Matched on the attributes alone, so that entries made by other tools under the same service
// and account are the same entry.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

class LibsecretStore final : public SecretStore {
 public:
  LibsecretStore(std::string service, std::string account) : service_(std::move(service)), account_(std::move(account)) {}

  std::optional<std::string> read() override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service_.c_str(), "account",
                                                account_.c_str(), nullptr);
    if (error) g_error_free(error);
    if (!secret) return std::nullopt;
    std::string out(secret);
    secret_password_free(secret);
    return out;
  }

  bool write(std::string_view secret) override {
    const std::string text(secret);
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Tavrin desktop session",
                                                   text.c_str(), nullptr, &error, "service", service_.c_str(),
                                                   "account", account_.c_str(), nullptr);
    if (error) g_error_free(error);
    return ok == TRUE;
  }

  bool remove() override {
    GError* error = nullptr;
    const gboolean ok = secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(), "account",
                                                   account_.c_str(), nullptr);
    if (error) g_error_free(error);
    return ok == TRUE;
  }

 private:
  const std::string service_;
  const std::string account_;
};

}  // namespace

std::shared_ptr<SecretStore> make_libsecret_store(std::string service, std::string account) {
  return std::make_shared<LibsecretStore>(std::move(service), std::move(account));
}

}  // namespace tavrin::auth
