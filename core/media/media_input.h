// The input builder of every ffmpeg and ffprobe run lives in the shared
// folder, so that the desktop program's runs use it too; the core's media
// code includes it from here.
#pragma once

#include "shared/media_input.h"
