// The program's top-level windows and the web views of their tabs: the two
// web contexts, frameless windows that cascade, workspace pages with the
// `tovi` scheme, the page-message bridge script, the navigation rule and
// the dropped-file record. UI thread only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/event_loop_state.h"
#include "desktop/tool_inspector.h"
#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// What a new tab shows: the workspace page with its query, an inspector,
// or an outside address in the in-app browser.
struct WindowContent {
  std::string query;
  std::optional<InspectorRequest> inspector;
  std::optional<std::string> in_app_address;
};

// The two web contexts of a run, each with its own data folder under the
// state folder; our schemes go on the workspace context only.
Status create_web_contexts(EventLoopState& loop, const std::filesystem::path& state_dir);

// A hidden, frameless top-level window (1260 × 800, at least 860 × 540),
// placed at (offset + 80, offset + 60) when the offset is above 0.
Result<GtkWidget*> create_app_window(EventLoopState& loop, const std::string& title, double cascade_offset);

// A new tab of a workspace page, in a new window or (reuse) in `window`;
// answers the new tab's id.
Result<TabId> create_workspace_window(EventLoopState& loop, bool reuse, WindowId window, const std::string& title,
                                      const WindowContent& content);

// Answers a page request that opened a window or changed tabs.
void reply_window_result(EventLoopState& loop, const ReplyTarget& target, const Status& outcome);

// Gives a tab that shares its window a window of its own.
Status detach_tab_window(EventLoopState& loop, TabId tab);

// The page address of a workspace tab with this query.
std::string workspace_page_address(const std::string& query);

// The dropped-file records ({name, path}) of these paths, in order.
Json dropped_paths_json(const std::vector<std::string>& paths);

}  // namespace tovi
