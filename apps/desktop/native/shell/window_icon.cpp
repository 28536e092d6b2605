#include "apps/desktop/native/shell/window_icon.hpp"

#include <gdk/gdk.h>

#include <cmath>

namespace vorsel::desktop::shell {

GdkPixbuf* make_window_icon() {
  constexpr int kSize = 32;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
  cairo_t* cr = cairo_create(surface);
  const double r = 6;
  cairo_new_sub_path(cr);
  cairo_arc(cr, kSize - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, kSize - r, kSize - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, kSize - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0.07, 0.07, 0.08);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.545, 0.361, 0.965);
  cairo_set_line_width(cr, 3);
  cairo_arc(cr, 11, 16, 5, 0, 2 * M_PI);
  cairo_stroke(cr);
  cairo_move_to(cr, 16, 16);
  cairo_line_to(cr, 27, 16);
  cairo_move_to(cr, 25, 16);
  cairo_line_to(cr, 25, 21);
  cairo_move_to(cr, 21, 16);
  cairo_line_to(cr, 21, 20);
  cairo_stroke(cr);
  cairo_destroy(cr);
  GdkPixbuf* icon = gdk_pixbuf_get_from_surface(surface, 0, 0, kSize, kSize);
  cairo_surface_destroy(surface);
  return icon;
}

}  // namespace vorsel::desktop::shell
