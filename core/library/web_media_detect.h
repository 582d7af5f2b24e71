// What media the web view hands over, decided from the bytes alone: still
// images, ISO base media (HEIF, AVIF, MP4, QuickTime, M4A), WebM, WAV and
// MP3, each checked for completeness and size before anything is written,
// and matched against the MIME type the page declared. Web media intake
// calls it before it stages a file; it has no side effects.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/media/formats/iso_boxes.h"
#include "shared/error.h"

namespace tovi {

// Any web media, and a still image within it.
inline constexpr size_t kWebMediaMaxBytes = 50331648;  // 48 MiB
inline constexpr size_t kWebImageMaxBytes = 16777216;  // 16 MiB

// The extension the staged file gets ("jpg", "png", "gif", "bmp", "webp",
// "heic", "avif", "mov", "mp4", "m4a", "webm", "wav", "mp3"), or the reason
// the bytes are refused. `declared` is the page's MIME type, compared
// exactly; empty and "application/octet-stream" accept any type.
Result<std::string> detect_web_media(std::string_view bytes, std::string_view declared);

// Exposed for tests only; not part of this module's interface.
// The boxes of `data` when they cover it exactly (at most 2048), else none.
std::optional<std::vector<IsoBox>> parse_iso_boxes(std::string_view data);
// The length of the MPEG audio Layer III frame whose header starts `data`.
std::optional<size_t> mp3_frame_length(std::string_view data);

}  // namespace tovi
