// A window shape from a bitmap: every run of pixels that is not pure white
// in a row becomes a one-pixel-high rectangle of the region.
#ifndef SARVO_SHELL_PLUGINS_WINDOW_SHAPE_H_
#define SARVO_SHELL_PLUGINS_WINDOW_SHAPE_H_

#include <cairo.h>

#include <string>

namespace sarvo::shell {

// The region of the image at path and its size; null when it cannot be
// read as an image.
cairo_region_t* RegionFromImage(const std::string& path, int* width, int* height);

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_PLUGINS_WINDOW_SHAPE_H_
