// The window table's operations on real windows: registering, selecting,
// closing and moving tabs, laying out a window's views, and the tab strip
// page (the "tovi-tabs" scheme) with its messages. UI thread only; the
// decisions themselves are window_table's.
#pragma once

#include "desktop/event_loop_state.h"
#include "desktop/window_table.h"
#include "shared/error.h"

namespace tovi {

// The window id the table uses for a toolkit window.
WindowId window_id_of(GtkWidget* window);
GtkWidget* window_of(const EventLoopState& loop, WindowId window);

Status insert_tab(EventLoopState& loop, TabId id, Tab tab);
Status select_tab(EventLoopState& loop, TabId tab, bool keyboard);
Status refresh_window(EventLoopState& loop, WindowId window);
Status layout_window(EventLoopState& loop, WindowId window);
Status push_tabs_to_strip(EventLoopState& loop, WindowId window);
Status create_tab_strip(EventLoopState& loop, WindowId window);
Status toggle_tab_bar(EventLoopState& loop, TabId tab);
// Both answer whether the run should end.
bool close_tab(EventLoopState& loop, TabId tab, bool keep_main_in_tray);
bool close_window(EventLoopState& loop, WindowId window, bool keep_main_in_tray);
// A window's close request (its close button, the window manager): drops
// its share, answers null to a screenshot picker one of its tabs opened,
// then closes it; ends the loop when that was the last word.
void handle_close_request(EventLoopState& loop, WindowId window);
void drop_empty_window(EventLoopState& loop, WindowId window);
Status move_tab_to_window(EventLoopState& loop, TabId tab, WindowId target);
Status merge_all_windows(EventLoopState& loop, TabId requesting);
void focus_window(EventLoopState& loop, WindowId window);
void hide_main_window(EventLoopState& loop);
// Starts a move of the window by the pointer, as a title-bar drag would.
void start_window_drag(EventLoopState& loop, WindowId window);

// A caption drag of `native` from the pointer's place, the pointer's grab
// released first (the window's own page asked for it); nothing once the
// left button is no longer held.
void drag_window_from_pointer(GtkWidget* native);

// The strip's scheme handler: serves the embedded page at its two
// addresses to strip views, 404 to anything else.
void register_tab_strip_scheme(WebKitWebContext* context);

}  // namespace tovi
