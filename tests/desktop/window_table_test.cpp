// The window table's rules without a display: selection after a close,
// strip visibility, layout, merge order and the strip's messages.
#include "desktop/window_table.h"

#include <gtest/gtest.h>

namespace tovi {
namespace {

// kMain is the window that table_with hands to new_window_table. The merge test also uses a bare
// 300 as a third window.
constexpr WindowId kMain = 100;
constexpr WindowId kOther = 200;

// A table with these tabs in these windows, in this order.
WindowTable table_with(const std::vector<std::pair<TabId, WindowId>>& tabs) {
  // Only kMain is named here; other windows enter the table through the loop, when a tab first
  // mentions them.
  WindowTable table = new_window_table(kMain, nullptr);
  for (const auto& [id, window] : tabs) {
    // try_emplace leaves an existing entry alone, so the tabs of one window gather in one order
    // list instead of each starting a new one.
    table.windows.try_emplace(window, new_window_entry(nullptr));
    Tab tab;
    tab.title = "tab " + std::to_string(id);
    tab.window = window;
    // emplace keeps the first tab of a given id, while the order list below would still get the id
    // a second time, so the ids passed in must be distinct.
    table.tabs.emplace(id, tab);
    table.windows[window].order.push_back(id);
    // The last tab listed for a window ends up selected: {1, kMain}, {2, kMain} selects 2. Tests
    // that need another selection set it afterwards.
    table.windows[window].selected = id;
  }
  return table;
}

TEST(WindowTable, ClosingTheSelectedTabSelectsItsNeighbour) {
  struct Case {
    const char* name;
    std::optional<TabId> selected;
    TabId closed;
    std::vector<TabId> order;
    std::optional<TabId> now_selected;
  };
  // Each case starts from the order 1, 2, 3. Closing the selected 2 leaves 3 at its position, so 3
  // is selected; closing the selected 3 leaves nothing to the right, so the new last tab, 2, is
  // taken.
  const Case cases[] = {
      {"middle selected: right neighbour", 2, 2, {1, 3}, 3},
      {"last selected: new last", 3, 3, {1, 2}, 2},
      {"other closed: selection kept", 1, 3, {1, 2}, 1},
      {"unknown tab: nothing changes", 2, 9, {1, 2, 3}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The entry is built anew for each case because remove_tab_from_order changes it in place.
    WindowEntry entry;
    entry.order = {1, 2, 3};
    entry.selected = c.selected;
    remove_tab_from_order(entry, c.closed);
    EXPECT_EQ(entry.order, c.order);
    EXPECT_EQ(entry.selected, c.now_selected);
  }
  // With no neighbour left the selection must become empty, not keep the id of the closed tab.
  WindowEntry single;
  single.order = {5};
  single.selected = 5;
  remove_tab_from_order(single, 5);
  EXPECT_TRUE(single.order.empty());
  EXPECT_FALSE(single.selected.has_value());
}

TEST(WindowTable, TheStripShowsForTwoTabsOrWhenAskedFor) {
  struct Case {
    TabBarMode mode;
    size_t tabs;
    bool visible;
  };
  // Only Auto looks at the number of tabs, with two as the limit. Shown wins even with no tabs,
  // and Hidden even with four.
  const Case cases[] = {
      {TabBarMode::Auto, 1, false},   {TabBarMode::Auto, 2, true},  {TabBarMode::Shown, 1, true},
      {TabBarMode::Hidden, 4, false}, {TabBarMode::Shown, 0, true}, {TabBarMode::Auto, 0, false},
  };
  for (const auto& c : cases) {
    WindowEntry entry;
    entry.tab_bar = c.mode;
    // strip_visible gets the entry alone, so these ids need no tabs behind them; only their number
    // counts.
    for (size_t i = 0; i < c.tabs; ++i) entry.order.push_back(i + 1);
    EXPECT_EQ(strip_visible(entry), c.visible) << static_cast<int>(c.mode) << " " << c.tabs;
  }
}

TEST(WindowTable, LayoutPlacesTheStripAndTheSelectedTab) {
  WindowTable table = table_with({{1, kMain}, {2, kMain}});
  WindowEntry& entry = table.windows[kMain];
  // table_with already selects 2; it is set again so that the expected rectangles do not hang on
  // the helper's rule.
  entry.selected = 2;

  // A 20-pixel-high window at scale 1 with the strip: the page keeps 1 pixel.
  WindowLayout tiny = plan_layout(table, entry, 300, 20, 1.0);
  ASSERT_TRUE(tiny.strip.has_value());
  // The strip keeps its full 34 pixels although the window is only 20 high. The page therefore
  // starts at 34, below the window's edge, and its height of 20 - 34 is raised to 1.
  EXPECT_EQ(tiny.strip->height, 34);
  ASSERT_EQ(tiny.tabs.size(), 2u);
  // A tab that is not selected stays in the list but has no rectangle, which is how the layout
  // says that it is hidden.
  EXPECT_FALSE(tiny.tabs[0].second.has_value());
  ASSERT_TRUE(tiny.tabs[1].second.has_value());
  EXPECT_EQ(tiny.tabs[1].second->y, 34);
  EXPECT_EQ(tiny.tabs[1].second->height, 1);

  WindowLayout scaled = plan_layout(table, entry, 1000, 800, 2.0);
  // The strip grows with the scale: 34 * 2 = 68, which leaves 800 - 68 = 732 for the page.
  EXPECT_EQ(scaled.strip->height, 68);
  EXPECT_EQ(scaled.tabs[1].second->height, 732);

  // One tab, no strip: an app page fills the window; an in-app page leaves
  // the drag band at the top.
  WindowTable single = table_with({{1, kMain}});
  WindowLayout filled = plan_layout(single, single.windows[kMain], 1260, 800, 1.5);
  EXPECT_FALSE(filled.strip.has_value());
  EXPECT_EQ(filled.tabs[0].second->y, 0);
  EXPECT_EQ(filled.tabs[0].second->height, 800);
  // An address here turns the same tab from an app page into an in-app page; nothing else changes
  // between the two layouts.
  single.tabs[1].in_app_address = "https://example.com/";
  WindowLayout band = plan_layout(single, single.windows[kMain], 1260, 800, 1.5);
  // The band is 18 pixels at scale 1, so 18 * 1.5 = 27, and the page gets 800 - 27 = 773.
  EXPECT_EQ(band.tabs[0].second->y, 27);
  EXPECT_EQ(band.tabs[0].second->height, 773);
  WindowLayout flat = plan_layout(single, single.windows[kMain], 1260, 10, 2.0);
  // At scale 2 the band would take 36 pixels of a window only 10 high. It is cut to 9 so that the
  // page keeps 1 pixel inside the window, unlike the strip, which is not cut.
  EXPECT_EQ(flat.tabs[0].second->y, 9);
  EXPECT_EQ(flat.tabs[0].second->height, 1);
}

TEST(WindowTable, OnlyTheBandAboveAnInAppPageWithoutStripMovesTheWindow) {
  struct Case {
    const char* name;
    bool in_app;
    TabBarMode bar;
    double y;
    double scale;
    bool moves;
  };
  // The band covers 0 up to but not including 18 * scale, with y in unscaled window pixels: 17.5
  // is inside at scale 1 and 18 is not; 26 is inside at 1.5, where the limit is 27; 36 is just
  // outside at 2.
  const Case cases[] = {
      {"10 px at scale 1", true, TabBarMode::Auto, 10, 1.0, true},
      {"30 px at scale 1", true, TabBarMode::Auto, 30, 1.0, false},
      {"last row at scale 1", true, TabBarMode::Auto, 17.5, 1.0, true},
      {"18 px at scale 1", true, TabBarMode::Auto, 18, 1.0, false},
      {"30 px at scale 2", true, TabBarMode::Auto, 30, 2.0, true},
      {"36 px at scale 2", true, TabBarMode::Auto, 36, 2.0, false},
      {"26 px at scale 1.5", true, TabBarMode::Auto, 26, 1.5, true},
      {"above the window", true, TabBarMode::Auto, -1, 1.0, false},
      {"app page", false, TabBarMode::Auto, 10, 1.0, false},
      {"strip shown", true, TabBarMode::Shown, 10, 1.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowTable table = table_with({{1, kMain}});
    if (c.in_app) table.tabs[1].in_app_address = "https://example.com/";
    // Shown brings up the strip even for the single tab, and with a strip there is no band left to
    // drag.
    table.windows[kMain].tab_bar = c.bar;
    EXPECT_EQ(in_drag_band(table, table.windows[kMain], c.y, c.scale), c.moves);
  }
}

TEST(WindowTable, MergeMovesOtherWindowsTabsInCreationOrderButNotInspectors) {
  // Tab 7 comes before 3 in its window, yet the result is sorted by id over all the other windows.
  // Tab 1 is left out because it is in the main window already.
  WindowTable table = table_with({{1, kMain}, {7, kOther}, {3, kOther}, {5, 300}, {6, 300}});
  table.tabs[6].is_inspector = true;
  EXPECT_EQ(merge_order(table), (std::vector<TabId>{3, 5, 7}));
}

TEST(WindowTable, LookupsAnswerForThisWindowOnly) {
  WindowTable table = table_with({{1, kMain}, {2, kMain}, {3, kOther}});
  EXPECT_TRUE(tab_in_window(table, kMain, 2));
  EXPECT_FALSE(tab_in_window(table, kMain, 3));
  // Tab 9 is in no window; the lookups answer false for it instead of failing.
  EXPECT_FALSE(tab_in_window(table, kMain, 9));
  EXPECT_TRUE(tab_window_has_siblings(table, 1));
  EXPECT_FALSE(tab_window_has_siblings(table, 3));
  EXPECT_FALSE(tab_window_has_siblings(table, 9));
  EXPECT_EQ(tab_window(table, 3), kOther);
  // The address alone decides: tab 2 stops being an app page once it has one, while tab 1 has
  // none.
  table.tabs[2].in_app_address = "https://example.com/";
  EXPECT_TRUE(is_app_page(table.tabs[1]));
  EXPECT_FALSE(is_app_page(table.tabs[2]));
}

TEST(WindowTable, TheStripGetsEveryTabWithItsSelection) {
  WindowTable table = table_with({{1, kMain}, {2, kMain}});
  // table_with left tab 2 selected. Choosing 1 shows that the flag follows the entry's selection
  // and not the position in the order.
  table.windows[kMain].selected = 1;
  table.windows[kMain].order.push_back(99);  // not in the table: skipped
  // The comparison is on text, so the order of the keys and the lack of spaces matter as well as
  // the values.
  EXPECT_EQ(to_compact(strip_tabs_json(table, table.windows[kMain])),
            R"([{"id":1,"selected":true,"title":"tab 1"},{"id":2,"selected":false,"title":"tab 2"}])");
}

TEST(WindowTable, StripMessagesAreReadStrictly) {
  struct Case {
    const char* text;
    std::optional<TabStripAction::Kind> kind;
    TabId id;
    bool keyboard;
  };
  using K = TabStripAction::Kind;
  // Select and close need a whole, non-negative id, and 0 is accepted. New and drag ignore the id
  // and report 0, even when it is a string. A keyboard value other than true counts as false and
  // does not refuse the message.
  const Case cases[] = {
      {R"({"action":"select","id":3,"keyboard":true})", K::Select, 3, true},
      {R"({"action":"select","id":3,"keyboard":"yes"})", K::Select, 3, false},
      {R"({"action":"close","id":0})", K::Close, 0, false},
      {R"({"action":"new"})", K::New, 0, false},
      {R"({"action":"drag","id":"x"})", K::Drag, 0, false},
      {R"({"action":"select","id":-1})", std::nullopt, 0, false},
      {R"({"action":"select","id":1.5})", std::nullopt, 0, false},
      {R"({"action":"close","id":"2"})", std::nullopt, 0, false},
      {R"({"action":"select"})", std::nullopt, 0, false},
      {R"({"action":"other"})", std::nullopt, 0, false},
      {R"(["select",1])", std::nullopt, 0, false},
      {"not json", std::nullopt, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_strip_message(c.text);
    ASSERT_EQ(parsed.has_value(), c.kind.has_value());
    // The assertion above made both sides agree, so past this line c.kind holds a value and can be
    // read.
    if (!parsed) continue;
    EXPECT_EQ(parsed->kind, *c.kind);
    EXPECT_EQ(parsed->id, c.id);
    EXPECT_EQ(parsed->keyboard, c.keyboard);
  }
  // Both forms of the strip's address are accepted, but only as a whole: another file name or an
  // added query is refused.
  EXPECT_TRUE(is_strip_address("tovi-tabs://strip/index.html"));
  EXPECT_TRUE(is_strip_address("http://tovi-tabs.strip/index.html"));
  EXPECT_FALSE(is_strip_address("tovi-tabs://strip/other.html"));
  EXPECT_FALSE(is_strip_address("tovi-tabs://strip/index.html?x"));
}

TEST(WindowTable, NewWindowsCascadeAndWrapAfterSixSteps) {
  double offset = 0;
  std::vector<double> seen;
  // Each result is fed back as the next input. Steps of 28 reach 6 * 28 = 168, and the seventh
  // call returns to 0.
  for (int i = 0; i < 7; ++i) seen.push_back(offset = next_cascade_offset(offset));
  EXPECT_EQ(seen, (std::vector<double>{28, 56, 84, 112, 140, 168, 0}));
}

}  // namespace
}  // namespace tovi
