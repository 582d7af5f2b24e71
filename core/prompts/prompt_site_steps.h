// The two steps of a sync that read the official public site: its prompt
// shards, and thumbnail addresses for prompts that have none. The sync job
// forgives their failures when the catalogue itself succeeds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/runtime/app_state.h"

namespace tovi {

// A place that may hold the site's library data: a folder or a JSON file,
// with the label of the index page that named it.
struct SiteRoot {
  std::string url;
  std::string label;
};

// Files one discovered address as zero, one or two roots: a manifest or
// index names its folder, images and badges lists name nothing, another
// JSON file is a root itself, and a versioned library data folder is
// tried on the base origin first and where it was found second.
void add_site_root(const std::string& url, const std::string& label, const std::string& base,
                   std::vector<SiteRoot>& primary, std::vector<SiteRoot>& secondary);

// The index pages, their scripts and data, the library folders they name
// and their shards read into items and stored at once at the end; nothing
// is stored when no source gave items. Progress goes into the sync state
// under the ticket, and a changed ticket ends the run with its error.
// The site's prompt shards stored into the library: {"ok", "added",
// "updated", "skills", "skipped", "shards", "totalFetched"}.
Result<Json> sync_site_shards(AppState& app, const std::string& site_origin, const std::vector<std::string>& categories,
                              const std::string& ticket);

// Prompts without a thumbnail address get the site's picture of their
// exact title (only when the origin is on the public site), then the
// pictures of the chosen root categories (none: all) not on disk yet are
// cached, at most `limit` (0: all), 24 at a time with progress under the
// ticket: {"ok", "total", "cached", "failed"}. A URL the policy refuses
// means the public site's own origin.
Result<Json> match_prompt_thumbnails(AppState& app, const std::string& site_origin,
                                     const std::vector<std::string>& categories, int64_t limit,
                                     const std::string& ticket);

}  // namespace tovi
