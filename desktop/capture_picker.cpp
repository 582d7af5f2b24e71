#include "desktop/capture_picker.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/capture/capture_targets.h"

namespace tovi {

// Everything but the shared pointer itself is touched on the UI thread only.
struct CapturePickerState {
  std::thread::id ui_thread;
  GtkWidget* dialog = nullptr;  // null once destroyed
  GtkWidget* tree = nullptr;
  std::vector<CaptureTarget> targets;
  PickerAnswer answer;
  bool answered = false;
};

namespace {

using StatePtr = std::shared_ptr<CapturePickerState>;

enum Column { kLabelColumn, kIndexColumn, kColumnCount };

// A reference to the state for a GLib callback's data, dropped by GLib.
// Handlers take a copy of it: destroying the dialog may drop their own.
gpointer hold(const StatePtr& state) { return new StatePtr(state); }
void release(gpointer data) { delete static_cast<StatePtr*>(data); }
StatePtr held(gpointer data) { return *static_cast<StatePtr*>(data); }

// Ends the picker with `item` (none: closed without a choice): the dialog
// goes at once, and the answer runs from the main loop afterwards, so that
// it never runs inside a GTK destruction or inside a caller's call into the
// picker. Only the first end counts.
void finish(const StatePtr& state, std::optional<CaptureItem> item) {
  if (state->answered) return;
  state->answered = true;
  if (GtkWidget* dialog = std::exchange(state->dialog, nullptr)) gtk_widget_destroy(dialog);
  struct Pending {
    PickerAnswer answer;
    std::optional<CaptureItem> item;
  };
  auto* pending = new Pending{std::move(state->answer), std::move(item)};
  state->answer = nullptr;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Pending*>(data);
        if (p->answer) std::exchange(p->answer, nullptr)(std::move(p->item));
        return G_SOURCE_REMOVE;
      },
      pending, [](gpointer data) { delete static_cast<Pending*>(data); });
}

std::optional<CaptureItem> selected_item(const CapturePickerState& state) {
  GtkTreeModel* model = nullptr;
  GtkTreeIter iter;
  if (!gtk_tree_selection_get_selected(gtk_tree_view_get_selection(GTK_TREE_VIEW(state.tree)), &model, &iter)) {
    return std::nullopt;
  }
  gint index = -1;
  gtk_tree_model_get(model, &iter, kIndexColumn, &index, -1);
  if (index < 0 || static_cast<size_t>(index) >= state.targets.size()) return std::nullopt;
  return state.targets[static_cast<size_t>(index)].item;
}

void on_response(GtkDialog*, gint response, gpointer data) {
  const StatePtr state = held(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    std::optional<CaptureItem> item = selected_item(*state);
    if (!item) return;  // the button is insensitive then; nothing to pick
    finish(state, std::move(item));
    return;
  }
  finish(state, std::nullopt);
}

void on_row_activated(GtkTreeView* view, GtkTreePath* path, GtkTreeViewColumn*, gpointer data) {
  const StatePtr state = held(data);
  GtkTreeModel* model = gtk_tree_view_get_model(view);
  GtkTreeIter iter;
  if (!gtk_tree_model_get_iter(model, &iter, path)) return;
  gint index = -1;
  gtk_tree_model_get(model, &iter, kIndexColumn, &index, -1);
  if (index < 0 || static_cast<size_t>(index) >= state->targets.size()) return;
  finish(state, state->targets[static_cast<size_t>(index)].item);
}

void on_selection_changed(GtkTreeSelection* selection, gpointer data) {
  const StatePtr state = held(data);
  if (!state->dialog) return;
  gtk_dialog_set_response_sensitive(GTK_DIALOG(state->dialog), GTK_RESPONSE_ACCEPT,
                                    gtk_tree_selection_count_selected_rows(selection) > 0);
}

// The dialog destroyed by anything but finish (its owner went, taking it
// along): closed without a choice.
void on_destroy(GtkWidget*, gpointer data) {
  const StatePtr state = held(data);
  state->dialog = nullptr;
  finish(state, std::nullopt);
}

// The interactive search finds a row whose label holds the typed text
// anywhere, ignoring case, so that a window is found by its title (the
// label begins with the kind of target). GTK asks "no match?".
gboolean search_no_match(GtkTreeModel* model, gint column, const gchar* key, GtkTreeIter* iter, gpointer) {
  gchar* label = nullptr;
  gtk_tree_model_get(model, iter, column, &label, -1);
  if (!label) return TRUE;
  gchar* label_folded = g_utf8_casefold(label, -1);
  gchar* key_folded = g_utf8_casefold(key, -1);
  const bool found = std::strstr(label_folded, key_folded) != nullptr;
  g_free(key_folded);
  g_free(label_folded);
  g_free(label);
  return found ? FALSE : TRUE;
}

template <class Handler>
void connect(gpointer instance, const char* signal, Handler handler, const StatePtr& state) {
  g_signal_connect_data(
      instance, signal, G_CALLBACK(handler), hold(state), [](gpointer data, GClosure*) { release(data); },
      GConnectFlags(0));
}

}  // namespace

std::string gdk_capture_display_name() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return "";
  const char* name = gdk_display_get_name(display);
  return name ? name : "";
}

Result<CapturePickerRef> open_capture_picker(GtkWidget* owner, const char* title, PickerAnswer answer) {
  const std::string display = gdk_capture_display_name();
  TOVI_ASSIGN_OR_RETURN(auto x, open_capture_connection(display, CapturePurpose::kSnapshot));

  auto state = std::make_shared<CapturePickerState>();
  state->ui_thread = std::this_thread::get_id();
  state->answer = std::move(answer);

  GtkWindow* owner_window = nullptr;
  if (owner) {
    GtkWidget* top = gtk_widget_get_toplevel(owner);
    if (GTK_IS_WINDOW(top)) owner_window = GTK_WINDOW(top);
  }
  GtkWidget* dialog = gtk_dialog_new_with_buttons(title ? title : "", owner_window, GTK_DIALOG_DESTROY_WITH_PARENT,
                                                  "取消", GTK_RESPONSE_CANCEL, "选择", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), FALSE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_response_sensitive(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT, FALSE);
  gtk_window_set_default_size(GTK_WINDOW(dialog), 520, 420);
  gtk_window_set_position(GTK_WINDOW(dialog), owner_window ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);

  // The dialog's own window is left out of its list.
  gtk_widget_realize(dialog);
  uint32_t own_window = 0;
  if (GdkWindow* window = gtk_widget_get_window(dialog); window && GDK_IS_X11_WINDOW(window)) {
    own_window = static_cast<uint32_t>(GDK_WINDOW_XID(window));
  }
  Result<std::vector<CaptureTarget>> targets = list_capture_targets(x, display, own_window);
  if (!targets.ok()) {
    gtk_widget_destroy(dialog);
    return std::move(targets).error();
  }
  state->targets = std::move(targets).value();

  GtkListStore* store = gtk_list_store_new(kColumnCount, G_TYPE_STRING, G_TYPE_INT);
  for (size_t i = 0; i < state->targets.size(); ++i) {
    gtk_list_store_insert_with_values(store, nullptr, -1, kLabelColumn, state->targets[i].label.c_str(), kIndexColumn,
                                      static_cast<gint>(i), -1);
  }
  GtkWidget* tree = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
  g_object_unref(store);
  gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(tree), FALSE);
  gtk_tree_view_insert_column_with_attributes(GTK_TREE_VIEW(tree), -1, "", gtk_cell_renderer_text_new(), "text",
                                              kLabelColumn, nullptr);
  gtk_tree_view_set_enable_search(GTK_TREE_VIEW(tree), TRUE);
  gtk_tree_view_set_search_column(GTK_TREE_VIEW(tree), kLabelColumn);
  gtk_tree_view_set_search_equal_func(GTK_TREE_VIEW(tree), search_no_match, nullptr, nullptr);
  gtk_tree_selection_set_mode(gtk_tree_view_get_selection(GTK_TREE_VIEW(tree)), GTK_SELECTION_SINGLE);
  state->tree = tree;

  GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scrolled), GTK_SHADOW_IN);
  gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scrolled), 280);
  gtk_widget_set_vexpand(scrolled, TRUE);
  gtk_container_add(GTK_CONTAINER(scrolled), tree);
  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(content), 8);
  gtk_box_pack_start(GTK_BOX(content), scrolled, TRUE, TRUE, 0);

  state->dialog = dialog;
  connect(dialog, "response", on_response, state);
  connect(dialog, "destroy", on_destroy, state);
  connect(tree, "row-activated", on_row_activated, state);
  connect(gtk_tree_view_get_selection(GTK_TREE_VIEW(tree)), "changed", on_selection_changed, state);

  gtk_widget_show_all(dialog);
  gtk_widget_grab_focus(tree);
  gtk_window_present(GTK_WINDOW(dialog));
  return CapturePickerRef{std::move(state)};
}

void cancel_capture_picker(const CapturePickerRef& picker) {
  if (!picker.state) return;
  // g_main_context_invoke calls the function at once on a thread that owns
  // the default context, or that can take it while the UI thread is
  // between iterations; in that second case the close is passed on to the
  // main loop, since GTK may only be touched on the UI thread.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        const StatePtr state = held(data);
        if (std::this_thread::get_id() == state->ui_thread) {
          finish(state, std::nullopt);
        } else {
          g_idle_add_full(
              G_PRIORITY_DEFAULT,
              [](gpointer again) -> gboolean {
                finish(held(again), std::nullopt);
                return G_SOURCE_REMOVE;
              },
              hold(state), release);
        }
        return G_SOURCE_REMOVE;
      },
      hold(picker.state), release);
}

}  // namespace tovi
