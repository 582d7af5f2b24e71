// Bicubic enlargement of one float plane, for the output alpha of the CPU
// upscaler: Keys' cubic with a = -0.75, pixel centres at half-pixel
// positions, and taps beyond an edge taking the edge pixel.
#pragma once

#include <vector>

namespace tovi::esrgan {

struct Plane {
  int w = 0;
  int h = 0;
  std::vector<float> data;  // rows top to bottom
};

// The plane resized to out_w × out_h (both at least 1); an empty plane when
// the memory cannot be had.
Plane resize_bicubic(const Plane& source, int out_w, int out_h);

}  // namespace tovi::esrgan
