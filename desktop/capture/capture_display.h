// Whether this desktop can capture at all, asked once by the shell at
// start-up, and the thread check of the capture pickers. The shell passes
// what only it knows (GDK's X11 display name, the GTK main thread), so this
// library stays free of the toolkit.
#pragma once

#include <string>
#include <thread>

#include "shared/error.h"

namespace tovi {

struct CaptureDisplay {
  bool available = false;  // X11 with Composite and RANDR
  bool pointer = false;    // XFIXES: frames show the pointer
};

// The capture's view of the X display named `display_name` (GDK's, when
// GDK runs on X11; an empty name means GDK runs on something else).
CaptureDisplay check_capture_display(const std::string& display_name);

// The pickers run on the GTK main thread, whose id the shell gives.
Status ensure_ui_sta_for_picker(std::thread::id gtk_main_thread);

}  // namespace tovi
