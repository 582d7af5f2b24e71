// What a tool, a flow step or a format extension needs and whether this
// machine has it: ffmpeg and ffprobe with their encoders and muxers, the
// helper programs, outside viewers, default applications. Answers are the
// JSON records the page shows; the catalogue, tool runs, flows and
// extensions use them to refuse work. Never fails: a missing piece is an
// unavailable record with its reason.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/runtime/app_state.h"

namespace tovi {

// {id, label, available, reason}; the reason is empty when available.
Json requirement_record(const std::string& id, const std::string& label, bool available, const std::string& reason);
// {available, reason, requirements}: the unmet reasons joined by "；".
Json requirement_summary(Json requirements);
// Fails with the summary's reason (or "当前组件不可用") unless available.
Status require_available(const Json& summary);

Json native_tool_requirement(const AppState& state, const std::string& name, const std::string& label);
// "encoder:<name>": available when ffmpeg lists the encoder.
Json probe_ffmpeg_encoder(const AppState& state, const std::string& encoder);
// The muxers of the installation's ffmpeg, or none when it cannot be run.
std::optional<std::set<std::string>> ffmpeg_muxers(const AppState& state);

Json tool_requirements(AppState& state, const std::string& tool_id);
// The setup record shown beside a tool: the model's status for cutout and
// erase, the upscaler's setup for upscale, else null.
Json tool_setup(AppState& state, const std::string& tool_id);
// The tool's requirement summary plus its `setup` record; never fails.
Json tool_status(AppState& state, const std::string& tool_id);
Json tool_options(AppState& state, const std::string& tool_id);
// The tool's requirements plus one record for each chosen option value.
Json check_tool_option(AppState& state, const std::string& tool_id, const Json& options);
// What a format extension needs; `host_picker` is the request's nativePicker.
Json format_requirements(AppState& state, const std::string& format_id, bool host_picker);
Json live_preview_backend(AppState& state);

// A Ghostscript (`gs`) that answers "--version", or none.
std::optional<std::filesystem::path> find_ghostscript(const AppState& state);
// True when one of the format's typical extensions has a default application.
bool has_default_app(const std::string& format_id);

}  // namespace tovi
