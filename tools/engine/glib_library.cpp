// GLib and GObject for tavrin-engine, loaded on their first call (an application's desktop file or
// icon read, a keyring call, the data folder looked up) instead of with the program: a route never
// calls them. The engine links their headers only: each entry point the core calls is defined here
// and forwards to the library's own, all of one library's resolved together on its first call. The
// application links GLib itself, since GTK needs it from the start.

#include "lib/lazy_library.h"

#include <glib-object.h>
#include <glib.h>

namespace {

namespace lazy_glib {

#define TAVRIN_GLIB_ENTRIES(X)     \
  X(g_base64_encode)               \
  X(g_error_free)                  \
  X(g_free)                        \
  X(g_get_user_data_dir)           \
  X(g_hash_table_insert)           \
  X(g_hash_table_new)              \
  X(g_hash_table_unref)            \
  X(g_key_file_free)               \
  X(g_key_file_get_integer)        \
  X(g_key_file_get_locale_string)  \
  X(g_key_file_get_string)         \
  X(g_key_file_get_string_list)    \
  X(g_key_file_has_group)          \
  X(g_key_file_load_from_file)     \
  X(g_key_file_new)                \
  X(g_key_file_set_list_separator) \
  X(g_str_equal)                   \
  X(g_str_hash)                    \
  X(g_strfreev)                    \
  X(g_utf8_strdown)                \
  X(g_utf8_validate)

constexpr const char* GLIB_LIBRARY = "libglib-2.0.so.0";

TAVRIN_LAZY_LIBRARY(TAVRIN_GLIB_ENTRIES, GLIB_LIBRARY)

}  // namespace lazy_glib

namespace lazy_gobject {

#define TAVRIN_GOBJECT_ENTRIES(X) X(g_object_unref)

constexpr const char* GOBJECT_LIBRARY = "libgobject-2.0.so.0";

TAVRIN_LAZY_LIBRARY(TAVRIN_GOBJECT_ENTRIES, GOBJECT_LIBRARY)

}  // namespace lazy_gobject

}  // namespace

extern "C" {

gchar* g_base64_encode(const guchar* a, gsize b) { return lazy_glib::entries().g_base64_encode(a, b); }
void g_error_free(GError* a) { lazy_glib::entries().g_error_free(a); }
void g_free(gpointer a) { lazy_glib::entries().g_free(a); }
const gchar* g_get_user_data_dir() { return lazy_glib::entries().g_get_user_data_dir(); }
gboolean g_hash_table_insert(GHashTable* a, gpointer b, gpointer c) {
  return lazy_glib::entries().g_hash_table_insert(a, b, c);
}
GHashTable* g_hash_table_new(GHashFunc a, GEqualFunc b) { return lazy_glib::entries().g_hash_table_new(a, b); }
void g_hash_table_unref(GHashTable* a) { lazy_glib::entries().g_hash_table_unref(a); }
void g_key_file_free(GKeyFile* a) { lazy_glib::entries().g_key_file_free(a); }
gint g_key_file_get_integer(GKeyFile* a, const gchar* b, const gchar* c, GError** d) {
  return lazy_glib::entries().g_key_file_get_integer(a, b, c, d);
}
gchar* g_key_file_get_locale_string(GKeyFile* a, const gchar* b, const gchar* c, const gchar* d, GError** e) {
  return lazy_glib::entries().g_key_file_get_locale_string(a, b, c, d, e);
}
gchar* g_key_file_get_string(GKeyFile* a, const gchar* b, const gchar* c, GError** d) {
  return lazy_glib::entries().g_key_file_get_string(a, b, c, d);
}
gchar** g_key_file_get_string_list(GKeyFile* a, const gchar* b, const gchar* c, gsize* d, GError** e) {
  return lazy_glib::entries().g_key_file_get_string_list(a, b, c, d, e);
}
gboolean g_key_file_has_group(GKeyFile* a, const gchar* b) { return lazy_glib::entries().g_key_file_has_group(a, b); }
gboolean g_key_file_load_from_file(GKeyFile* a, const gchar* b, GKeyFileFlags c, GError** d) {
  return lazy_glib::entries().g_key_file_load_from_file(a, b, c, d);
}
GKeyFile* g_key_file_new() { return lazy_glib::entries().g_key_file_new(); }
void g_key_file_set_list_separator(GKeyFile* a, gchar b) { lazy_glib::entries().g_key_file_set_list_separator(a, b); }
// In parentheses: GLib's header also defines g_str_equal as a macro for direct calls.
gboolean(g_str_equal)(gconstpointer a, gconstpointer b) { return (lazy_glib::entries().g_str_equal)(a, b); }
guint g_str_hash(gconstpointer a) { return lazy_glib::entries().g_str_hash(a); }
void g_strfreev(gchar** a) { lazy_glib::entries().g_strfreev(a); }
gchar* g_utf8_strdown(const gchar* a, gssize b) { return lazy_glib::entries().g_utf8_strdown(a, b); }
gboolean g_utf8_validate(const gchar* a, gssize b, const gchar** c) {
  return lazy_glib::entries().g_utf8_validate(a, b, c);
}

void g_object_unref(gpointer a) { lazy_gobject::entries().g_object_unref(a); }

}  // extern "C"
