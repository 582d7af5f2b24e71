// The registry of the program's top-level windows and their tabs, and the
// rules that decide what each window shows: which tab is selected after a
// close, when the tab strip is visible, where each view goes, which tabs a
// merge moves. Only the UI thread holds it (in the event loop's state);
// this file does no drawing, so it runs without a display. window_tabs
// applies its decisions to the real windows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/json.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace tovi {

using TabId = uint64_t;
using WindowId = uint64_t;

struct Tab {
  WebKitWebView* view = nullptr;
  std::string title;
  std::optional<std::string> in_app_address;  // tabs of the in-app browser only
  WindowId window = 0;
  bool is_inspector = false;
};

enum class TabBarMode : uint8_t { Hidden = 0, Shown = 1, Auto = 2 };

struct WindowEntry {
  std::optional<TabId> selected;
  std::vector<TabId> order;
  WebKitWebView* strip = nullptr;  // made when first needed, then kept
  GtkWidget* window = nullptr;     // the top-level window
  TabBarMode tab_bar = TabBarMode::Auto;
};

struct WindowTable {
  std::map<TabId, Tab> tabs;
  std::map<WindowId, WindowEntry> windows;
  WindowId main_window = 0;
  TabId last_tab_id = 0;
};

WindowTable new_window_table(WindowId main_id, GtkWidget* main_window);

// The entry a window enters the table with: nothing selected, no tabs, no
// strip, the automatic bar.
WindowEntry new_window_entry(GtkWidget* window);

const Tab* find_tab(const WindowTable& table, TabId tab);
std::optional<WindowId> tab_window(const WindowTable& table, TabId tab);
bool tab_in_window(const WindowTable& table, WindowId window, TabId tab);
bool tab_window_has_siblings(const WindowTable& table, TabId tab);

// An app page: neither an in-app browser tab nor an inspector.
bool is_app_page(const Tab& tab);

// Whether the strip shows: the user asked for it, or it is automatic and
// the window holds two tabs or more.
bool strip_visible(const WindowEntry& entry);

// Removes `tab` from the order; a selected tab hands the selection to its
// right neighbour, or to the new last tab when it was last.
void remove_tab_from_order(WindowEntry& entry, TabId tab);

// The tabs a merge moves into the main window, in creation order: every
// tab outside it but the inspectors.
std::vector<TabId> merge_order(const WindowTable& table);

struct ViewBounds {
  int x = 0;
  int y = 0;
  int width = 1;
  int height = 1;
};

// Where everything of one window goes for an inner size of w × h physical
// pixels at this scale factor. `strip` is set when the strip shows; every
// tab of the order that exists gets bounds (the selected one) or none
// (hidden).
struct WindowLayout {
  std::optional<ViewBounds> strip;
  std::vector<std::pair<TabId, std::optional<ViewBounds>>> tabs;
};
WindowLayout plan_layout(const WindowTable& table, const WindowEntry& entry, int w, int h, double scale);

// Whether a press at `y` (physical pixels from the window's top) lies in
// the band an in-app page leaves free above itself when the strip is
// hidden: 18 × scale, rounded.
bool in_drag_band(const WindowTable& table, const WindowEntry& entry, double y, double scale);

// The array pushed to the strip page: one {id, selected, title} a tab.
Json strip_tabs_json(const WindowTable& table, const WindowEntry& entry);

// A message of the tab strip page, as the native side reads it.
struct TabStripAction {
  enum class Kind { Loaded, Select, Close, New, Drag } kind = Kind::Loaded;
  TabId id = 0;
  bool keyboard = false;
};

// The strip page's message text, or none for anything not understood.
std::optional<TabStripAction> parse_strip_message(std::string_view text);

// The two addresses of the strip page.
bool is_strip_address(std::string_view address);

// The window a new tab goes into after creation: the cascade offset of the
// next window (steps of 28, wrapping at 196).
double next_cascade_offset(double offset);

}  // namespace tovi
