/*
 * Builds the program's top-level GTK windows and fills them with web views for workspace pages,
 * inspectors and outside addresses. create_web_contexts has to run first, since the views built
 * here take their context from the loop. create_workspace_window then opens or reuses a window,
 * draws a new tab id, builds one view, puts it hidden into the window's layout container and
 * registers the tab with insert_tab. The signal handlers receive a plain pointer to the
 * EventLoopState, which therefore has to outlive the windows and views. A window is known to them
 * by its WindowId, looked up anew in the loop's tables.
 */
#include "desktop/workspace_windows.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "desktop/desktop_state.h"
#include "desktop/inspector_window.h"
#include "desktop/page_reply.h"
#include "desktop/tovi_scheme.h"
#include "desktop/web_view_glue.h"
#include "desktop/window_tabs.h"

namespace tovi {

namespace {

// What the signal handlers of one workspace view need.
struct PageBinding {
  EventLoopState* loop;
  TabId tab;
  // Not an owning reference: the view owns this record as object data, so holding a reference here
  // would form a cycle. Null until the view has been built.
  WebKitWebView* view;
  std::vector<std::string> dragged;  // the paths of the drag under way
};

WebKitWebContext* new_context(const std::filesystem::path& folder) {
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (folder / "data").c_str(), "base-cache-directory", (folder / "cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  // The context keeps its own reference to the data manager, so only the local one is given up.
  g_object_unref(data);
  return context;
}

// on_page_ipc: only the application's own page is heard.
void on_page_ipc(WebKitWebView* view, const std::string& text, void* data) {
  auto* binding = static_cast<PageBinding*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  // The address is checked for each message, because a view's address can change during its life.
  // A view with no address yet is ignored too.
  if (!uri || !is_app_origin(uri)) return;
  (void)post_event(binding->loop->proxy, UserEvent(user_event::IpcMessage{binding->tab, text}));
}

// Sets window.toviDroppedFiles in the page before the web view passes the
// drag on: both scripts travel to the page's process in order, so the
// page's listeners find the array in place.
void announce_dropped_files(PageBinding& binding) {
  // For a drag of /home/a/x.png the page runs
  // window.toviDroppedFiles=[{"name":"x.png","path":"/home/a/x.png"}]; and finds one record per
  // path.
  const std::string script = "window.toviDroppedFiles=" + to_compact(dropped_paths_json(binding.dragged)) + ";";
  webkit_web_view_evaluate_javascript(binding.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void page_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                             gpointer user) {
  auto* binding = static_cast<PageBinding*>(user);
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return;
  std::vector<std::string> paths;
  for (gchar** uri = uris; *uri; ++uri) {
    // Gives null for an address that is not a local file, such as an https link dragged from a
    // browser. Such entries are skipped, and g_free accepts the null.
    gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
    if (path) paths.emplace_back(path);
    g_free(path);
  }
  g_strfreev(uris);
  if (paths.empty()) return;
  // The web view asks for the data when the drag enters.
  binding->dragged = std::move(paths);
  announce_dropped_files(*binding);
}

gboolean page_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer user) {
  auto* binding = static_cast<PageBinding*>(user);
  if (!binding->dragged.empty()) announce_dropped_files(*binding);
  // FALSE leaves the drop itself to the web view's own handling, which delivers it to the page.
  return FALSE;
}

// Counterpart of hold_scripts_until_ready in build_workspace_view. WebKit also reports FINISHED
// after a failed load and after each later one, so page_ready can be called more than once for a
// tab.
void page_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer user) {
  auto* binding = static_cast<PageBinding*>(user);
  if (load_event == WEBKIT_LOAD_FINISHED) page_ready(*binding->loop, binding->tab);
}

// Drops what is still held for a tab whose view goes away, perhaps before its page finished
// loading. The binding is still valid here: "destroy" is emitted while the object is being
// disposed of, and its attached data is freed only at finalization.
void page_view_destroyed(GtkWidget*, gpointer user) {
  auto* binding = static_cast<PageBinding*>(user);
  binding->loop->held_scripts.erase(binding->tab);
}

gboolean window_delete(GtkWidget* window, GdkEvent*, gpointer data) {
  handle_close_request(*static_cast<EventLoopState*>(data), window_id_of(window));
  // TRUE stops GTK from destroying the window by itself; handle_close_request alone decides what
  // becomes of it.
  return TRUE;
}

// A left press in the band above an in-app page moves the window, as a
// title bar would (the press reaches the window only outside its views).
gboolean window_button_press(GtkWidget* window, GdkEventButton* event, gpointer data) {
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  const auto& table = static_cast<EventLoopState*>(data)->windows;
  const auto entry = table.windows.find(window_id_of(window));
  if (entry == table.windows.end()) return FALSE;
  const int scale = gtk_widget_get_scale_factor(window);
  // GTK reports the press in logical pixels while the band is tested in device pixels: at scale 2,
  // a press at y = 15 is tested as 30. The root coordinates handed to GTK below stay unscaled.
  if (!in_drag_band(table, entry->second, event->y * scale, scale)) return FALSE;
  gtk_window_begin_move_drag(GTK_WINDOW(window), static_cast<int>(event->button), static_cast<int>(event->x_root),
                             static_cast<int>(event->y_root), event->time);
  return TRUE;
}

void window_destroyed(GtkWidget* window, gpointer data) {
  static_cast<EventLoopState*>(data)->share_registrations.erase(window_id_of(window));
}

// Carries the window's id instead of its widget, so nothing dangles if the window is destroyed
// before the idle callback runs. The callback owns and deletes it.
struct PendingLayout {
  EventLoopState* loop;
  WindowId window;
};

gboolean layout_when_idle(gpointer data) {
  auto* pending = static_cast<PendingLayout*>(data);
  (void)layout_window(*pending->loop, pending->window);  // a window gone meanwhile is left alone
  delete pending;
  return G_SOURCE_REMOVE;
}

// A resize lays the views out again. Sizes set while GTK is allocating
// would only count at the next allocation, so the layout runs right after.
void container_allocated(GtkWidget* container, GdkRectangle* allocation, gpointer data) {
  auto* loop = static_cast<EventLoopState*>(data);
  auto* last = static_cast<GdkRectangle*>(g_object_get_data(G_OBJECT(container), "tovi-last-size"));
  // Laying out the views can itself bring about another allocation of the same size; without this
  // test each layout could queue the next. The first allocation finds no stored size and so goes
  // through.
  if (last && last->width == allocation->width && last->height == allocation->height) return;
  // A copy is stored because the rectangle belongs to the signal's emitter. Replacing the entry
  // frees the previous copy through g_free.
  g_object_set_data_full(G_OBJECT(container), "tovi-last-size", g_memdup2(allocation, sizeof *allocation), g_free);
  g_idle_add(layout_when_idle, new PendingLayout{loop, window_id_of(gtk_widget_get_toplevel(container))});
}

// The binding has to exist before the view, as the message callback takes it. It is therefore
// deleted by hand if no view comes back, and belongs to the view once attached as object data.
// Handlers are connected and scripts held before the load starts, so no load event is missed.
Result<WebKitWebView*> build_workspace_view(EventLoopState& loop, TabId tab, const std::string& query) {
  auto* binding = new PageBinding{&loop, tab, nullptr, {}};
  WebKitWebView* view = new_bridged_web_view(loop.workspace_context, on_page_ipc, binding, loop.media_script);
  if (!view) {
    delete binding;
    return UserError("无法创建网页视图");
  }
  binding->view = view;
  g_object_set_data(G_OBJECT(view), kWorkspaceViewKey, GINT_TO_POINTER(1));
  g_object_set_data_full(G_OBJECT(view), "tovi-page-binding", binding,
                         [](gpointer p) { delete static_cast<PageBinding*>(p); });
  // Only the application's own page may be shown, so no frame of another
  // origin can reach the bridge.
  keep_view_on_pages(view, is_app_origin);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(page_drag_data_received), binding);
  g_signal_connect(view, "drag-drop", G_CALLBACK(page_drag_drop), binding);
  // Events sent before the page has loaded wait for it.
  hold_scripts_until_ready(loop, tab);
  g_signal_connect(view, "load-changed", G_CALLBACK(page_load_changed), binding);
  g_signal_connect(view, "destroy", G_CALLBACK(page_view_destroyed), binding);
  webkit_web_view_load_uri(view, workspace_page_address(query).c_str());
  return view;
}

// An in-app browser view: the in-app context (no `tovi` scheme), no page
// bridge, and media that may start playing by itself.
WebKitWebView* build_in_app_view(EventLoopState& loop, const std::string& address) {
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", loop.in_app_context, "website-policies", policies, nullptr));
  g_object_unref(policies);
  webkit_web_view_load_uri(view, address.c_str());
  return view;
}

}  // namespace

std::string workspace_page_address(const std::string& query) {
  return query.empty() ? "tovi://app/index.html" : "tovi://app/index.html?" + query;
}

Status create_web_contexts(EventLoopState& loop, const std::filesystem::path& state_dir) {
  loop.workspace_context = new_context(state_dir / "workspace-web");
  loop.in_app_context = new_context(state_dir / "tovi-aigc-web");
  if (!loop.workspace_context || !loop.in_app_context) return UserError("无法创建网页视图环境");
  register_tovi_scheme(loop.workspace_context, loop.state);
  register_tab_strip_scheme(loop.workspace_context);
  register_inspector_scheme(loop.workspace_context);
  return {};
}

Result<GtkWidget*> create_app_window(EventLoopState& loop, const std::string& title, double cascade_offset) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) return UserError("无法创建窗口");
  GtkWindow* native = GTK_WINDOW(window);
  gtk_window_set_title(native, title.c_str());
  gtk_window_set_default_size(native, 1260, 800);
  GdkGeometry hints{};
  hints.min_width = 860;
  hints.min_height = 540;
  gtk_window_set_geometry_hints(native, nullptr, &hints, GDK_HINT_MIN_SIZE);
  // Pages move the window themselves; the system keeps its shadow.
  gtk_window_set_decorated(native, FALSE);
  // An offset of 0 leaves the placing to the window manager.
  if (cascade_offset > 0)
    gtk_window_move(native, static_cast<int>(cascade_offset + 80), static_cast<int>(cascade_offset + 60));
  // A GtkLayout keeps children at explicit coordinates and does not stretch them to fit, which is
  // why a resize needs layout_window.
  GtkWidget* container = gtk_layout_new(nullptr, nullptr);
  gtk_widget_add_events(container, GDK_BUTTON_PRESS_MASK);
  gtk_container_add(GTK_CONTAINER(window), container);
  g_signal_connect(container, "size-allocate", G_CALLBACK(container_allocated), &loop);
  g_signal_connect(window, "delete-event", G_CALLBACK(window_delete), &loop);
  g_signal_connect(window, "destroy", G_CALLBACK(window_destroyed), &loop);
  g_signal_connect(window, "button-press-event", G_CALLBACK(window_button_press), &loop);
  // Creates the underlying GDK window while the widget stays hidden.
  gtk_widget_realize(window);
  gtk_widget_queue_draw(window);
  return window;
}

// With `reuse` the title names only the tab; otherwise it names the new window too, and the
// `window` argument is overwritten.
Result<TabId> create_workspace_window(EventLoopState& loop, bool reuse, WindowId window, const std::string& title,
                                      const WindowContent& content) {
  if (!reuse) {
    loop.cascade_offset = next_cascade_offset(loop.cascade_offset);
    auto made = create_app_window(loop, title, loop.cascade_offset);
    if (!made) return std::move(made).error();
    window = window_id_of(*made);
    loop.windows.windows.emplace(window, new_window_entry(*made));
  }
  // Taken before the view is built, because the page binding and the inspector both need it. An
  // attempt that fails uses its number up: if 5 fails, the next tab is 6.
  const TabId id = ++loop.windows.last_tab_id;
  GtkWidget* native = window_of(loop, window);
  if (!native) return UserError("窗口已关闭");
  // An inspector request wins over an in-app address, and the query counts only when neither is
  // set.
  auto view = content.inspector        ? show_inspector_window(loop, *content.inspector, window, id)
              : content.in_app_address ? Result<WebKitWebView*>(build_in_app_view(loop, *content.in_app_address))
                                       : build_workspace_view(loop, id, content.query);
  if (!view) {
    drop_empty_window(loop, window);
    return std::move(view).error();
  }
  gtk_layout_put(GTK_LAYOUT(gtk_bin_get_child(GTK_BIN(native))), GTK_WIDGET(*view), 0, 0);
  gtk_widget_hide(GTK_WIDGET(*view));
  Tab tab;
  tab.view = *view;
  tab.title = title;
  tab.window = window;
  tab.is_inspector = content.inspector.has_value();
  tab.in_app_address = content.in_app_address;
  auto inserted = insert_tab(loop, id, std::move(tab));
  if (!inserted) {
    // insert_tab can fail with the tab already in the table, so the lookup decides whether there
    // is a tab to close. Whether the run should end is not acted on here; the caller gets the
    // insertion error.
    if (find_tab(loop.windows, id)) (void)close_tab(loop, id, loop.tray);
    drop_empty_window(loop, window);
    return std::move(inserted).error();
  }
  return id;
}

void reply_window_result(EventLoopState& loop, const ReplyTarget& target, const Status& outcome) {
  if (outcome) return post_reply(loop.proxy, target, true, std::nullopt);
  post_reply(loop.proxy, target, false, outcome.error().joined());
}

Status detach_tab_window(EventLoopState& loop, TabId tab) {
  // A tab already alone in its window counts as success, and no window is made.
  if (!tab_window_has_siblings(loop.windows, tab)) return {};
  const Tab* found = find_tab(loop.windows, tab);
  if (!found) return UserError("标签页已关闭");
  // Copied because `found` points into the window table, which the steps below change.
  const std::string title = found->title;
  loop.cascade_offset = next_cascade_offset(loop.cascade_offset);
  auto made = create_app_window(loop, title, loop.cascade_offset);
  if (!made) return std::move(made).error();
  const WindowId window = window_id_of(*made);
  loop.windows.windows.emplace(window, new_window_entry(*made));
  auto moved = move_tab_to_window(loop, tab, window);
  if (!moved) {
    drop_empty_window(loop, window);
    return moved;
  }
  auto selected = select_tab(loop, tab, false);
  if (!selected) drop_empty_window(loop, window);
  return selected;
}

Json dropped_paths_json(const std::vector<std::string>& paths) {
  Json out = Json::array();
  for (const auto& path : paths) {
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // File names on Linux may hold any bytes, while JSON text has to be valid UTF-8.
    out.push_back(Json{{"name", to_valid_utf8(name)}, {"path", to_valid_utf8(path)}});
  }
  return out;
}

}  // namespace tovi
