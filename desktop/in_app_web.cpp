/*
 * Picks the tab in which an outside address opens. The sender's window is considered before the
 * new-window flag, and with neither asked for an existing in-app tab is reused; when there is
 * none, a new window is opened.
 */
#include "desktop/in_app_web.h"

#include <webkit2/webkit2.h>

#include "desktop/event_loop_state.h"
#include "desktop/window_tabs.h"
#include "desktop/workspace_windows.h"

namespace tovi {

namespace {

// The oldest in-app browser tab: the lowest id with an in-app address.
std::optional<TabId> oldest_in_app_tab(const WindowTable& table) {
  // The first match is the lowest id as long as tabs is walked in ascending order.
  for (const auto& [id, tab] : table.tabs)
    if (tab.in_app_address) return id;
  return std::nullopt;
}

Status open_in_tab(EventLoopState& loop, bool reuse, WindowId window, const user_event::OpenInAppWeb& request) {
  auto opened =
      create_workspace_window(loop, reuse, window, request.title, WindowContent{{}, std::nullopt, request.address});
  if (!opened) return std::move(opened).error();
  return {};
}

}  // namespace

Status open_in_app_web(EventLoopState& loop, const user_event::OpenInAppWeb& request) {
  if (request.in_sender_window) {
    const auto window = tab_window(loop.windows, request.reply.tab);
    // When the sender's tab has no window any more, reuse is false and the 0 is only a filler.
    return open_in_tab(loop, window.has_value(), window.value_or(0), request);
  }
  if (request.new_window) return open_in_tab(loop, false, 0, request);
  const auto reused = oldest_in_app_tab(loop.windows);
  if (!reused) return open_in_tab(loop, false, 0, request);
  Tab& tab = loop.windows.tabs.at(*reused);
  tab.in_app_address = request.address;
  tab.title = request.title;
  webkit_web_view_load_uri(tab.view, request.address.c_str());
  return select_tab(loop, *reused, false);
}

}  // namespace tovi
