// librsvg and cairo, loaded on the first icon drawn instead of with the program. With the
// libraries they pull in (pango, harfbuzz, fontconfig, freetype, X11, image codecs: about fifty),
// loading them took a large share of every start, also of every run that draws no icon. The
// program links neither: each entry point it calls is defined here and forwards to the
// library's own, all of them resolved together on the first call.

#include "lib/lazy_library.h"

#include <cairo.h>
#include <librsvg/rsvg.h>

namespace {

#define TAVRIN_RSVG_ENTRIES(X)                \
  X(rsvg_handle_get_intrinsic_dimensions)     \
  X(rsvg_handle_get_intrinsic_size_in_pixels) \
  X(rsvg_handle_new_from_data)                \
  X(rsvg_handle_render_document)

#define TAVRIN_CAIRO_ENTRIES(X) \
  X(cairo_create)               \
  X(cairo_destroy)              \
  X(cairo_image_surface_create) \
  X(cairo_scale)                \
  X(cairo_status)               \
  X(cairo_surface_destroy)      \
  X(cairo_surface_flush)        \
  X(cairo_surface_status)       \
  X(cairo_surface_write_to_png_stream)

struct Entries {
  TAVRIN_RSVG_ENTRIES(TAVRIN_LAZY_SLOT)
  TAVRIN_CAIRO_ENTRIES(TAVRIN_LAZY_SLOT)
};

constexpr const char* RSVG_LIBRARY = "librsvg-2.so.2";
constexpr const char* CAIRO_LIBRARY = "libcairo.so.2";

using tavrin::lib::open_library;
using tavrin::lib::resolve;

const Entries& entries() {
  static const Entries loaded = [] {
    Entries e;
    void* rsvg = open_library(RSVG_LIBRARY);
    void* cairo = open_library(CAIRO_LIBRARY);
#define TAVRIN_RESOLVE_RSVG(name) resolve(rsvg, RSVG_LIBRARY, #name, e.name);
#define TAVRIN_RESOLVE_CAIRO(name) resolve(cairo, CAIRO_LIBRARY, #name, e.name);
    TAVRIN_RSVG_ENTRIES(TAVRIN_RESOLVE_RSVG)
    TAVRIN_CAIRO_ENTRIES(TAVRIN_RESOLVE_CAIRO)
#undef TAVRIN_RESOLVE_RSVG
#undef TAVRIN_RESOLVE_CAIRO
    return e;
  }();
  return loaded;
}

}  // namespace

extern "C" {

// librsvg
void rsvg_handle_get_intrinsic_dimensions(RsvgHandle* handle, gboolean* out_has_width, RsvgLength* out_width,
                                          gboolean* out_has_height, RsvgLength* out_height, gboolean* out_has_viewbox,
                                          RsvgRectangle* out_viewbox) {
  entries().rsvg_handle_get_intrinsic_dimensions(handle, out_has_width, out_width, out_has_height, out_height,
                                                 out_has_viewbox, out_viewbox);
}
gboolean rsvg_handle_get_intrinsic_size_in_pixels(RsvgHandle* handle, gdouble* out_width, gdouble* out_height) {
  return entries().rsvg_handle_get_intrinsic_size_in_pixels(handle, out_width, out_height);
}
RsvgHandle* rsvg_handle_new_from_data(const guint8* data, gsize data_len, GError** error) {
  return entries().rsvg_handle_new_from_data(data, data_len, error);
}
gboolean rsvg_handle_render_document(RsvgHandle* handle, cairo_t* cr, const RsvgRectangle* viewport, GError** error) {
  return entries().rsvg_handle_render_document(handle, cr, viewport, error);
}

// cairo
cairo_t* cairo_create(cairo_surface_t* target) { return entries().cairo_create(target); }
void cairo_destroy(cairo_t* cr) { entries().cairo_destroy(cr); }
cairo_surface_t* cairo_image_surface_create(cairo_format_t format, int width, int height) {
  return entries().cairo_image_surface_create(format, width, height);
}
void cairo_scale(cairo_t* cr, double sx, double sy) { entries().cairo_scale(cr, sx, sy); }
cairo_status_t cairo_status(cairo_t* cr) { return entries().cairo_status(cr); }
void cairo_surface_destroy(cairo_surface_t* surface) { entries().cairo_surface_destroy(surface); }
void cairo_surface_flush(cairo_surface_t* surface) { entries().cairo_surface_flush(surface); }
cairo_status_t cairo_surface_status(cairo_surface_t* surface) { return entries().cairo_surface_status(surface); }
cairo_status_t cairo_surface_write_to_png_stream(cairo_surface_t* surface, cairo_write_func_t write_func,
                                                 void* closure) {
  return entries().cairo_surface_write_to_png_stream(surface, write_func, closure);
}

}  // extern "C"
