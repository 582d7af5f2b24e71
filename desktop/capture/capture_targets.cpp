/*
 * Builds the picker's rows over one XCB connection: monitors first, then the client windows named
 * by a property of the root window. Monitor and output names together decide whether monitor rows
 * appear at all. Output and title requests go out in batches before their replies are read, which
 * saves a round trip per item. A failure to list monitors or to read the window list ends the
 * whole call with an error, while a single output or window that gives no reply is just left out.
 */
#include "desktop/capture/capture_targets.h"

#include <xcb/randr.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "shared/json.h"
#include "shared/text.h"

namespace tovi {

namespace {

// XCB hands out replies allocated with malloc, so they must go back through free, not delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XReply = std::unique_ptr<T, FreeDeleter>;

constexpr const char* kUntitled = "无标题窗口";
constexpr const char* kXWaylandPrefix = "XWAYLAND";
// The longest client list read, in windows; no desktop has more.
constexpr uint32_t kMaxClients = 1u << 16;
// The longest title read, in 32-bit units of the property.
constexpr uint32_t kMaxTitleWords = 1024;

// Searching backwards from position 0 can match only at the start, which makes this a prefix test.
bool named_xwayland(const std::string& name) { return name.rfind(kXWaylandPrefix, 0) == 0; }

// The 0 (only_if_exists) makes the server create a missing atom, so XCB_ATOM_NONE here means the
// request failed, not that the name is unknown.
xcb_atom_t intern(X11Connection& x, const char* name) {
  XReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      x.conn, xcb_intern_atom(x.conn, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// The names of RandR's outputs. XWayland names its outputs (and the
// monitors made of them) "XWAYLAND<n>"; the outputs are read too, in case
// a client has set monitors of other names.
std::vector<std::string> output_names(X11Connection& x) {
  std::vector<std::string> names;
  XReply<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
      x.conn, xcb_randr_get_screen_resources_current(x.conn, x.root), nullptr));
  if (!resources) return names;
  const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
  const int count = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
  std::vector<xcb_randr_get_output_info_cookie_t> cookies;
  for (int i = 0; i < count; ++i) {
    cookies.push_back(xcb_randr_get_output_info(x.conn, outputs[i], resources->config_timestamp));
  }
  for (const auto& cookie : cookies) {
    XReply<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(x.conn, cookie, nullptr));
    if (!info) continue;
    // The name in the reply has no terminating NUL, so its length must be passed along.
    names.emplace_back(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                       static_cast<size_t>(xcb_randr_get_output_info_name_length(info.get())));
  }
  return names;
}

// ISO 8859-1, the encoding of a WM_NAME of type STRING, as UTF-8.
std::string latin1_to_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      // Two bytes cover all of 0x80 to 0xFF: 0xE9 (é) gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 =
      // 0xA9.
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

// A title property's text as UTF-8 with the white space at its ends
// removed: empty when it is unset or blank.
std::string title_text(const xcb_get_property_reply_t& reply, bool latin1) {
  // An unset property comes back with type None and format 0. One whose type differs from the
  // requested type carries no value bytes, so it ends up empty as well.
  if (reply.format != 8 || reply.type == XCB_ATOM_NONE) return "";
  std::string_view bytes(static_cast<const char*>(xcb_get_property_value(&reply)),
                         static_cast<size_t>(xcb_get_property_value_length(&reply)));
  const std::string text = latin1 ? latin1_to_utf8(bytes) : to_valid_utf8(bytes);
  return trim_unicode_space(text);
}

}  // namespace

// One matching name is enough to refuse all monitors; an empty list is accepted.
bool offers_monitors(const std::vector<MonitorInfo>& monitors) {
  for (const MonitorInfo& m : monitors) {
    if (named_xwayland(m.name)) return false;
  }
  return true;
}

Result<std::vector<CaptureTarget>> list_capture_targets(X11Connection& x, const std::string& display, uint32_t skip) {
  TOVI_ASSIGN_OR_RETURN(auto monitors, list_monitors(x));
  // This copy serves only the name check. The outputs join it with zero sizes, and the rows below
  // are built from `monitors`, so an output never becomes a row.
  std::vector<MonitorInfo> named = monitors;
  for (std::string& name : output_names(x)) named.push_back(MonitorInfo{std::move(name), 0, 0, 0, 0});

  std::vector<CaptureTarget> targets;
  if (offers_monitors(named)) {
    for (const MonitorInfo& m : monitors) {
      CaptureTarget t;
      t.label = "屏幕：" + m.name + "（" + std::to_string(m.width) + "×" + std::to_string(m.height) + "）";
      t.item.display = display;
      t.item.monitor = m.name;
      targets.push_back(std::move(t));
    }
  }

  const xcb_atom_t client_list = intern(x, "_NET_CLIENT_LIST");
  const xcb_atom_t net_wm_name = intern(x, "_NET_WM_NAME");
  const xcb_atom_t utf8_string = intern(x, "UTF8_STRING");
  // Tested after the monitor rows are in place, so they are still returned.
  if (client_list == XCB_ATOM_NONE) return targets;
  xcb_generic_error_t* error = nullptr;
  XReply<xcb_get_property_reply_t> list(xcb_get_property_reply(
      x.conn, xcb_get_property(x.conn, 0, x.root, client_list, XCB_ATOM_WINDOW, 0, kMaxClients), &error));
  if (!list) {
    // `error` stays null when the connection broke without an X error; free accepts that.
    std::free(error);
    return UserError("无法读取窗口列表", {"X 服务器连接已断开"});
  }
  // A root window without the property answers with format 0, which is a normal case and not an
  // error.
  if (list->format != 32 || list->type != XCB_ATOM_WINDOW) return targets;  // no window manager
  const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(list.get()));
  // The length is in bytes and each window id takes four: 12 bytes make 3 windows.
  const int count = xcb_get_property_value_length(list.get()) / 4;

  // Both titles of every window are asked for at once, then read in order.
  struct Asked {
    xcb_window_t window;
    xcb_get_property_cookie_t net_name;
    xcb_get_property_cookie_t wm_name;
  };
  std::vector<Asked> asked;
  for (int i = 0; i < count; ++i) {
    // With the default `skip` of 0 the second test drops nothing more, as id 0 is already refused.
    if (ids[i] == 0 || ids[i] == skip) continue;
    // WM_NAME is asked for with any type because clients store it in different encodings; the type
    // in the reply later picks the decoding. The limit of 1024 units allows 4096 bytes per title.
    asked.push_back(
        {ids[i], xcb_get_property(x.conn, 0, ids[i], net_wm_name, utf8_string, 0, kMaxTitleWords),
         xcb_get_property(x.conn, 0, ids[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxTitleWords)});
  }
  for (const Asked& a : asked) {
    // Both replies are collected before either is tested, so that skipping a window leaves no
    // unread reply queued on the connection.
    XReply<xcb_get_property_reply_t> net_name(xcb_get_property_reply(x.conn, a.net_name, nullptr));
    XReply<xcb_get_property_reply_t> wm_name(xcb_get_property_reply(x.conn, a.wm_name, nullptr));
    if (!net_name || !wm_name) continue;  // the window is gone
    std::string title = title_text(*net_name, false);
    // Only type STRING is decoded as Latin-1; any other type is treated as UTF-8.
    if (title.empty()) title = title_text(*wm_name, wm_name->type == XCB_ATOM_STRING);
    if (title.empty()) title = kUntitled;
    CaptureTarget t;
    t.label = "窗口：" + title;
    t.item.display = display;
    t.item.window = a.window;
    targets.push_back(std::move(t));
  }
  return targets;
}

}  // namespace tovi
