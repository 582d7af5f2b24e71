/*
 * Tries a snapshot connection to learn whether capture works, and compares thread ids for the
 * pickers; an empty name or a failed open leaves both display flags false.
 */
#include "desktop/capture/capture_display.h"

#include "desktop/capture/x11_capture.h"
#include "shared/platform_texts.h"

namespace tovi {

CaptureDisplay check_capture_display(const std::string& display_name) {
  if (display_name.empty()) return {};
  Result<X11Connection> x = open_capture_connection(display_name, CapturePurpose::kSnapshot);
  if (!x) return {};
  return CaptureDisplay{true, x->has_xfixes};
}

Status ensure_ui_sta_for_picker(std::thread::id gtk_main_thread) {
  if (std::this_thread::get_id() != gtk_main_thread) return UserError(kCapturePickerNeedsUiThread);
  return {};
}

}  // namespace tovi
