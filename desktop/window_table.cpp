/*
 * Answers which tabs belong to which window and computes what each window should show, without
 * calling GTK. Tabs live in one map, while each window entry keeps an order of tab ids and a
 * selection, so the functions that walk an order look each id up and skip one that has no tab.
 * plan_layout and in_drag_band share the same strip rule and the same scaled band, so the area
 * left free matches the area that reacts to a press. Only remove_tab_from_order changes an
 * existing entry; the rest read the table or build new values.
 */
#include "desktop/window_table.h"

#include <algorithm>
#include <cmath>

namespace tovi {

namespace {

// round(scale × logical), clamped to what a 32-bit size holds.
int64_t scaled(double scale, double logical) {
  // Halves round away from zero: 34 at scale 1.25 is 42.5 and gives 43.
  const double value = std::round(scale * logical);
  // Written as a negation so that NaN also gives 0, which a plain `value <= 0` would let through.
  if (!(value > 0)) return 0;
  return static_cast<int64_t>(std::min(value, 4294967295.0));
}

// Keeps view sizes positive: 0 and -5 both become 1.
int at_least_one(int64_t value) { return static_cast<int>(std::clamp<int64_t>(value, 1, INT32_MAX)); }

}  // namespace

WindowEntry new_window_entry(GtkWidget* window) {
  WindowEntry entry;
  entry.window = window;
  return entry;
}

WindowTable new_window_table(WindowId main_id, GtkWidget* main_window) {
  WindowTable table;
  table.main_window = main_id;
  table.windows.emplace(main_id, new_window_entry(main_window));
  return table;
}

// The pointer leads into the map: adding other tabs leaves it valid, erasing this tab does not.
const Tab* find_tab(const WindowTable& table, TabId tab) {
  auto it = table.tabs.find(tab);
  return it == table.tabs.end() ? nullptr : &it->second;
}

std::optional<WindowId> tab_window(const WindowTable& table, TabId tab) {
  const Tab* found = find_tab(table, tab);
  if (!found) return std::nullopt;
  return found->window;
}

bool tab_in_window(const WindowTable& table, WindowId window, TabId tab) {
  const Tab* found = find_tab(table, tab);
  return found && found->window == window;
}

// The order includes the tab itself, so more than one id means it has company. An unknown tab or
// window gives false.
bool tab_window_has_siblings(const WindowTable& table, TabId tab) {
  const Tab* found = find_tab(table, tab);
  if (!found) return false;
  auto entry = table.windows.find(found->window);
  return entry != table.windows.end() && entry->second.order.size() > 1;
}

bool is_app_page(const Tab& tab) { return !tab.in_app_address && !tab.is_inspector; }

bool strip_visible(const WindowEntry& entry) {
  return entry.tab_bar == TabBarMode::Shown || (entry.tab_bar == TabBarMode::Auto && entry.order.size() >= 2);
}

void remove_tab_from_order(WindowEntry& entry, TabId tab) {
  auto it = std::find(entry.order.begin(), entry.order.end(), tab);
  if (it == entry.order.end()) return;
  // The position is taken before the erase, which invalidates the iterator. With order {5, 7, 9}
  // and 7 selected, position 1 then holds 9, which is selected. With 9 selected, position 2 is
  // past the end of {5, 7}, so it is cut to 1 and 7 is selected.
  const size_t position = static_cast<size_t>(it - entry.order.begin());
  entry.order.erase(it);
  if (entry.selected != tab) return;
  if (entry.order.empty()) {
    entry.selected.reset();
  } else {
    entry.selected = entry.order[std::min(position, entry.order.size() - 1)];
  }
}

std::vector<TabId> merge_order(const WindowTable& table) {
  std::vector<TabId> ids;
  for (const auto& [id, tab] : table.tabs)
    if (tab.window != table.main_window && !tab.is_inspector) ids.push_back(id);
  // Rising ids mean creation order as long as new tabs get increasing ids.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// For 800 × 600 at scale 2 with the strip shown, the strip is 68 high and the selected tab gets
// {0, 68, 800, 532}. The subtraction is done in 64 bits and then raised to at least 1, so a window
// lower than the strip still gives a valid height.
WindowLayout plan_layout(const WindowTable& table, const WindowEntry& entry, int w, int h, double scale) {
  WindowLayout layout;
  const int64_t strip_height = strip_visible(entry) ? scaled(scale, 34) : 0;
  const int width = at_least_one(w);
  if (strip_height > 0)
    layout.strip = ViewBounds{0, 0, width, static_cast<int>(std::min<int64_t>(strip_height, INT32_MAX))};
  for (TabId id : entry.order) {
    const Tab* tab = find_tab(table, id);
    if (!tab) continue;
    if (entry.selected != id) {
      // No bounds tells the caller to hide this view.
      layout.tabs.emplace_back(id, std::nullopt);
      continue;
    }
    ViewBounds bounds;
    if (strip_height > 0) {
      bounds = {0, static_cast<int>(std::min<int64_t>(strip_height, INT32_MAX)), width, at_least_one(h - strip_height)};
    } else if (!tab->in_app_address) {
      bounds = {0, 0, at_least_one(w), at_least_one(h)};
    } else {
      // The band is at most h - 1, which leaves the page one pixel: at scale 1 a height of 10
      // gives a band of 9 and a page height of 1.
      const int64_t band = h <= 0 ? 0 : std::min<int64_t>(scaled(scale, 18), h - 1);
      bounds = {0, static_cast<int>(band), width, at_least_one(h - band)};
    }
    layout.tabs.emplace_back(id, bounds);
  }
  return layout;
}

bool in_drag_band(const WindowTable& table, const WindowEntry& entry, double y, double scale) {
  if (strip_visible(entry) || !entry.selected || y < 0) return false;
  const Tab* tab = find_tab(table, *entry.selected);
  // The lower edge is exclusive: at scale 1, 17.9 lies in the band and 18 does not.
  return tab && tab->in_app_address && y < static_cast<double>(scaled(scale, 18));
}

Json strip_tabs_json(const WindowTable& table, const WindowEntry& entry) {
  Json out = Json::array();
  for (TabId id : entry.order) {
    const Tab* tab = find_tab(table, id);
    if (!tab) continue;
    out.push_back(Json{{"id", id}, {"selected", entry.selected == id}, {"title", tab->title}});
  }
  return out;
}

// The checks go from the outside in, and the first mismatch ends with none. "new" and "drag" need
// no id; "select" and "close" do. Loaded cannot come from a text, because no action name maps to
// it.
std::optional<TabStripAction> parse_strip_message(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json* action = find_member(*parsed, "action");
  if (!action || !action->is_string()) return std::nullopt;
  const std::string name = action->get<std::string>();
  if (name == "new") return TabStripAction{TabStripAction::Kind::New};
  if (name == "drag") return TabStripAction{TabStripAction::Kind::Drag};
  if (name != "select" && name != "close") return std::nullopt;
  const Json* id = find_member(*parsed, "id");
  // Accepts non-negative integers only, so the conversion to uint64_t below cannot wrap a value
  // such as -1.
  if (!id || !(id->is_number_unsigned() || (id->is_number_integer() && id->get<int64_t>() >= 0))) return std::nullopt;
  TabStripAction out;
  out.id = id->get<uint64_t>();
  if (name == "close") {
    out.kind = TabStripAction::Kind::Close;
    return out;
  }
  out.kind = TabStripAction::Kind::Select;
  const Json* keyboard = find_member(*parsed, "keyboard");
  // A missing or non-boolean `keyboard` counts as false.
  out.keyboard = keyboard && keyboard->is_boolean() && keyboard->get<bool>();
  return out;
}

bool is_strip_address(std::string_view address) {
  // The whole address must match, so one with a query or fragment is refused.
  return address == "tovi-tabs://strip/index.html" || address == "http://tovi-tabs.strip/index.html";
}

// From 0 the offsets run 28, 56 and so on up to 168; the next sum, 196, wraps to 0.
double next_cascade_offset(double offset) { return std::fmod(offset + 28.0, 196.0); }

}  // namespace tovi
