// The two steps of a sync that read the official public site: its prompt
// shards, and thumbnail addresses for prompts that have none. This build
// reads neither yet; each fails with a sentence saying so, which the sync
// job forgives like any other failure of these steps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/runtime/app_state.h"

namespace tovi {

// The site's prompt shards stored into the library: {"ok", "added",
// "updated", "skills", "skipped", "shards", "totalFetched"}.
Result<Json> sync_site_shards(AppState& app, const std::string& site_origin, const std::vector<std::string>& categories,
                              const std::string& ticket);

// Thumbnails fetched for prompts that have none (limit 0: all):
// {"ok", "total", "cached", "failed"}.
Result<Json> match_prompt_thumbnails(AppState& app, const std::string& site_origin,
                                     const std::vector<std::string>& categories, int64_t limit,
                                     const std::string& ticket);

}  // namespace tovi
