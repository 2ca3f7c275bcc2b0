/*
 * Decodes an image through GdkPixbuf and scans it row by row into a cairo region, which the caller
 * then owns and must destroy. width and height are written only on success.
 */
#include "shell/plugins/window_shape.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace sarvo::shell {

cairo_region_t* RegionFromImage(const std::string& path, int* width, int* height) {
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (image == nullptr) {
    if (error) g_error_free(error);
    return nullptr;
  }
  const int w = gdk_pixbuf_get_width(image);
  const int h = gdk_pixbuf_get_height(image);
  const int stride = gdk_pixbuf_get_rowstride(image);
  const int channels = gdk_pixbuf_get_n_channels(image);
  const guchar* pixels = gdk_pixbuf_read_pixels(image);
  // Colour is compared as three 8-bit samples, so other layouts are refused; an alpha channel is
  // stepped over and plays no part.
  if (gdk_pixbuf_get_bits_per_sample(image) != 8 || channels < 3) {
    g_object_unref(image);
    return nullptr;
  }
  cairo_region_t* region = cairo_region_create();
  for (int y = 0; y < h; ++y) {
    const guchar* row = pixels + static_cast<size_t>(y) * static_cast<size_t>(stride);
    int x = 0;
    while (x < w) {
      auto white = [&](int i) {
        const guchar* p = row + static_cast<size_t>(i) * static_cast<size_t>(channels);
        return p[0] == 0xFF && p[1] == 0xFF && p[2] == 0xFF;
      };
      while (x < w && white(x)) ++x;
      // With w = 5 and white at 0 and 3, the runs are {1, y, 2, 1} and {4, y, 1, 1}. Trailing
      // white leaves start equal to w and adds nothing.
      const int start = x;
      while (x < w && !white(x)) ++x;
      if (x > start) {
        const cairo_rectangle_int_t run{start, y, x - start, 1};
        cairo_region_union_rectangle(region, &run);
      }
    }
  }
  g_object_unref(image);
  *width = w;
  *height = h;
  return region;
}

}  // namespace sarvo::shell
