// libsecret, loaded on the first keyring call instead of with the program. With what it pulls in
// (gio, gcrypt, libmount, libblkid, libselinux), loading it took about 2 MB resident in every
// process, also in runs that never sign in. The program links its headers only: each entry point
// called is defined here and forwards to the library's own, all of them resolved together on the
// first call.

#include "lib/lazy_library.h"

#include <libsecret/secret.h>

namespace {

#define TAVRIN_SECRET_ENTRIES(X)  \
  X(secret_password_clearv_sync)  \
  X(secret_password_free)         \
  X(secret_password_lookupv_sync) \
  X(secret_password_storev_sync)

constexpr const char* SECRET_LIBRARY = "libsecret-1.so.0";

TAVRIN_LAZY_LIBRARY(TAVRIN_SECRET_ENTRIES, SECRET_LIBRARY)

}  // namespace

extern "C" {

gboolean secret_password_clearv_sync(const SecretSchema* schema, GHashTable* attributes, GCancellable* cancellable,
                                     GError** error) {
  return entries().secret_password_clearv_sync(schema, attributes, cancellable, error);
}
void secret_password_free(gchar* password) { entries().secret_password_free(password); }
gchar* secret_password_lookupv_sync(const SecretSchema* schema, GHashTable* attributes, GCancellable* cancellable,
                                    GError** error) {
  return entries().secret_password_lookupv_sync(schema, attributes, cancellable, error);
}
gboolean secret_password_storev_sync(const SecretSchema* schema, GHashTable* attributes, const gchar* collection,
                                     const gchar* label, const gchar* password, GCancellable* cancellable,
                                     GError** error) {
  return entries().secret_password_storev_sync(schema, attributes, collection, label, password, cancellable, error);
}

}  // extern "C"
