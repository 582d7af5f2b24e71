// The in-app capture picker: a GTK dialog in which the user chooses the
// window or monitor to record or to take a screenshot of. It stands where a
// system capture picker would: it is owned by the requesting window, answers
// once on the UI thread, and can be closed from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/capture/x11_capture.h"  // CaptureItem
#include "shared/error.h"

typedef struct _GtkWidget GtkWidget;

namespace tovi {

struct CapturePickerState;  // defined in capture_picker.cpp

// An open picker; copies share the one dialog. Safe to copy and drop on any thread.
struct CapturePickerRef {
  std::shared_ptr<CapturePickerState> state;
};

// The picker's one answer, run on the UI thread: the picked target, or none
// when the picker closed without a choice (Escape, the close button, the
// "取消" button, the owner window destroyed, or cancel_capture_picker).
using PickerAnswer = std::function<void(std::optional<CaptureItem>)>;

// The X display GDK shows its windows on (GDK's display name when GDK runs
// on X11), empty otherwise.
std::string gdk_capture_display_name();

// Opens the picker on the UI thread: a modal-free GtkDialog titled `title`,
// transient for `owner` and destroyed with it, listing what
// list_capture_targets finds on gdk_capture_display_name(). Fails with the
// X connection's error when the display cannot be read. `answer` runs
// exactly once, on the UI thread, never from inside this call.
Result<CapturePickerRef> open_capture_picker(GtkWidget* owner, const char* title, PickerAnswer answer);

// From any thread: closes the picker if it is still open (through the GTK
// main context); its answer is then none. Later calls do nothing.
void cancel_capture_picker(const CapturePickerRef& picker);

}  // namespace tovi
