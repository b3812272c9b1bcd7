/*
 * Draws the window icon pixel by pixel: a rounded square with a vertical colour gradient and a
 * soft white ring at its centre.
 */
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

namespace dravelle::app {

// The window icon, drawn at start: 256 by 256 RGBA, a rounded tile with a ring.
GdkPixbuf* make_icon() {
  constexpr int kSize = 256;
  GdkPixbuf* pix = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kSize, kSize);
  if (!pix) return nullptr;
  const int stride = gdk_pixbuf_get_rowstride(pix);
  guchar* px = gdk_pixbuf_get_pixels(pix);
  const double c = (kSize - 1) / 2.0, half = 120.0, radius = 44.0;
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      guchar* p = px + y * stride + x * 4;
      // Distance outside the rounded square (negative inside).
      double dx = std::max(std::abs(x - c) - (half - radius), 0.0);
      double dy = std::max(std::abs(y - c) - (half - radius), 0.0);
      double outside = std::hypot(dx, dy) - radius;
      // outside runs from -0.5 to 0.5 across the tile edge, so alpha falls from 1 to 0 over one
      // pixel, smoothing the edge.
      double alpha = std::clamp(0.5 - outside, 0.0, 1.0);
      double ring = std::abs(std::hypot(x - c, y - c) - 62.0);
      // White is full within 11 pixels of radius 62 and fades out at 12, giving a ring about 24
      // pixels wide.
      double white = std::clamp(12.0 - ring, 0.0, 1.0);
      double t = double(y) / kSize;
      p[0] = guchar((1 - white) * (30 + 20 * t) + white * 255);
      p[1] = guchar((1 - white) * (140 - 40 * t) + white * 255);
      p[2] = guchar((1 - white) * (130 + 40 * t) + white * 255);
      p[3] = guchar(alpha * 255);
    }
  }
  return pix;
}

}  // namespace dravelle::app
