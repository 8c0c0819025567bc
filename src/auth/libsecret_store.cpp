#include "auth/secret_store.h"

#include <libsecret/secret.h>

#include <string>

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

// The entry's attributes, borrowing the strings. The forms taking a table: the library is loaded
// on first use (libsecret_library.cpp), and its variadic forms cannot be forwarded.
struct Attributes {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);

  Attributes(const std::string& service, const std::string& account) {
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

class LibsecretStore final : public SecretStore {
 public:
  LibsecretStore(std::string service, std::string account) : service_(std::move(service)), account_(std::move(account)) {}

  std::optional<std::string> read() override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookupv_sync(schema(), Attributes(service_, account_).table, nullptr, &error);
    if (error) g_error_free(error);
    if (!secret) return std::nullopt;
    std::string out(secret);
    secret_password_free(secret);
    return out;
  }

  bool write(std::string_view secret) override {
    const std::string text(secret);
    GError* error = nullptr;
    const gboolean ok =
        secret_password_storev_sync(schema(), Attributes(service_, account_).table, SECRET_COLLECTION_DEFAULT,
                                    "Tavrin desktop session", text.c_str(), nullptr, &error);
    if (error) g_error_free(error);
    return ok == TRUE;
  }

  bool remove() override {
    GError* error = nullptr;
    const gboolean ok = secret_password_clearv_sync(schema(), Attributes(service_, account_).table, nullptr, &error);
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
