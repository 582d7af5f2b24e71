// The ffmpeg filters that show a still picture upright from its EXIF-style
// orientation (1 to 8: how the stored picture is turned or mirrored). The
// core's ffmpeg road and the media worker put them first in the poster's
// filter chain, so both make the same upright picture.
#pragma once

#include <string_view>

namespace tovi {

// The filters with a trailing comma, or an empty text for 1 and for a value
// outside 1 to 8.
constexpr std::string_view orientation_filters(int orientation) {
  switch (orientation) {
    case 2:
      return "hflip,";
    case 3:
      return "hflip,vflip,";
    case 4:
      return "vflip,";
    case 5:  // across the main diagonal
      return "transpose=cclock_flip,";
    case 6:  // a quarter turn clockwise
      return "transpose=clock,";
    case 7:  // across the other diagonal
      return "transpose=clock_flip,";
    case 8:  // a quarter turn counter-clockwise
      return "transpose=cclock,";
    default:
      return "";
  }
}

}  // namespace tovi
