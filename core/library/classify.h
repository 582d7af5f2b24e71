// Sorting of assets without the user's help: a version group from the file
// name (poster_V2 and poster_final in one folder are versions of one piece),
// an asset type from words in the path, and an average colour with its
// colour word. Ingest classifies every probed asset; renames recompute the
// group. Values the user set by hand are never overwritten.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/media/poster_pixels.h"
#include "core/runtime/app_state.h"
#include "shared/error.h"

namespace tovi {

// Parent folder, U+0001, kind, U+0001 and the file stem without its trailing
// version words and numbers; none for a stem shorter than two characters or
// a generic one ("image", "untitled", ...).
std::optional<std::string> version_group_key(const std::filesystem::path& path, std::string_view kind);

// The type (参考, 人物, ... 配音) whose word the lower-cased path text holds
// first in the table's order, or the empty text.
std::string asset_type_for_path(const std::filesystem::path& path);

// Writes `grp` and `atype` of asset `id` (unless set by hand) and, for every
// kind but "audio", `color` and `hue` from `colour`. Without a colour the
// stored one stays: this runs inside ingest's transaction, where no child
// process may run, so the caller measures it first with poster_colour.
Status classify_asset(AppState& state, int64_t id, const std::filesystem::path& path, std::string_view kind,
                      std::optional<Rgb> colour);

// Exposed for tests only; not part of this module's interface.
// The colour word (黑, 白, 灰, 红, 橙, 黄, 绿, 青, 蓝, 紫, 粉) of one pixel.
std::string hue_word(uint8_t red, uint8_t green, uint8_t blue);

// "#rrggbb" in lower-case hexadecimal.
std::string colour_text(Rgb colour);

}  // namespace tovi
