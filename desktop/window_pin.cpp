#include "desktop/window_pin.h"

#include <gtk/gtk.h>

namespace tovi {

bool window_is_topmost(GtkWidget* window) {
  GdkWindow* native = window ? gtk_widget_get_window(window) : nullptr;
  return native && (gdk_window_get_state(native) & GDK_WINDOW_STATE_ABOVE) != 0;
}

Result<bool> set_window_topmost(PinAction, GtkWidget*, bool) { return UserError("此版本尚未提供窗口置顶"); }

}  // namespace tovi
