// Decoders of the image formats ffmpeg cannot read itself: the size of a
// HEIC/HEIF file and a PNG rendition of a HEIC/HEIF or JPEG XL file, which
// the library's preview cache (preview_cache_path) keeps in the file's
// place for probing and viewing. The decoders are toolbox work (they run the
// HEIF helper and the JPEG XL programs on the toolbox's runner) and the
// library sits below the toolbox, so start-up hands them in here.
#pragma once

#include <filesystem>
#include <optional>

#include "core/runtime/app_state.h"
#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

struct PreviewDecoders {
  // {"width","height","alpha","bits"} of a HEIC or HEIF file.
  Result<Json> (*heic_info)(AppState& state, const std::filesystem::path& source);
  // Write the PNG rendition of `source` at `target`.
  Status (*decode_heic_preview)(AppState& state, const std::filesystem::path& source,
                                const std::filesystem::path& target);
  Status (*jxl_preview)(AppState& state, const std::filesystem::path& source, const std::filesystem::path& target);
};

// Called once at start-up, before any thread reads the table. Until then
// (and in a program that never installs them) every decoder fails.
void install_preview_decoders(const PreviewDecoders& decoders);
const PreviewDecoders& preview_decoders();

// The facts ffprobe would give for a HEIC or HEIF file, made from
// heic_info: one "hevc" video stream of its size, alpha and bit depth in a
// "heif" container. None when the helper cannot read the file.
std::optional<Json> heic_probe_facts(AppState& state, const std::filesystem::path& source);

}  // namespace tovi
