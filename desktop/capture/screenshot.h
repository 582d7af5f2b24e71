// Screenshots: one frame of a picked window or monitor turned into a PNG,
// and the request a screenshot picker completes exactly once. The pixel
// checks and the conversion to RGBA serve the recording's frames too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "desktop/capture/x11_capture.h"
#include "shared/error.h"

namespace tovi {

// A screenshot: PNG bytes and the image's size.
struct SnapshotPng {
  std::vector<uint8_t> png;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Tightly packed RGBA pixels, rows top to bottom.
struct RgbaImage {
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

// A screenshot's size: each side 1..16,384 and at most 33,554,432 pixels.
Status check_snapshot_size(uint64_t width, uint64_t height);

// The rows of a read image (`row_pitch` bytes apart, `available` bytes in
// all) as tightly packed RGBA: bytes B, G, R, X become R, G, B, 255.
Result<std::vector<uint8_t>> check_snapshot_buffer(const uint8_t* data, size_t available, uint64_t row_pitch,
                                                   uint32_t width, uint32_t height);

// A grabbed frame's pixels as RGBA at the target's size, after the checks
// of its size and pixel format. `cancel` may be null.
Result<RgbaImage> read_staging_frame(const GrabbedFrame& frame, const std::atomic<bool>* cancel,
                                     std::chrono::steady_clock::time_point deadline);

// RGBA pixels as a PNG: fast compression, adaptive row filters, at most 64 MiB.
Result<std::vector<uint8_t>> encode_png(const RgbaImage& image);

// A grabbed frame as a screenshot.
Result<SnapshotPng> encode_snapshot_png(const GrabbedFrame& frame, const std::atomic<bool>* cancel,
                                        std::chrono::steady_clock::time_point deadline);

// Captures the item's first frame as a PNG within 10 s, on the calling
// (worker) thread. `cancel` is watched throughout.
Result<SnapshotPng> capture_snapshot_png(const CaptureItem& item, std::shared_ptr<std::atomic<bool>> cancel);

// What a screenshot request completes with.
struct SnapshotCancelled {};
using SnapshotResult = std::variant<SnapshotPng, SnapshotCancelled, UserError>;

// A screenshot request, shared by the picker, its monitor, the capture and
// the cancel path; whoever completes it first wins.
struct SnapshotRequest {
  std::mutex completion_lock;
  std::function<void(SnapshotResult)> completion;  // taken by the first completion
  std::mutex stop_lock;
  std::function<void()> monitor_stop;  // ends the picker monitor; taken by the first completion
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

std::shared_ptr<SnapshotRequest> make_snapshot_request(std::function<void(SnapshotResult)> completion,
                                                       std::function<void()> monitor_stop);

// Completes the request once: stops the picker monitor, then calls the
// completion with `result` on a thread of its own. Later calls change nothing.
void complete_snapshot_request(const std::shared_ptr<SnapshotRequest>& request, SnapshotResult result);

// Sets the request's cancel flag, asks the picker to close (its failure is
// ignored) and completes the request as cancelled.
void cancel_snapshot(const std::function<void()>& cancel_picker, const std::shared_ptr<SnapshotRequest>& request);

}  // namespace tovi
