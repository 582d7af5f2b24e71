// The facts of an opened media file in the shape of ffprobe's
// `-show_format -show_streams -of json` output, member for member and with
// its value texts ("duration":"1.000000", "sample_rate":"44100"), so that
// what the core stores from them is the same as from ffprobe. main.cpp
// calls it once per request, before any frame is read.
#pragma once

#include <nlohmann/json.hpp>

#include "helpers/tovi-media-worker/media_input.h"

namespace tovi::media_worker {

// Null where ffprobe would have failed: no stream information, or a
// decoder that would not open.
nlohmann::json probe_facts(const MediaInput& input);

}  // namespace tovi::media_worker
