// Format extensions: the fixed table of seven formats the library cannot
// show itself, each with an on/off switch in `tool_state` ("off:" + id
// holding JSON true), and the previews or outside programs that show them:
// a PNG for video, JPEG XL and EPS (cached in `tool-previews` under the
// file's fingerprint), the EPUB reader, Ruffle for SWF, and the desktop's
// default application for office documents and single Live Photo files.
// The Live Photo pair methods share the `live` row and its switch.
#pragma once

#include <filesystem>
#include <string>

#include "core/runtime/app_state.h"

namespace tovi {

// toolboxFormats: the table with each format's switch and what it needs
// now; the options' `nativePicker` says whether the host has a picker.
Result<Json> list_formats(AppState& state, const Json& options);
// toolboxFormatToggle: [id, on, options]; switching on needs what the
// format needs, switching off never fails.
Result<Json> toggle_format(AppState& state, const JsonArgs& args);
// toolboxPreview: [id, host path]: the file the host's picker chose, shown
// the format's way (a PNG, the book, Ruffle or the default application);
// null when the user cancelled.
Result<Json> preview_format(AppState& state, const JsonArgs& args);

// The cache and book key of a file: SHA-256 (lower-case hex) of
// "<path>-<size>-SystemTime { intervals: N }", N the last-write time in
// 100 ns units since 1601-01-01 UTC. The text is kept as it was first
// written so that stored reading positions stay reachable.
Result<std::string> file_fingerprint(const std::filesystem::path& path);

}  // namespace tovi
