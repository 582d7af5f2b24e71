// The rules every local model run and model download obeys, whichever
// feature owns the model: the model service settings row (validation and
// its JSON form for the settings page), the idle time of resident model
// processes, a memory budget shared by every process of the library and
// enforced with lease files, a free-space check before large writes, and
// the only way to build a model download command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/models/model_service_config.h"
#include "core/net/curl_request.h"
#include "core/runtime/app_state.h"
#include "core/runtime/lock_file.h"
#include "shared/error.h"
#include "shared/json.h"
#include "shared/process.h"

namespace tovi {

// idle_minutes in seconds; 300 when the row cannot be read.
uint64_t model_idle_seconds(AppState& state);

// The budget in bytes: the configured MiB, else three quarters of the
// physical memory, else (unknown memory) 4 GiB.
uint64_t model_memory_budget(const ModelServiceConfig& config, std::optional<uint64_t> physical_memory);
uint64_t model_memory_budget(const ModelServiceConfig& config);

// The settings object of the settings page (eight keys).
Result<Json> model_settings_json(AppState& state);
// Validates every member (in ascending key order, the first failure
// decides), stores all of them or nothing, and answers the new settings.
Result<Json> update_model_settings(AppState& state, const Json& value);

// A live memory reservation: its lease file, locked for as long as this
// stays open. Closing it, or the end of the process, ends the reservation;
// the next acquisition by any process deletes the file.
struct ModelMemoryLease {
  LockFile file;
  std::filesystem::path path;
  uint64_t bytes = 0;
};

// Reserves `bytes` of the library's model memory budget against every live
// lease of every process, or fails with the MiB needed and left.
Result<ModelMemoryLease> acquire_model_memory(AppState& state, uint64_t bytes);

// Fails when the folder's volume has less than `bytes` free for us; passes
// when the free space cannot be asked.
Status ensure_model_disk_space(const std::filesystem::path& folder, uint64_t bytes);

// curl with the hub-only download options and the proxy choice, then the
// caller's transfer options and output, the URL last; the caller runs it.
Result<Command> model_download_command(AppState& state, const std::string& url, const CurlConfig& transfer = {});

// Registers "hfToken" as guarded (settings_store.h): downloads use no user
// token, so a token an older version kept is never answered by `setting`
// and `setSetting` stores none.
void register_model_setting_keys();

}  // namespace tovi
