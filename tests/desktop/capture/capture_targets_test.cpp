// The picker's rows: the monitors RandR lists (not under XWayland), then
// the window manager's client windows in its order with their titles, on
// the private display of tests/desktop/with_display.sh with the paint
// client's windows as the targets.
#include "desktop/capture/capture_targets.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/uio.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/desktop/capture/paint_window.h"

namespace tovi {
namespace {

using test::PaintWindow;

TEST(OffersMonitorsTest, MonitorsAreOfferedUnlessOneIsXWaylands) {
  struct Case {
    std::vector<std::string> names;
    bool offered;
  };
  const Case cases[] = {
      {{}, true},
      {{"DP-1"}, true},
      {{"screen"}, true},
      {{"DP-1", "HDMI-A-2"}, true},
      {{"XWAYLAND0"}, false},
      {{"XWAYLAND12"}, false},
      {{"DP-1", "XWAYLAND1"}, false},
      {{"xwayland0"}, true},  // XWayland spells it in capitals
      {{"MY-XWAYLAND0"}, true},
      {{"XWAYLAN"}, true},
  };
  for (const Case& c : cases) {
    std::vector<MonitorInfo> monitors;
    for (const std::string& name : c.names) monitors.push_back(MonitorInfo{name, 0, 0, 1920, 1080});
    EXPECT_EQ(offers_monitors(monitors), c.offered) << testing::PrintToString(c.names);
  }
}

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t atom = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(r);
  return atom;
}

void round_trip(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

class CaptureTargetsDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::display_available()) GTEST_SKIP() << "needs TOVI_DISPLAY_TEST (tests/desktop/with_display.sh)";
    Result<X11Connection> opened = open_capture_connection(test::display_name(), CapturePurpose::kSnapshot);
    ASSERT_TRUE(opened.ok()) << opened.error().joined();
    x = std::move(opened).value();
  }

  std::vector<CaptureTarget> targets(uint32_t skip = 0) {
    Result<std::vector<CaptureTarget>> listed = list_capture_targets(x, test::display_name(), skip);
    EXPECT_TRUE(listed.ok()) << listed.error().joined();
    return listed.ok() ? std::move(listed).value() : std::vector<CaptureTarget>{};
  }

  // The monitor rows the server should give, in RandR's order.
  std::vector<std::string> monitor_labels() {
    Result<std::vector<MonitorInfo>> monitors = list_monitors(x);
    EXPECT_TRUE(monitors.ok());
    std::vector<std::string> out;
    if (!monitors.ok()) return out;
    for (const MonitorInfo& m : *monitors) {
      out.push_back("屏幕：" + m.name + "（" + std::to_string(m.width) + "×" + std::to_string(m.height) + "）");
    }
    return out;
  }

  // The window rows, as (window, label), with every row's item checked.
  std::vector<std::pair<uint32_t, std::string>> window_rows(const std::vector<CaptureTarget>& rows) {
    std::vector<std::pair<uint32_t, std::string>> out;
    for (const CaptureTarget& t : rows) {
      EXPECT_EQ(t.item.display, test::display_name()) << t.label;
      if (t.item.window == 0) {
        EXPECT_FALSE(t.item.monitor.empty()) << t.label;
        EXPECT_TRUE(out.empty()) << "a monitor after a window: " << t.label;
        continue;
      }
      EXPECT_TRUE(t.item.monitor.empty()) << t.label;
      out.emplace_back(t.item.window, t.label);
    }
    return out;
  }

  // The rows once the window manager lists every one of `windows` (it
  // lists a mapped window only once it has taken it in): the root's client
  // list is read again each time it changes, for up to two minutes.
  std::vector<CaptureTarget> targets_listing(const std::vector<uint32_t>& windows) {
    const auto listed = [&](const std::vector<CaptureTarget>& rows) {
      return std::all_of(windows.begin(), windows.end(), [&](uint32_t w) {
        return std::any_of(rows.begin(), rows.end(), [&](const CaptureTarget& t) { return t.item.window == w; });
      });
    };
    xcb_connection_t* c = xcb_connect(test::display_name().c_str(), nullptr);
    EXPECT_EQ(xcb_connection_has_error(c), 0);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    std::free(xcb_request_check(c, xcb_change_window_attributes_checked(c, root, XCB_CW_EVENT_MASK, &mask)));
    std::vector<CaptureTarget> rows;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!listed(rows = targets())) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd ready{xcb_get_file_descriptor(c), POLLIN, 0};
      ::poll(&ready, 1, static_cast<int>(left.count()));
      while (xcb_generic_event_t* event = xcb_poll_for_event(c)) std::free(event);
    }
    xcb_disconnect(c);
    return rows;
  }

  std::vector<std::string> monitor_rows(const std::vector<CaptureTarget>& rows) {
    std::vector<std::string> out;
    for (const CaptureTarget& t : rows)
      if (t.item.window == 0) out.push_back(t.label);
    return out;
  }

  X11Connection x;
};

TEST_F(CaptureTargetsDisplayTest, WindowsFollowTheMonitorsInMappingOrderWithTheirTitles) {
  PaintWindow first;
  ASSERT_NO_FATAL_FAILURE(test::open_paint_window(first, 200, 150, 40, 60));
  ASSERT_NO_FATAL_FAILURE(first.command("title 画板甲 · 第一个窗口"));
  PaintWindow second;
  ASSERT_NO_FATAL_FAILURE(test::open_paint_window(second, 220, 160, 400, 60));

  const std::vector<CaptureTarget> rows = targets_listing({first.window, second.window});
  ASSERT_FALSE(monitor_labels().empty());
  EXPECT_EQ(monitor_rows(rows), monitor_labels());
  ASSERT_GE(rows.size(), monitor_labels().size());
  // Monitors first, each naming its monitor.
  Result<std::vector<MonitorInfo>> monitors = list_monitors(x);
  ASSERT_TRUE(monitors.ok());
  for (size_t i = 0; i < monitors->size(); ++i) {
    EXPECT_EQ(rows[i].item.monitor, (*monitors)[i].name);
    EXPECT_EQ(rows[i].item.window, 0u);
  }
  // The second window has only the plain WM_NAME its client gives it.
  using Rows = std::vector<std::pair<uint32_t, std::string>>;
  EXPECT_EQ(window_rows(rows),
            (Rows{{first.window, "窗口：画板甲 · 第一个窗口"}, {second.window, "窗口：tovi paint window"}}));

  // A new title is read afresh; a window without either title gets the
  // placeholder.
  ASSERT_NO_FATAL_FAILURE(second.command("title second window"));
  EXPECT_EQ(window_rows(targets()),
            (Rows{{first.window, "窗口：画板甲 · 第一个窗口"}, {second.window, "窗口：second window"}}));
  ASSERT_NO_FATAL_FAILURE(first.command("untitled"));
  EXPECT_EQ(window_rows(targets()), (Rows{{first.window, "窗口：无标题窗口"}, {second.window, "窗口：second window"}}));
}

TEST_F(CaptureTargetsDisplayTest, TheSkippedWindowAndAClosedOneAreLeftOut) {
  PaintWindow first;
  ASSERT_NO_FATAL_FAILURE(test::open_paint_window(first, 200, 150, 40, 60));
  ASSERT_NO_FATAL_FAILURE(first.command("title first"));
  PaintWindow second;
  ASSERT_NO_FATAL_FAILURE(test::open_paint_window(second, 200, 150, 400, 60));
  ASSERT_NO_FATAL_FAILURE(second.command("title second"));
  targets_listing({first.window, second.window});
  using Rows = std::vector<std::pair<uint32_t, std::string>>;
  EXPECT_EQ(window_rows(targets(first.window)), (Rows{{second.window, "窗口：second"}}));
  EXPECT_EQ(window_rows(targets(second.window)), (Rows{{first.window, "窗口：first"}}));

  // Closed: the window manager has let it go before the client ends.
  const uint32_t closed = first.window;
  first.close();
  EXPECT_EQ(window_rows(targets()), (Rows{{second.window, "窗口：second"}}));
  EXPECT_EQ(window_rows(targets(closed)), (Rows{{second.window, "窗口：second"}}));
}

// The window manager's list is written over here and put back: it keeps
// the root property as it last wrote it while no client comes or goes.
class ClientListOverride {
 public:
  explicit ClientListOverride(xcb_connection_t* c) : c_(c), atom_(intern(c, "_NET_CLIENT_LIST")) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_get_property_reply_t* r =
        xcb_get_property_reply(c, xcb_get_property(c, 0, root_, atom_, XCB_ATOM_WINDOW, 0, 4096), nullptr);
    if (r && r->format == 32) {
      const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(r));
      saved_.assign(ids, ids + xcb_get_property_value_length(r) / 4);
      had_ = true;
    }
    std::free(r);
  }
  ~ClientListOverride() {
    if (had_) {
      set(saved_);
    } else {
      xcb_delete_property(c_, root_, atom_);
      round_trip(c_);
    }
  }
  const std::vector<xcb_window_t>& saved() const { return saved_; }
  void set(const std::vector<xcb_window_t>& ids) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, atom_, XCB_ATOM_WINDOW, 32, static_cast<uint32_t>(ids.size()),
                        ids.data());
    round_trip(c_);
  }
  void remove() {
    xcb_delete_property(c_, root_, atom_);
    round_trip(c_);
  }

 private:
  xcb_connection_t* c_;
  xcb_atom_t atom_;
  xcb_window_t root_ = 0;
  std::vector<xcb_window_t> saved_;
  bool had_ = false;
};

TEST_F(CaptureTargetsDisplayTest, AWindowGoneBeforeItsTitleIsReadIsLeftOut) {
  PaintWindow shown;
  ASSERT_NO_FATAL_FAILURE(test::open_paint_window(shown, 200, 150, 40, 60));
  ASSERT_NO_FATAL_FAILURE(shown.command("title still here"));
  targets_listing({shown.window});
  // A window made and destroyed on a connection of the test's own: its id
  // names nothing any more, as a client's that ended just now.
  xcb_connection_t* c = xcb_connect(test::display_name().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t gone = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, gone, screen->root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, 0, nullptr);
  xcb_destroy_window(c, gone);
  round_trip(c);
  {
    ClientListOverride list(c);
    ASSERT_EQ(list.saved(), std::vector<xcb_window_t>{shown.window});
    list.set({gone, shown.window});
    using Rows = std::vector<std::pair<uint32_t, std::string>>;
    EXPECT_EQ(window_rows(targets()), (Rows{{shown.window, "窗口：still here"}}));
    // No list at all (no window manager): the monitors alone.
    list.remove();
    const std::vector<CaptureTarget> rows = targets();
    EXPECT_TRUE(window_rows(rows).empty());
    EXPECT_EQ(monitor_rows(rows), monitor_labels());
  }
  xcb_disconnect(c);
}

TEST_F(CaptureTargetsDisplayTest, UnderXWaylandOnlyTheWindowsAreOffered) {
  PaintWindow shown;
  ASSERT_NO_FATAL_FAILURE(test::open_paint_window(shown, 200, 150, 40, 60));
  ASSERT_NO_FATAL_FAILURE(shown.command("title a window"));
  // A monitor named as XWayland names its own, set through RandR and taken
  // away again at the end.
  xcb_connection_t* c = xcb_connect(test::display_name().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const xcb_atom_t name = intern(c, "XWAYLAND0");
  std::free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  // The request is put together here: libxcb's own SetMonitor sends a
  // wrong length, and the server then drops the connection.
  struct {
    uint8_t major = 0;
    uint8_t minor = 0;
    uint16_t length = 0;
    xcb_window_t window = 0;
    xcb_randr_monitor_info_t info{};
  } request;
  request.window = root;
  request.info.name = name;
  request.info.width = 640;
  request.info.height = 480;
  request.info.width_in_millimeters = 160;
  request.info.height_in_millimeters = 120;
  iovec parts[3] = {{}, {}, {&request, sizeof request}};
  xcb_protocol_request_t protocol{1, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
  const xcb_void_cookie_t set{xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &protocol)};
  xcb_generic_error_t* error = xcb_request_check(c, set);
  ASSERT_EQ(error, nullptr) << int(error->error_code);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  Result<std::vector<MonitorInfo>> monitors = list_monitors(x);
  ASSERT_TRUE(monitors.ok());
  EXPECT_TRUE(find_monitor(*monitors, "XWAYLAND0").has_value());

  const std::vector<CaptureTarget> rows = targets_listing({shown.window});
  EXPECT_TRUE(monitor_rows(rows).empty());
  using Rows = std::vector<std::pair<uint32_t, std::string>>;
  EXPECT_EQ(window_rows(rows), (Rows{{shown.window, "窗口：a window"}}));

  std::free(xcb_request_check(c, xcb_randr_delete_monitor_checked(c, root, name)));
  EXPECT_FALSE(monitor_rows(targets()).empty());
  xcb_disconnect(c);
}

}  // namespace
}  // namespace tovi
