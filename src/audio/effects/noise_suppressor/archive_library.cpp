// libarchive, loaded when a model archive is first read instead of with the program. With the
// libraries it pulls in (libxml2 and ICU among them), loading it took a share of every start and
// a megabyte of memory in every process, also where no model is ever read. The program links
// it only for its headers: each entry point called is defined here and forwards to the
// library's own, all of them resolved together on the first call.

#include "lib/lazy_library.h"

#include <archive.h>
#include <archive_entry.h>
namespace {

#define TAVRIN_ARCHIVE_ENTRIES(X)     \
  X(archive_entry_filetype)           \
  X(archive_entry_pathname)           \
  X(archive_entry_size)               \
  X(archive_error_string)             \
  X(archive_filter_code)              \
  X(archive_read_data)                \
  X(archive_read_free)                \
  X(archive_read_new)                 \
  X(archive_read_next_header)         \
  X(archive_read_open_memory)         \
  X(archive_read_support_filter_gzip) \
  X(archive_read_support_format_tar)

constexpr const char* ARCHIVE_LIBRARY = "libarchive.so.13";

TAVRIN_LAZY_LIBRARY(TAVRIN_ARCHIVE_ENTRIES, ARCHIVE_LIBRARY)

}  // namespace

extern "C" {

__LA_MODE_T archive_entry_filetype(struct archive_entry* entry) { return entries().archive_entry_filetype(entry); }
const char* archive_entry_pathname(struct archive_entry* entry) { return entries().archive_entry_pathname(entry); }
la_int64_t archive_entry_size(struct archive_entry* entry) { return entries().archive_entry_size(entry); }
const char* archive_error_string(struct archive* a) { return entries().archive_error_string(a); }
int archive_filter_code(struct archive* a, int n) { return entries().archive_filter_code(a, n); }
la_ssize_t archive_read_data(struct archive* a, void* buff, size_t len) {
  return entries().archive_read_data(a, buff, len);
}
int archive_read_free(struct archive* a) { return entries().archive_read_free(a); }
struct archive* archive_read_new(void) { return entries().archive_read_new(); }
int archive_read_next_header(struct archive* a, struct archive_entry** entry) {
  return entries().archive_read_next_header(a, entry);
}
int archive_read_open_memory(struct archive* a, const void* buff, size_t size) {
  return entries().archive_read_open_memory(a, buff, size);
}
int archive_read_support_filter_gzip(struct archive* a) { return entries().archive_read_support_filter_gzip(a); }
int archive_read_support_format_tar(struct archive* a) { return entries().archive_read_support_format_tar(a); }

}  // extern "C"
