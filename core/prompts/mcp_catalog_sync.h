// One pull of a remote prompt service's whole catalogue over MCP: its
// prompts, its read-only catalogue tools (categories, listings page by page,
// details by id) and its readable resources, each loop within a fixed
// ceiling, then one store of everything found. Progress goes into the sync
// state under the run's ticket; a changed ticket ends the run before
// anything is stored.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/prompts/catalog_walk.h"
#include "core/runtime/app_state.h"

namespace tovi {

// Ceilings of one run.
inline constexpr size_t kMaxPromptListPages = 200;
inline constexpr size_t kMaxPromptGets = 5000;
inline constexpr size_t kMaxToolListPages = 50;
inline constexpr size_t kMaxPagesPerVariant = 100;
// Listing calls of all tools together, so that a service with many tools
// and categories cannot hold a run for hours.
inline constexpr size_t kMaxListingCalls = 2000;
inline constexpr size_t kMaxDetailCalls = 2000;
inline constexpr size_t kMaxResourceListPages = 100;
inline constexpr size_t kMaxResourceReads = 1000;

struct McpSyncRequest {
  std::string url;
  std::optional<std::string> token;
  std::vector<std::string> categories;  // root names to keep; empty: all
  bool sync_skills = false;
  std::optional<std::filesystem::path> skills_folder;  // none: the skills library
  std::string ticket;                                  // the run's progress ticket
};

struct McpSyncResult {
  Json counters;                   // ok, added, updated, skills, skipped, totalFetched
  std::optional<UserError> error;  // set when the run failed
  bool needs_authorization = false;
  bool ok() const { return !error; }
};

McpSyncResult sync_mcp_catalog(AppState& app, const McpSyncRequest& request);

// What a run has gathered, each list without repeats: items by (title,
// text), references by id, ":" and title, categories by name.
struct CatalogAccumulators {
  std::vector<CatalogItem> items;
  std::set<std::pair<std::string, std::string>> item_keys;
  std::vector<CatalogItemRef> refs;
  std::set<std::string> ref_keys;
  std::vector<std::string> categories;
  std::set<std::string> category_keys;
};
// Appends the batch's new elements in its order; answers the number of new
// items plus new references (new category names are not counted).
size_t merge_catalog_batch(CatalogAccumulators& acc, CatalogCollector batch);

// Writes "syncing" and the message under the ticket: fails with the cancel
// message once the ticket is no longer the stored one.
Status report_sync_progress(AppState& app, const std::string& ticket, const std::string& message);

}  // namespace tovi
