// The rows of the capture picker: what the X server offers to be recorded
// or captured, read through the capture's own XCB connection, in a fixed
// order so that the same desktop always lists the same way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "desktop/capture/x11_capture.h"
#include "shared/error.h"

namespace tovi {

// One row of the picker.
struct CaptureTarget {
  std::string label;  // what the row shows
  CaptureItem item;   // item.display = the display's name
};

// Whether the monitors may be offered: not under XWayland (a RandR monitor
// or output named "XWAYLAND..."), whose root shows no Wayland window.
bool offers_monitors(const std::vector<MonitorInfo>& monitors);

// The targets in a fixed order: the RandR monitors in RandR's order (unless
// offers_monitors says no), then the window manager's client windows in
// _NET_CLIENT_LIST order, titled by _NET_WM_NAME (UTF-8; else WM_NAME; else a
// placeholder text), skipping `skip` (the picker's own dialog) and windows
// that are gone. No _NET_CLIENT_LIST (no window manager): monitors only.
Result<std::vector<CaptureTarget>> list_capture_targets(X11Connection& x, const std::string& display,
                                                        uint32_t skip = 0);

}  // namespace tovi
