#pragma once
// A shared library opened on its first use instead of with the program: the program links only
// its headers, defines the entry points it calls and forwards each to the library's own, all of
// them resolved together on the first call. A library or a symbol that is missing ends the
// program there, with the loader's text, as a library missing at start would have.
//
//   void* avcodec = lib::open_library("libavcodec.so.59");
//   lib::resolve(avcodec, "libavcodec.so.59", "avcodec_open2", entries.avcodec_open2);

#include "lib/panic_hook.h"

#include <fmt/format.h>

#include <dlfcn.h>

namespace tavrin::lib {

// Lazy binding: binding every function of such a library and of those it needs up front costs
// milliseconds that its first use should not pay.
inline void* open_library(const char* name) {
  void* library = ::dlopen(name, RTLD_LAZY | RTLD_LOCAL);
  if (!library) {
    const char* why = ::dlerror();
    panic(fmt::format("load {}: {}", name, why ? why : "unknown error"));
  }
  return library;
}

template <typename F>
void resolve(void* library, const char* library_name, const char* name, F& slot) {
  void* found = ::dlsym(library, name);
  if (!found) panic(fmt::format("load {}: no symbol {}", library_name, name));
  slot = reinterpret_cast<F>(found);
}

}  // namespace tavrin::lib

// For an X-macro list of the entry points a program calls: one pointer per entry, typed as the
// library's own declaration of it.
#define TAVRIN_LAZY_SLOT(name) decltype(&::name) name = nullptr;

// Defines, for the library `library_name` whose entry points the X-macro `list` names, `struct
// Entries` and `const Entries& entries()`, which opens the library and resolves every entry on
// its first call. Meant for the unnamed namespace of the file that forwards the entry points.
#define TAVRIN_LAZY_LIBRARY(list, library_name)                          \
  struct Entries {                                                       \
    list(TAVRIN_LAZY_SLOT)                                               \
  };                                                                     \
  const Entries& entries() {                                             \
    static const Entries loaded = [] {                                   \
      Entries lazy_entries;                                              \
      const char* const lazy_name = library_name;                        \
      void* const lazy_library = ::tavrin::lib::open_library(lazy_name); \
      list(TAVRIN_LAZY_RESOLVE) return lazy_entries;                     \
    }();                                                                 \
    return loaded;                                                       \
  }
#define TAVRIN_LAZY_RESOLVE(name) ::tavrin::lib::resolve(lazy_library, lazy_name, #name, lazy_entries.name);
