#pragma once

// The desktop secret store as the account manager uses it: one entry, read, written and deleted
// synchronously. Every failure (no entry, no Secret Service on the bus, a locked keyring that was
// not unlocked) is only a false or a none: the callers ignore them.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::auth {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual std::optional<std::string> read() = 0;
  // True when the secret was stored.
  virtual bool write(std::string_view secret) = 0;
  // True when an entry was deleted.
  virtual bool remove() = 0;
};

// The Secret Service entry with the attributes service = `service` and account = `account`
// (what `secret-tool lookup service S account A` finds).
std::shared_ptr<SecretStore> make_libsecret_store(std::string service, std::string account);

}  // namespace tavrin::auth
