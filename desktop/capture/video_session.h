// One screen or window recording from the picked target to the finished
// MP4: the grabber reads the target, a fixed frame clock sends the newest
// frame (fitted into the encoder's size) with the index of the output
// frame it stands for, and the recording ends on a stop request, its limit
// or the target's end. Runs on the recording thread the picker starts.
#pragma once

#include <memory>

#include "desktop/capture/recording_control.h"
#include "desktop/capture/x11_capture.h"
#include "shared/error.h"

namespace tovi {

// Records `item` under `control`. With `publish` the result is the video
// under its final name; without, the kept partial video that the sound mux
// takes next.
Result<RecordingResult> run_video_session(const CaptureItem& item, const RecordingOptions& options,
                                          const std::shared_ptr<RecordingControl>& control, bool publish);

// A recording without sound: the published video.
Result<RecordingResult> run_video_only_recording(const CaptureItem& item, const RecordingOptions& options,
                                                 const std::shared_ptr<RecordingControl>& control);

}  // namespace tovi
