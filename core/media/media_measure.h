// What ingest learns of one media file before its write transaction: the
// probe facts, the poster, its colour and its visual print. They come from
// the resident tovi-media-worker of the calling pool thread in one decode,
// or, when no worker can be started, from ffprobe and ffmpeg as before.
// The measure pool calls it; it touches no database.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/media/media_probe.h"
#include "core/media/media_worker_client.h"
#include "core/media/poster_pixels.h"
#include "shared/error.h"

namespace tovi {

struct MediaMeasure {
  ProbeResult probe;
  std::optional<Rgb> colour;         // not for audio
  std::optional<std::string> print;  // images only, kVisualPrintBytes
  std::optional<UserError> error;    // ffmpeg could not be started for the colour
};

// What one pool thread keeps between files: its worker, the private folder
// the worker writes posters into, and when to try again after a worker
// that could not be started.
struct MeasureSlot {
  MediaWorker worker;
  std::filesystem::path scratch;
  std::chrono::steady_clock::time_point retry_after{};
};

// Measures `input` (a file of `kind`: "image", "video" or "audio"; the
// probe's `kind` says what it turned out to be: a video file of sound alone
// is measured as audio). With a slot the worker road is taken; without one, or when the worker cannot be
// started, the programs' road. A worker that times out or dies on the file
// makes it a failed probe (no facts, no poster); the next call starts a
// new worker.
MediaMeasure measure_media(MeasureSlot* slot, const std::filesystem::path& resources,
                           const std::filesystem::path& input, std::string_view kind);

// The 16x16 print of a thumbnail file the core wrote (a JPEG), for the
// duplicate index: decoded by the slot's worker, or by ffmpeg when there is
// no slot, no worker can be started or the worker could not decode it.
// None when neither gives 768 bytes.
std::optional<std::string> measure_thumbnail_print(MeasureSlot* slot, const std::filesystem::path& resources,
                                                   const std::filesystem::path& thumbnail);

// Ends the slot's worker when it has been idle for its idle time (now), and
// removes its scratch folder with it.
void close_measure_slot_if_idle(MeasureSlot& slot, std::chrono::steady_clock::time_point now);
void close_measure_slot(MeasureSlot& slot);

}  // namespace tovi
