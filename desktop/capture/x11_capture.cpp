/*
 * Reads a window or a monitor of an X display at a fixed interval on a thread of its own and hands
 * the frames to a consumer. The caller opens and checks a connection, asks for the target's size
 * and passes both to start_capture, which prepares the target and moves the connection into the
 * state shared with the thread. From then on, the thread alone talks to the server. Stop requests
 * and new pool sizes reach it through fields under GrabberState's lock; frames, errors and the
 * target's end come back through a FrameEventChannel. The grabber must be stopped before it goes
 * away, which its destructor sees to.
 */
#include "desktop/capture/x11_capture.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "desktop/capture/media_time.h"

namespace tovi {

namespace {

using Clock = std::chrono::steady_clock;

// Replies of XCB are malloc'ed; this frees them on every way out.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XReply = std::unique_ptr<T, FreeDeleter>;

// Error numbers of the X core protocol. They tell a target that has gone or shrunk from a failure
// that has to be reported.
constexpr uint8_t kBadMatch = 8;
constexpr uint8_t kBadWindow = 3;
constexpr uint8_t kBadDrawable = 9;

// How often a read's reply is looked for while the cancel flag and the
// deadline are watched, and how long one read may take.
constexpr auto kReplyPoll = std::chrono::milliseconds(5);
constexpr auto kReadDeadline = std::chrono::seconds(5);

// The user sees one of three headings: this one for the connection and its screen, context_text
// for extensions, gone_text for the target. The technical cause is added separately.
const char* device_text(CapturePurpose purpose) {
  return purpose == CapturePurpose::kSnapshot ? "无法创建截图图形设备" : "无法创建录屏图形设备";
}

const char* context_text(CapturePurpose purpose) {
  return purpose == CapturePurpose::kSnapshot ? "无法创建截图图形上下文" : "无法创建录屏图形上下文";
}

const char* gone_text(CapturePurpose purpose) {
  return purpose == CapturePurpose::kSnapshot ? "截图目标已关闭" : "系统未允许启动所选目标录屏";
}

bool extension_present(xcb_connection_t* conn, xcb_extension_t* extension) {
  // XCB caches this answer in the connection and keeps owning it, so it must not be freed like a
  // reply.
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(conn, extension);
  return data && data->present;
}

// The setup data offers its screens only as a list, so the number chosen by xcb_connect is counted
// off here. Null means the display has no such screen.
xcb_screen_t* screen_of(xcb_connection_t* conn, int number) {
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; it.rem; xcb_screen_next(&it), ++i) {
    if (i == number) return it.data;
  }
  return nullptr;
}

// Whether pixels of this visual and depth come as bytes B, G, R, X: a
// TrueColor visual with 8-bit masks in 32-bit pixels, least significant
// byte first.
bool visual_is_bgrx(xcb_connection_t* conn, xcb_visualid_t visual, uint8_t depth) {
  const xcb_setup_t* setup = xcb_get_setup(conn);
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  if (depth != 24 && depth != 32) return false;
  bool bits32 = false;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
    // Depth alone does not give the pixel size: a server may store depth 24 in 32 bits or packed
    // in 24, and only the former has the fourth byte the readers step over.
    if (f.data->depth == depth) bits32 = f.data->bits_per_pixel == 32;
  }
  if (!bits32) return false;
  for (auto s = xcb_setup_roots_iterator(setup); s.rem; xcb_screen_next(&s)) {
    for (auto d = xcb_screen_allowed_depths_iterator(s.data); d.rem; xcb_depth_next(&d)) {
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
        if (v.data->visual_id != visual) continue;
        // With these masks a pixel is 0x..RRGGBB, which lies in memory as B, G, R, X when the low
        // byte comes first. The first visual with the id decides, as ids are unique on a server.
        return v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR && v.data->red_mask == 0xff0000 &&
               v.data->green_mask == 0xff00 && v.data->blue_mask == 0xff;
      }
    }
  }
  return false;
}

std::string x_error_text(const xcb_generic_error_t& error) {
  return "X 服务器拒绝了请求（错误 " + std::to_string(error.error_code) + "）";
}

}  // namespace

std::optional<MonitorInfo> find_monitor(const std::vector<MonitorInfo>& monitors, const std::string& name) {
  for (const MonitorInfo& m : monitors) {
    if (m.name == name) return m;
  }
  return std::nullopt;
}

X11Connection::X11Connection(X11Connection&& other) noexcept { *this = std::move(other); }

X11Connection& X11Connection::operator=(X11Connection&& other) noexcept {
  if (this == &other) return *this;
  if (conn) xcb_disconnect(conn);
  // The source is left without a connection, so its destructor does not disconnect the one taken
  // over here.
  conn = std::exchange(other.conn, nullptr);
  root = other.root;
  root_visual = other.root_visual;
  root_depth = other.root_depth;
  has_shm = other.has_shm;
  has_xfixes = other.has_xfixes;
  return *this;
}

X11Connection::~X11Connection() {
  if (conn) xcb_disconnect(conn);
}

Result<X11Connection> open_capture_connection(const std::string& display, CapturePurpose purpose) {
  X11Connection x;
  int screen_number = 0;
  x.conn = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number);
  // xcb_connect returns an object even when it fails, and that object must be disconnected too; x
  // does so on every return below.
  if (xcb_connection_has_error(x.conn)) {
    return UserError(device_text(purpose), {"无法连接 X 显示 " + display});
  }
  xcb_screen_t* screen = screen_of(x.conn, screen_number);
  if (!screen) return UserError(device_text(purpose), {"X 显示没有所需的屏幕"});
  x.root = screen->root;
  x.root_visual = screen->root_visual;
  x.root_depth = screen->root_depth;

  if (!extension_present(x.conn, &xcb_composite_id)) {
    return UserError(context_text(purpose), {"X 服务器缺少 Composite 扩展"});
  }
  XReply<xcb_composite_query_version_reply_t> composite(
      xcb_composite_query_version_reply(x.conn, xcb_composite_query_version(x.conn, 0, 2), nullptr));
  // Composite 0.2 brought the request that names a window's pixmap, which grab_window depends on.
  if (!composite || (composite->major_version == 0 && composite->minor_version < 2)) {
    return UserError(context_text(purpose), {"X 服务器的 Composite 扩展版本过旧"});
  }
  if (!extension_present(x.conn, &xcb_randr_id)) {
    return UserError(context_text(purpose), {"X 服务器缺少 RANDR 扩展"});
  }
  // Monitors are a RandR 1.5 request.
  XReply<xcb_randr_query_version_reply_t> randr(
      xcb_randr_query_version_reply(x.conn, xcb_randr_query_version(x.conn, 1, 5), nullptr));
  if (!randr || randr->major_version < 1 || (randr->major_version == 1 && randr->minor_version < 5)) {
    return UserError(context_text(purpose), {"X 服务器的 RANDR 扩展版本过旧"});
  }
  // Shared memory and XFIXES are optional. Without the first, images come through the connection
  // with GetImage; without the second, frames show no pointer.
  if (extension_present(x.conn, &xcb_shm_id)) {
    XReply<xcb_shm_query_version_reply_t> shm(
        xcb_shm_query_version_reply(x.conn, xcb_shm_query_version(x.conn), nullptr));
    x.has_shm = shm != nullptr;
  }
  if (extension_present(x.conn, &xcb_xfixes_id)) {
    // The version must be announced before any other XFIXES request.
    XReply<xcb_xfixes_query_version_reply_t> xfixes(
        xcb_xfixes_query_version_reply(x.conn, xcb_xfixes_query_version(x.conn, 4, 0), nullptr));
    x.has_xfixes = xfixes && xfixes->major_version >= 1;
  }
  return x;
}

// Name requests are all sent before the first answer is read, so the names cost about one round
// trip instead of one per monitor. An entry whose name cannot be read stays in the list with an
// empty name.
Result<std::vector<MonitorInfo>> list_monitors(X11Connection& x) {
  xcb_generic_error_t* error = nullptr;
  XReply<xcb_randr_get_monitors_reply_t> reply(
      xcb_randr_get_monitors_reply(x.conn, xcb_randr_get_monitors(x.conn, x.root, 1), &error));
  if (!reply) {
    std::string cause = error ? x_error_text(*error) : "X 服务器连接已断开";
    // The error is null when the connection broke, and free accepts null.
    std::free(error);
    return UserError("无法读取显示器列表", {cause});
  }
  std::vector<MonitorInfo> monitors;
  std::vector<xcb_get_atom_name_cookie_t> names;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
    MonitorInfo m;
    m.x = it.data->x;
    m.y = it.data->y;
    m.width = it.data->width;
    m.height = it.data->height;
    monitors.push_back(m);
    names.push_back(xcb_get_atom_name(x.conn, it.data->name));
  }
  for (size_t i = 0; i < names.size(); ++i) {
    XReply<xcb_get_atom_name_reply_t> name(xcb_get_atom_name_reply(x.conn, names[i], nullptr));
    if (name) {
      // X strings carry no terminating zero, so the length has to come from the reply.
      monitors[i].name.assign(xcb_get_atom_name_name(name.get()),
                              static_cast<size_t>(xcb_get_atom_name_name_length(name.get())));
    }
  }
  return monitors;
}

Result<ItemSize> capture_item_size(X11Connection& x, const CaptureItem& item, CapturePurpose purpose) {
  if (item.window != 0) {
    XReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(x.conn, xcb_get_geometry(x.conn, item.window), nullptr));
    if (!geometry) return UserError(gone_text(purpose), {"窗口已不存在"});
    return ItemSize{geometry->width, geometry->height};
  }
  TOVI_ASSIGN_OR_RETURN(auto monitors, list_monitors(x));
  std::optional<MonitorInfo> monitor = find_monitor(monitors, item.monitor);
  if (!monitor) return UserError(gone_text(purpose), {"显示器已不存在"});
  return ItemSize{monitor->width, monitor->height};
}

void FrameEventChannel::drain() {
  std::lock_guard lock(lock_);
  // A queued close or error event is dropped along with the frames. The sender_closed_ flag stays
  // as it is, so receive_for still reports the end once the grabber thread has finished.
  events_.clear();
}

bool FrameEventChannel::try_send(FrameEvent event) {
  std::lock_guard lock(lock_);
  // At most two events wait. A consumer that falls behind makes the newest event fail instead of
  // letting whole images pile up in memory, so a caller must be able to live with a false result.
  if (receiver_closed_ || sender_closed_ || events_.size() >= 2) return false;
  events_.push_back(std::move(event));
  ready_.notify_one();
  return true;
}

FrameEventChannel::Received FrameEventChannel::receive_for(FrameEvent& out, std::chrono::nanoseconds wait) {
  std::unique_lock lock(lock_);
  // The condition is checked before waiting and after each wake, so an event sent earlier is not
  // missed and a spurious wake does not end the wait.
  ready_.wait_for(lock, wait, [&] { return !events_.empty() || sender_closed_; });
  // Events come before the closed state: whatever was queued when the sender closed is still
  // delivered, and kClosed follows once the queue is empty.
  if (!events_.empty()) {
    out = std::move(events_.front());
    events_.pop_front();
    return Received::kEvent;
  }
  return sender_closed_ ? Received::kClosed : Received::kTimedOut;
}

void FrameEventChannel::close_sender() {
  std::lock_guard lock(lock_);
  sender_closed_ = true;
  ready_.notify_all();
}

void FrameEventChannel::close_receiver() {
  std::lock_guard lock(lock_);
  receiver_closed_ = true;
  // Releases the frames still queued; later sends fail in try_send.
  events_.clear();
}

// What the grabber thread works with. The connection and the grab
// resources belong to the thread once it runs; the other fields are how
// the capture thread talks to it.
struct GrabberState {
  X11Connection x;
  CaptureItem item;
  GrabberOptions options;
  std::shared_ptr<FrameEventChannel> channel;
  // Set by send_closed and shared with the capture thread, which can thus learn of the target's
  // end even if the event found the channel full.
  std::shared_ptr<std::atomic<bool>> closed;

  std::mutex lock;
  std::condition_variable wake;
  bool stop = false;                 // under lock
  // Only the newest request counts: two sizes set between two grabs leave the second.
  std::optional<ItemSize> new_pool;  // under lock

  // The grabber thread's own.
  ItemSize pool;
  // Set once at the start for a monitor, from the root visual, and again at each grab for a
  // window. The pointer is drawn only when it is true.
  bool bgrx = true;
  int shm_id = -1;
  uint8_t* shm_addr = nullptr;
  xcb_shm_seg_t shm_seg = 0;
  xcb_pixmap_t pixmap = 0;
  ItemSize pixmap_size;
};

namespace {

// Takes the lock itself, so it must not be called while holding it; the mutex is not recursive.
bool stopping(GrabberState& g) {
  std::lock_guard lock(g.lock);
  return g.stop;
}

// May be called again or with nothing allocated, since the fields are reset. The segment was
// already marked for removal, so the system frees it when both sides have detached.
void release_segment(GrabberState& g) {
  if (g.shm_seg) xcb_shm_detach(g.x.conn, g.shm_seg);
  if (g.shm_addr) shmdt(g.shm_addr);
  g.shm_seg = 0;
  g.shm_addr = nullptr;
  g.shm_id = -1;
}

void release_pixmap(GrabberState& g) {
  if (g.pixmap) xcb_free_pixmap(g.x.conn, g.pixmap);
  g.pixmap = 0;
}

// The staging buffer of a pool: a shared-memory segment the server writes
// the image into. A server that cannot attach it (a remote display) is read
// with plain GetImage instead, so only a segment we cannot make fails.
Status allocate_segment(GrabberState& g) {
  release_segment(g);
  // Success without a segment is a valid outcome: shm_seg stays 0 and read_region then takes the
  // GetImage way.
  if (!g.x.has_shm) return {};
  // Four bytes per pixel: 1920 x 1080 needs 8294400 bytes. The width is widened first so that the
  // product is not computed in 32 bits.
  const size_t bytes = static_cast<size_t>(g.pool.width) * g.pool.height * 4;
  const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return os_error(errno, "无法分配截图读取缓冲区");
  void* addr = shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    const int err = errno;
    // Nobody is attached yet, so without this removal the segment would outlive the process.
    shmctl(id, IPC_RMID, nullptr);
    return os_error(err, "无法分配截图读取缓冲区");
  }
  const xcb_shm_seg_t seg = xcb_generate_id(g.x.conn);
  // The checked request waits for the server's verdict, so the segment can be marked for removal
  // right after it. The last argument 0 attaches it writable, as the server has to put the image
  // there.
  xcb_generic_error_t* error = xcb_request_check(g.x.conn, xcb_shm_attach_checked(g.x.conn, seg, id, 0));
  // Once the server holds it (or refused it), the segment goes away with
  // its last user, even if we die.
  shmctl(id, IPC_RMID, nullptr);
  if (error) {
    std::free(error);
    shmdt(addr);
    return {};
  }
  g.shm_id = id;
  g.shm_addr = static_cast<uint8_t*>(addr);
  g.shm_seg = seg;
  return {};
}

// Waits for a reply, looking every 5 ms, while the capture is neither
// cancelled nor stopped and the read's deadline has not passed.
enum class ReplyWait { kReply, kGivenUp, kLost };
ReplyWait wait_for_reply(GrabberState& g, unsigned int sequence, void** reply, xcb_generic_error_t** error) {
  // Polling does not send what is still buffered; without the flush the request might never leave
  // and its reply never come.
  xcb_flush(g.x.conn);
  const auto deadline = Clock::now() + kReadDeadline;
  for (;;) {
    // An X error also counts as an answer here, which is why read_region looks at the error before
    // it uses the reply.
    if (xcb_poll_for_reply(g.x.conn, sequence, reply, error)) return ReplyWait::kReply;
    if (xcb_connection_has_error(g.x.conn)) return ReplyWait::kLost;
    const bool cancelled = g.options.cancel && g.options.cancel->load();
    if (cancelled || stopping(g) || Clock::now() >= deadline) {
      // Tells XCB to throw the reply away when it arrives late, instead of keeping it for a caller
      // who has left.
      xcb_discard_reply(g.x.conn, sequence);
      return ReplyWait::kGivenUp;
    }
    std::this_thread::sleep_for(kReplyPoll);
  }
}

// Draws the pointer (premultiplied ARGB from XFIXES) over BGRX pixels whose
// top-left corner is at (origin_x, origin_y) of the root window.
void draw_pointer(GrabberState& g, GrabbedFrame& frame, int32_t origin_x, int32_t origin_y) {
  XReply<xcb_xfixes_get_cursor_image_reply_t> cursor(
      xcb_xfixes_get_cursor_image_reply(g.x.conn, xcb_xfixes_get_cursor_image(g.x.conn), nullptr));
  if (!cursor) return;
  const uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(cursor.get());
  // XFIXES gives the hotspot's position on the root window, so the hotspot offset and the frame's
  // origin are taken off. A pointer at x 500 with hotspot 4 over a monitor starting at 480 begins
  // at column 16. The result is negative when the image sticks out on the left, and the loops
  // below clip it.
  const int64_t left = static_cast<int64_t>(cursor->x) - cursor->xhot - origin_x;
  const int64_t top = static_cast<int64_t>(cursor->y) - cursor->yhot - origin_y;
  for (int64_t cy = 0; cy < cursor->height; ++cy) {
    const int64_t y = top + cy;
    if (y < 0 || y >= frame.height) continue;
    uint8_t* row = frame.data.data() + static_cast<size_t>(y) * frame.row_pitch;
    for (int64_t cx = 0; cx < cursor->width; ++cx) {
      const int64_t x = left + cx;
      if (x < 0 || x >= frame.width) continue;
      const uint32_t argb = pixels[cy * cursor->width + cx];
      const uint32_t alpha = argb >> 24;
      if (alpha == 0) continue;
      uint8_t* px = row + x * 4;
      // Blue, green, red: the order of the bytes in the frame.
      const uint32_t source[3] = {argb & 0xff, (argb >> 8) & 0xff, (argb >> 16) & 0xff};
      for (int c = 0; c < 3; ++c) {
        // The source is already multiplied by its alpha, so only the background is scaled. With
        // alpha 128, source 100 over 200 gives 100 + 200 * 127 / 255 = 199. The limit of 255 keeps
        // a sum that is too large from wrapping to a dark value.
        px[c] = static_cast<uint8_t>(std::min<uint32_t>(255, source[c] + px[c] * (255 - alpha) / 255));
      }
    }
  }
}

// One read of `drawable`'s region into a frame. An empty optional with no
// error: nothing was read (the capture is ending).
Result<std::optional<GrabbedFrame>> read_region(GrabberState& g, xcb_drawable_t drawable, int16_t x, int16_t y,
                                                uint32_t width, uint32_t height) {
  GrabbedFrame frame;
  frame.width = width;
  frame.height = height;
  frame.bgrx = g.bgrx;
  // Tells the consumer which pool the frame was read for, so that it can skip frames grabbed
  // before a resize took effect.
  frame.pool = g.pool;
  // Taken before the request, so time spent waiting for the server does not shift the frame's
  // time. The recording takes its time zero from the first frame's value.
  frame.time_100ns = media_clock_now_100ns();
  void* raw = nullptr;
  xcb_generic_error_t* error = nullptr;
  ReplyWait waited;
  if (g.shm_seg) {
    const xcb_shm_get_image_cookie_t cookie =
        xcb_shm_get_image(g.x.conn, drawable, x, y, static_cast<uint16_t>(width), static_cast<uint16_t>(height), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, g.shm_seg, 0);
    waited = wait_for_reply(g, cookie.sequence, &raw, &error);
  } else {
    const xcb_get_image_cookie_t cookie =
        xcb_get_image(g.x.conn, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, static_cast<uint16_t>(width),
                      static_cast<uint16_t>(height), ~0u);
    waited = wait_for_reply(g, cookie.sequence, &raw, &error);
  }
  if (waited == ReplyWait::kLost) return UserError("与 X 服务器的连接已断开");
  if (waited == ReplyWait::kGivenUp) {
    // A capture that is ending says why itself; only a read that outlived
    // its deadline is this grab's failure.
    const bool cancelled = g.options.cancel && g.options.cancel->load();
    if (stopping(g) || cancelled) return std::optional<GrabbedFrame>();
    return UserError("截图读取已取消或超时");
  }
  if (error) {
    const uint8_t code = error->error_code;
    const std::string text = x_error_text(*error);
    std::free(error);
    // The region no longer lies inside the drawable: it shrank after its
    // size was read.
    if (code == kBadMatch) {
      // Sent on as a frame without pixels; the caller still adds the target's content size to it.
      frame.size_changed = true;
      frame.width = 0;
      frame.height = 0;
      return std::optional<GrabbedFrame>(std::move(frame));
    }
    return UserError(text);
  }
  if (g.shm_seg) {
    XReply<xcb_shm_get_image_reply_t> reply(static_cast<xcb_shm_get_image_reply_t*>(raw));
    // Limited to the size of the segment, so the copy stays inside the mapping whatever size the
    // reply states.
    const size_t bytes = std::min<size_t>(reply->size, static_cast<size_t>(g.pool.width) * g.pool.height * 4);
    // Copied out because the next read overwrites the segment while the consumer may still hold
    // this frame.
    frame.data.assign(g.shm_addr, g.shm_addr + bytes);
  } else {
    XReply<xcb_get_image_reply_t> reply(static_cast<xcb_get_image_reply_t*>(raw));
    const uint8_t* data = xcb_get_image_data(reply.get());
    frame.data.assign(data, data + xcb_get_image_data_length(reply.get()));
  }
  // Derived from the bytes received, which includes any row padding: 8294400 / 1080 = 7680, or
  // 1920 * 4. A height of zero must not reach the division.
  frame.row_pitch = height ? static_cast<uint32_t>(frame.data.size() / height) : 0;
  return std::optional<GrabbedFrame>(std::move(frame));
}

// kNothing skips one interval and the loop goes on; kClosed means that the target has ended and so
// ends the thread.
enum class Grab { kFrame, kNothing, kClosed };

struct GrabOutcome {
  Grab kind = Grab::kNothing;
  GrabbedFrame frame;
};

Result<GrabOutcome> grab_window(GrabberState& g) {
  xcb_connection_t* conn = g.x.conn;
  const xcb_window_t window = g.item.window;
  xcb_generic_error_t* error = nullptr;
  XReply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, window), &error));
  if (!attributes) {
    const uint8_t code = error ? error->error_code : 0;
    std::free(error);
    // Only this error says that the window is gone; with any other outcome the capture fails
    // instead of ending normally.
    if (code == kBadWindow) return GrabOutcome{Grab::kClosed, {}};
    return UserError("与 X 服务器的连接已断开");
  }
  // An unmapped (minimised) window keeps no contents to read: no frame,
  // so the capture repeats the last one.
  if (attributes->map_state != XCB_MAP_STATE_VIEWABLE) {
    // Mapping the window again gives it a new pixmap, so the old one is dropped and the next
    // visible grab names the new one.
    release_pixmap(g);
    return GrabOutcome{};
  }
  XReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(conn, xcb_get_geometry(conn, window), nullptr));
  if (!geometry) return GrabOutcome{Grab::kClosed, {}};
  g.bgrx = visual_is_bgrx(conn, attributes->visual, geometry->depth);
  const ItemSize content{geometry->width, geometry->height};
  // The server gives a window a new pixmap when it is resized or mapped
  // again; the named one keeps the old contents, so it is named afresh.
  if (!g.pixmap || g.pixmap_size.width != content.width || g.pixmap_size.height != content.height) {
    release_pixmap(g);
    const xcb_pixmap_t pixmap = xcb_generate_id(conn);
    xcb_generic_error_t* named =
        xcb_request_check(conn, xcb_composite_name_window_pixmap_checked(conn, window, pixmap));
    if (named) {
      std::free(named);
      // The window may have been unmapped or closed since its attributes were read. g.pixmap is
      // still 0, so the next grab tries again or finds out what happened.
      return GrabOutcome{};
    }
    // The pixmap is asked for its own size, because the window may have been resized between the
    // geometry reply and the naming.
    XReply<xcb_get_geometry_reply_t> size(xcb_get_geometry_reply(conn, xcb_get_geometry(conn, pixmap), nullptr));
    if (!size) {
      xcb_free_pixmap(conn, pixmap);
      return GrabOutcome{};
    }
    g.pixmap = pixmap;
    g.pixmap_size = ItemSize{size->width, size->height};
  }
  // The read has to fit the buffer, the pixmap and the window at once. With a pool 800 wide and a
  // window grown to 1024, 800 columns are read while content_width says 1024, from which the
  // consumer sees that it needs a new pool.
  const uint32_t width = std::min({g.pool.width, g.pixmap_size.width, content.width});
  const uint32_t height = std::min({g.pool.height, g.pixmap_size.height, content.height});
  TOVI_ASSIGN_OR_RETURN(auto read, read_region(g, g.pixmap, 0, 0, width, height));
  if (!read) return GrabOutcome{};
  GrabbedFrame frame = std::move(*read);
  frame.content_width = content.width;
  frame.content_height = content.height;
  if (g.x.has_xfixes && frame.bgrx && !frame.size_changed) {
    // The pointer's position is relative to the root, while a window's geometry is relative to its
    // parent, so the window's corner is translated to root coordinates first.
    XReply<xcb_translate_coordinates_reply_t> origin(
        xcb_translate_coordinates_reply(conn, xcb_translate_coordinates(conn, window, g.x.root, 0, 0), nullptr));
    if (origin) draw_pointer(g, frame, origin->dst_x, origin->dst_y);
  }
  return GrabOutcome{Grab::kFrame, std::move(frame)};
}

Result<GrabOutcome> grab_monitor(GrabberState& g) {
  // Listed afresh for each grab, so a monitor that moves, changes size or disappears is noticed. A
  // function given in the options takes the place of the server's list.
  Result<std::vector<MonitorInfo>> listed = g.options.monitors ? g.options.monitors(g.x) : list_monitors(g.x);
  if (!listed) return std::move(listed).error();
  std::optional<MonitorInfo> monitor = find_monitor(*listed, g.item.monitor);
  if (!monitor) return GrabOutcome{Grab::kClosed, {}};
  const uint32_t width = std::min(g.pool.width, monitor->width);
  const uint32_t height = std::min(g.pool.height, monitor->height);
  TOVI_ASSIGN_OR_RETURN(auto read, read_region(g, g.x.root, static_cast<int16_t>(monitor->x),
                                               static_cast<int16_t>(monitor->y), width, height));
  if (!read) return GrabOutcome{};
  GrabbedFrame frame = std::move(*read);
  frame.content_width = monitor->width;
  frame.content_height = monitor->height;
  if (g.x.has_xfixes && frame.bgrx && !frame.size_changed) draw_pointer(g, frame, monitor->x, monitor->y);
  return GrabOutcome{Grab::kFrame, std::move(frame)};
}

// The window's end arrives as DestroyNotify on our connection.
bool window_destroyed(GrabberState& g) {
  bool destroyed = false;
  // Takes every waiting event, also after a match, so that the queue does not grow during a long
  // capture.
  while (xcb_generic_event_t* event = xcb_poll_for_event(g.x.conn)) {
    // The top bit marks events sent by another client and is masked off: 0x91 becomes 0x11, which
    // is DestroyNotify.
    if ((event->response_type & 0x7f) == XCB_DESTROY_NOTIFY &&
        reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == g.item.window) {
      destroyed = true;
    }
    std::free(event);
  }
  return destroyed;
}

void send_closed(GrabberState& g) {
  // The flag goes first because the event may be refused by a full channel.
  if (g.closed) g.closed->store(true);
  g.channel->try_send(FrameEvent{FrameEvent::Kind::kClosed, nullptr, {}});
}

void grabber_loop(GrabberState& g) {
  auto next = Clock::now();
  for (;;) {
    {
      std::unique_lock lock(g.lock);
      // Sleeps until the next grab is due, but a stop request wakes it at once.
      g.wake.wait_until(lock, next, [&] { return g.stop; });
      if (g.stop) return;
    }
    const auto now = Clock::now();
    // Grabs in time keep an even pace without drift. After a slow one the missed grabs are not
    // made up: with next at 100 ms, an interval of 33 and now at 180, next becomes 180 rather than
    // 133, so one grab follows at once and no backlog builds up.
    next = std::max(next + g.options.interval, now);

    std::optional<ItemSize> resized;
    {
      std::lock_guard lock(g.lock);
      // Taken and cleared in one step under the lock; the slow X calls for the new pool then run
      // without it, so the capture thread is not held up.
      resized = std::exchange(g.new_pool, std::nullopt);
    }
    if (resized) {
      g.pool = *resized;
      release_pixmap(g);
      Status made = allocate_segment(g);
      if (!made) {
        // Returning is enough to end the capture: grabber_thread releases everything and closes
        // the channel after the loop.
        g.channel->try_send(FrameEvent{FrameEvent::Kind::kError, nullptr, made.error().joined()});
        return;
      }
    }
    if (g.item.window != 0 && window_destroyed(g)) {
      send_closed(g);
      return;
    }
    Result<GrabOutcome> grabbed = g.item.window != 0 ? grab_window(g) : grab_monitor(g);
    if (!grabbed) {
      g.channel->try_send(FrameEvent{FrameEvent::Kind::kError, nullptr, grabbed.error().joined()});
      return;
    }
    if (grabbed->kind == Grab::kClosed) {
      send_closed(g);
      return;
    }
    if (grabbed->kind == Grab::kFrame) {
      auto frame = std::make_shared<GrabbedFrame>(std::move(grabbed->frame));
      // A refused frame is simply lost, since the next grab brings a newer one.
      g.channel->try_send(FrameEvent{FrameEvent::Kind::kFrame, std::move(frame), {}});
    }
  }
}

// The thread holds its own reference to the state. The pixmap and segment are released while the
// connection is still open, because both need requests on it.
void grabber_thread(std::shared_ptr<GrabberState> g) {
  grabber_loop(*g);
  release_pixmap(*g);
  release_segment(*g);
  if (g->x.conn) xcb_flush(g->x.conn);
  // Closing the connection also ends its redirection of the window.
  g->x = X11Connection();
  // Last, so that a receiver who gets kClosed knows the X resources and the connection are already
  // released.
  g->channel->close_sender();
}

}  // namespace

// Stops and joins first, because destroying a std::thread that is still joinable ends the program.
CaptureGrabber::~CaptureGrabber() { stop_capture(*this); }

// Everything that can be checked in advance runs on the caller's thread, so a missing target is
// answered as an error here and not as a channel event. No lock is needed until the thread starts.
// An early return drops the state, and with it the connection.
Result<std::unique_ptr<CaptureGrabber>> start_capture(X11Connection x, const CaptureItem& item, ItemSize pool,
                                                      GrabberOptions options,
                                                      std::shared_ptr<FrameEventChannel> channel,
                                                      std::shared_ptr<std::atomic<bool>> closed) {
  auto g = std::make_shared<GrabberState>();
  g->x = std::move(x);
  g->item = item;
  g->options = std::move(options);
  g->channel = std::move(channel);
  g->closed = std::move(closed);
  g->pool = pool;
  xcb_connection_t* conn = g->x.conn;
  const CapturePurpose purpose = g->options.purpose;
  if (item.window != 0) {
    // DestroyNotify tells the window's end; the server keeps the contents
    // of a redirected window in a pixmap we can name and read. Another
    // client (a compositing manager) may hold the redirection already,
    // which serves as well.
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    // Event masks are kept per client, so this choice does not disturb what others listen for. The
    // checked form also proves that the window still exists.
    xcb_generic_error_t* error =
        xcb_request_check(conn, xcb_change_window_attributes_checked(conn, item.window, XCB_CW_EVENT_MASK, &mask));
    if (error) {
      std::free(error);
      return UserError(gone_text(purpose), {"窗口已不存在"});
    }
    error = xcb_request_check(
        conn, xcb_composite_redirect_window_checked(conn, item.window, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
    if (error) {
      const uint8_t code = error->error_code;
      std::free(error);
      // Only errors that name a missing window stop the start; others are taken to mean that the
      // redirection is already held.
      if (code == kBadWindow || code == kBadDrawable) return UserError(gone_text(purpose), {"窗口已不存在"});
    }
  } else {
    Result<std::vector<MonitorInfo>> listed = g->options.monitors ? g->options.monitors(g->x) : list_monitors(g->x);
    if (!listed) return std::move(listed).error();
    if (!find_monitor(*listed, item.monitor)) return UserError(gone_text(purpose), {"显示器已不存在"});
    g->bgrx = visual_is_bgrx(conn, g->x.root_visual, g->x.root_depth);
  }
  TOVI_TRY(allocate_segment(*g));
  auto grabber = std::make_unique<CaptureGrabber>();
  grabber->state = g;
  try {
    grabber->thread = std::thread(grabber_thread, g);
  } catch (const std::system_error& e) {
    // The segment is detached here because grabber_thread, which normally does it, will not run.
    release_segment(*g);
    return UserError(gone_text(purpose), {e.what()});
  }
  return grabber;
}

// Only leaves the request; the thread takes it up before its next grab. Frames of the old pool can
// still arrive until then and are told apart by their pool field.
void recreate_frame_pool(CaptureGrabber& grabber, ItemSize pool) {
  if (!grabber.state) return;
  std::lock_guard lock(grabber.state->lock);
  grabber.state->new_pool = pool;
}

void stop_capture(CaptureGrabber& grabber) {
  if (!grabber.state) return;
  {
    std::lock_guard lock(grabber.state->lock);
    // Set under the lock so that the change cannot fall between the thread's check and its sleep,
    // where the wake-up would be lost.
    grabber.state->stop = true;
    grabber.state->wake.notify_all();
  }
  // After the join the thread sends nothing more. A read in progress sees the stop at its next
  // poll, about 5 ms later. A second call finds nothing to join, so the destructor may follow an
  // explicit stop.
  if (grabber.thread.joinable()) grabber.thread.join();
}

}  // namespace tovi
