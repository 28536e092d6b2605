#pragma once
// The window's 32 x 32 RGBA icon, drawn at start: a near-black rounded square with a violet key.

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace vorsel::desktop::shell {

GdkPixbuf* make_window_icon();  // caller owns the reference

}  // namespace vorsel::desktop::shell
