#include "desktop/window_pin.h"

#include <gtk/gtk.h>

#include <chrono>

#include "shared/platform_texts.h"
#include "shared/test_hooks.h"

namespace tovi {

namespace {

// How long the window manager gets to report the new state; without one
// (or with one that ignores the request) nothing ever arrives.
constexpr auto kWindowManagerPatience = std::chrono::milliseconds(1000);

}  // namespace

bool window_is_topmost(GtkWidget* window) {
  GdkWindow* native = window ? gtk_widget_get_window(window) : nullptr;
  if (!native) return false;
  if ((gdk_window_get_state(native) & GDK_WINDOW_STATE_ABOVE) != 0) return true;
  // GDK does not follow every window manager's answer into its state, so
  // the window manager's own record (_NET_WM_STATE) is read as well.
  GdkAtom type = GDK_NONE;
  gint format = 0;
  gint length = 0;
  guchar* data = nullptr;
  if (!gdk_property_get(native, gdk_atom_intern_static_string("_NET_WM_STATE"), gdk_atom_intern_static_string("ATOM"),
                        0, 1024, FALSE, &type, &format, &length, &data))
    return false;
  const GdkAtom above = gdk_atom_intern_static_string("_NET_WM_STATE_ABOVE");
  bool found = false;
  const auto* atoms = reinterpret_cast<const GdkAtom*>(data);
  for (size_t i = 0; i < static_cast<size_t>(length) / sizeof(GdkAtom); ++i) found = found || atoms[i] == above;
  g_free(data);
  return found;
}

Result<bool> set_window_topmost(PinAction action, GtkWidget* window, bool wanted) {
  if (action != PinAction::Query && window_is_topmost(window) != wanted) {
    if (!gtk_widget_get_window(window)) return UserError(kPinChangeFailed, {"窗口尚未显示"});
    gtk_window_set_keep_above(GTK_WINDOW(window), wanted);
    gdk_display_flush(gtk_widget_get_display(window));
    // The answer comes back as a property change the main loop turns into
    // a window-state event; other events are handled meanwhile as usual.
    // The reference keeps the widget readable should it close meanwhile.
    g_object_ref(window);
    const auto deadline =
        std::chrono::steady_clock::now() + limit_raised_by("TOVI_TEST_WM_PATIENCE_MS", kWindowManagerPatience);
    while (window_is_topmost(window) != wanted && !gtk_widget_in_destruction(window) &&
           std::chrono::steady_clock::now() < deadline) {
      if (!g_main_context_iteration(nullptr, false)) g_usleep(5000);
    }
    const bool applied = window_is_topmost(window) == wanted;
    g_object_unref(window);
    if (!applied) return UserError(kPinNotApplied);
    return wanted;
  }
  if (window_is_topmost(window) != wanted) return UserError(kPinNotApplied);
  return wanted;
}

}  // namespace tovi
