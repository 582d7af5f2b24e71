// Frames of a window or monitor read from the X server. The capture opens an
// XCB connection of its own to the display the desktop program shows its
// windows on, checks the extensions it needs, and runs a grabber thread that
// reads the picked target at the pace of the frame clock and hands each grab
// to the screenshot or recording thread through a small frame-event channel.
#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shared/error.h"

namespace tovi {

// Who opens the capture: screenshots and recordings word the same failures
// each in their own way.
enum class CapturePurpose { kSnapshot, kRecording };

// What a user picked: a top-level client window, or a RandR monitor (its
// region of the root window), on the named X display.
struct CaptureItem {
  std::string display;  // the DISPLAY name the desktop program's windows use
  uint32_t window = 0;  // non-zero: this window
  std::string monitor;  // otherwise: the monitor of this name
};

// A monitor as RandR lists it.
struct MonitorInfo {
  std::string name;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The monitor of that name in a list, if it is there.
std::optional<MonitorInfo> find_monitor(const std::vector<MonitorInfo>& monitors, const std::string& name);

// The capture's own connection and what the server offers it. Moving hands
// it over; dropping it closes the connection.
struct X11Connection {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  xcb_visualid_t root_visual = 0;
  uint8_t root_depth = 0;
  bool has_shm = false;
  bool has_xfixes = false;

  X11Connection() = default;
  X11Connection(X11Connection&& other) noexcept;
  X11Connection& operator=(X11Connection&& other) noexcept;
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;
  ~X11Connection();
};

// Connects to `display` and checks Composite and RANDR (MIT-SHM and XFIXES
// are used when present). No connection is the capture's missing graphics
// device, a missing extension its missing context; the texts depend on
// `purpose`.
Result<X11Connection> open_capture_connection(const std::string& display, CapturePurpose purpose);

// The monitors RandR lists now.
Result<std::vector<MonitorInfo>> list_monitors(X11Connection& x);

// The target's size now. A window or monitor that is gone fails as a target
// that cannot be captured ("系统未允许启动所选目标录屏" for recordings,
// "截图目标已关闭" for screenshots).
struct ItemSize {
  uint32_t width = 0;
  uint32_t height = 0;
};
Result<ItemSize> capture_item_size(X11Connection& x, const CaptureItem& item, CapturePurpose purpose);

// One grab as the server handed it: 32-bit pixels of the target's visual,
// `row_pitch` bytes per row.
struct GrabbedFrame {
  std::vector<uint8_t> data;
  uint32_t row_pitch = 0;
  uint32_t width = 0;  // the image read
  uint32_t height = 0;
  uint32_t content_width = 0;  // the target's size when it was read
  uint32_t content_height = 0;
  ItemSize pool;              // the frame pool it was read into
  bool bgrx = true;           // a 24/32-bit TrueColor visual, bytes B, G, R, X
  bool size_changed = false;  // the server refused the read: the target shrank meanwhile
  int64_t time_100ns = 0;     // CLOCK_MONOTONIC at the grab, in 100 ns units
};

// A message of the frame-event channel.
struct FrameEvent {
  enum class Kind { kFrame, kClosed, kError };
  Kind kind = Kind::kFrame;
  std::shared_ptr<GrabbedFrame> frame;  // kFrame
  std::string error;                    // kError: the failure's text
};

// The bounded channel (room for 2) from the grabber to the capture thread.
// Senders never wait: an event that finds the channel full or its receiver
// gone is dropped.
class FrameEventChannel {
 public:
  bool try_send(FrameEvent event);
  enum class Received { kEvent, kTimedOut, kClosed };
  Received receive_for(FrameEvent& out, std::chrono::nanoseconds wait);
  // Drops every waiting event (a target resized: frames of the old size).
  void drain();
  // No more events will come (the grabber ended).
  void close_sender();
  // The capture thread no longer listens.
  void close_receiver();

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<FrameEvent> events_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

// The list of monitors the grabber checks a monitor target against before
// every grab; RandR's own list unless a test scripts it.
using MonitorLister = std::function<Result<std::vector<MonitorInfo>>(X11Connection&)>;

struct GrabberOptions {
  std::chrono::nanoseconds interval{std::chrono::milliseconds(33)};  // the frame clock
  CapturePurpose purpose = CapturePurpose::kRecording;
  MonitorLister monitors;  // empty: list_monitors
  // Set by whoever ends the capture as a whole; a read in progress gives up.
  std::shared_ptr<std::atomic<bool>> cancel;
};

struct GrabberState;

// A running grabber: its thread owns the connection. Dropping it stops the
// thread, gives up the pixmap and segment and closes the connection.
struct CaptureGrabber {
  std::shared_ptr<GrabberState> state;
  std::thread thread;

  CaptureGrabber() = default;
  CaptureGrabber(CaptureGrabber&&) = default;
  CaptureGrabber& operator=(CaptureGrabber&&) = delete;
  ~CaptureGrabber();
};

// Starts grabbing `item` into a frame pool of `pool` size: a window is
// redirected so that the server keeps its contents in a pixmap, and watched
// for its end. A target that is gone by now fails as capture_item_size does.
// `closed` is set before the closed event is sent.
Result<std::unique_ptr<CaptureGrabber>> start_capture(X11Connection x, const CaptureItem& item, ItemSize pool,
                                                      GrabberOptions options,
                                                      std::shared_ptr<FrameEventChannel> channel,
                                                      std::shared_ptr<std::atomic<bool>> closed);

// The target changed size: later grabs use a new pixmap and segment of `pool`.
void recreate_frame_pool(CaptureGrabber& grabber, ItemSize pool);

// Stops the grabber thread and waits for it.
void stop_capture(CaptureGrabber& grabber);

}  // namespace tovi
