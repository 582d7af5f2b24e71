// Live Photo pairs: a JPEG still and a MOV clip belong together only when
// the camera's own metadata says so (the content identifier in the JPEG's
// Apple maker note and in the clip's metadata, and exactly one
// still-image-time sample in the clip); names are never compared. A checked
// pair can be turned into a combined preview (PNG still, H.264 clip and the
// pair report) kept in `.live-previews` until the page reads it once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/app_state.h"

namespace tovi {

// toolboxLiveInspect and toolboxLivePreview: the `live` switch, the pair
// backend and the two pickers first; null when the user cancelled a picker.
Result<Json> live_inspect(AppState& state, const JsonArgs& args);
Result<Json> live_preview(AppState& state, const JsonArgs& args);

// {identifier, stillTime, duration, binding} of a checked pair.
Result<Json> inspect_live_pair(AppState& state, const std::filesystem::path& photo, const std::filesystem::path& clip);

// The content identifier as stored: trailing NULs and white space dropped,
// 16 to 128 of [A-Za-z0-9._-], the UUID form lower-cased.
Result<std::string> check_live_pair_id(std::string_view bytes);

// Where a TIFF directory entry's value lies in `data`.
struct IfdValue {
  uint16_t type = 0;
  uint32_t length = 0;
  uint64_t position = 0;
};
Result<std::optional<IfdValue>> find_ifd_entry(std::string_view data, uint64_t ifd_offset, bool big_endian,
                                               uint16_t tag);

// One QuickTime atom: its four-letter type and its payload (a view into
// the parsed buffer).
struct MovAtom {
  std::string type;
  std::string_view payload;
};
Result<std::vector<MovAtom>> parse_mov_atoms(std::string_view bytes);
// The payload of the only child of `type`.
Result<std::string_view> find_mov_atom(std::string_view bytes, std::string_view type);

// The two file-reading halves of inspect_live_pair, without ffprobe: the
// identifier in the photo's Apple maker note, and how many tracks of the
// clip's `moov` hold a still-image-time key.
Result<std::string> live_photo_identifier(const std::filesystem::path& photo);
Result<size_t> live_clip_still_tracks(const std::filesystem::path& clip);

// The bytes of ffprobe's hexadecimal dump of one packet.
Result<std::string> read_mov_metadata_samples(std::string_view dump);

// Builds a preview of a checked pair: {mode: "live-pair-ready", token}, or
// null when the native job running it was cancelled.
Result<Json> build_live_preview(AppState& state, const std::filesystem::path& photo, const std::filesystem::path& clip);
// The preview of `token` with `image` and `video` data URLs; the preview is
// removed whatever the outcome, so a token answers once.
Result<Json> read_live_preview(AppState& state, const std::string& token);
// Removes owned preview folders older than 600 s (at most 128 entries
// looked at); never follows links, ignores every failure.
void prune_live_previews(const std::filesystem::path& data_dir);
bool is_owned_live_preview(const std::filesystem::path& folder);

// Runs between the conversions of a build and the second hashing of its
// sources; tests change a source here. None by default.
void set_live_preview_rehash_hook(std::function<void()> hook);

}  // namespace tovi
