/*
 * Hands local files to other programs through D-Bus and GTK, turning paths into file URIs on the
 * way. Revealing a file asks the file manager on the session bus first and falls back to opening
 * the parent folder. Dragging out runs a nested main loop on the UI thread, while signal handlers
 * write the outcome into a DragRun that the caller reads once the loop ends. Sharing stops after a
 * check of the file count, because the sheet itself is refused.
 */
#include "desktop/shell_transfer.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include "desktop/gerror_text.h"
#include "shared/json.h"
#include "shared/paths.h"
#include "shared/platform_desktop.h"
#include "shared/platform_texts.h"

namespace tovi {

namespace {

namespace fs = std::filesystem;

// Asks the desktop's file manager, over the session bus, to show the item
// selected in its folder. Fails when no file manager answers there.
Status show_items_on_bus(const std::string& uri) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return UserError(kRevealShowFailed, {take_gerror_text(error, "没有会话总线")});
  const gchar* uris[] = {uri.c_str(), nullptr};
  // The call blocks for at most 10 seconds (10000 ms). It takes over the floating parameter tuple,
  // so only the reply and the connection need releasing here.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) return UserError(kRevealShowFailed, {take_gerror_text(error, "文件管理器没有应答")});
  g_variant_unref(reply);
  return {};
}

// The drag of one drag_files_out call, shared with its signal handlers.
struct DragRun {
  // The run lives on the stack of drag_files_out and the handlers hold a bare pointer to it, so
  // they must be disconnected before that function returns.
  std::vector<std::string> uris;
  GMainLoop* loop = nullptr;
  bool failed = false;
  bool ended = false;
  bool dropped = false;
};

// Runs when a target asks for the data, which can be well after the drag began. The pointer list
// borrows the strings in run->uris and must end with a null; GTK copies the text before the list
// goes away.
void give_uris(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user) {
  auto* run = static_cast<DragRun*>(user);
  std::vector<gchar*> uris;
  for (auto& uri : run->uris) uris.push_back(uri.data());
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(data, uris.data());
}

gboolean drag_failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer user) {
  // drag-end follows this signal, so drag_ended can read the flag when it decides whether the drop
  // counted.
  static_cast<DragRun*>(user)->failed = true;
  return FALSE;  // the toolkit's own "snap back" is fine
}

void drag_ended(GtkWidget*, GdkDragContext* context, gpointer user) {
  auto* run = static_cast<DragRun*>(user);
  run->dropped = !run->failed && gdk_drag_drop_succeeded(context);
  run->ended = true;
  g_main_loop_quit(run->loop);
}

// Whether the primary button is down right now. The server applies a
// swapped-buttons setting itself, so the primary button is always button 1.
bool primary_button_held(GtkWidget* widget) {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return false;
  GdkModifierType mask = static_cast<GdkModifierType>(0);
  gdk_device_get_state(pointer, gdk_screen_get_root_window(gtk_widget_get_screen(widget)), nullptr, &mask);
  return (mask & GDK_BUTTON1_MASK) != 0;
}

}  // namespace

Result<ShareRegistration> show_share_sheet(GtkWidget*, PreparedShare) { return UserError("此桌面无法打开系统分享"); }

Result<PreparedShare> begin_share(std::vector<fs::path> paths) {
  // Zero files and 101 files fail with the same message; the files themselves are not looked at.
  if (paths.empty() || paths.size() > 100) return UserError("每次最多分享 100 个素材");
  return PreparedShare{std::move(paths)};
}

Status reveal_in_explorer(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(strip_verbatim_prefix(path.native()), ec);
  if (ec) return UserError("文件或目录已不可用", {ec.message()});
  if (!is_valid_utf8(absolute.native())) return UserError(kRevealPathNotText);
  struct stat info {};
  // lstat examines the entry itself, so a link whose target is gone can still be shown in its
  // folder.
  if (::lstat(absolute.c_str(), &info) != 0) return UserError("无法定位文件或目录", {std::strerror(errno)});
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, &error);
  if (!uri) return UserError("无法定位文件或目录", {take_gerror_text(error, "路径无法转换为地址")});
  const std::string text = uri;
  g_free(uri);
  // The bus error is dropped on purpose of the fallback: an error reaches the caller only if
  // opening the folder fails too.
  if (show_items_on_bus(text)) return {};
  // No file manager on the bus: its folder at least, in whatever opens folders.
  auto opened = open_external(absolute.parent_path().native());
  // Two results mean failure: an error, which is wrapped to keep its cause, and a plain false,
  // which has none.
  if (!opened) return UserError::wrap(kRevealShowFailed, opened.error());
  if (!*opened) return UserError(kRevealShowFailed);
  return {};
}

Result<size_t> drag_files_out(GtkWidget* source, const std::vector<fs::path>& paths) {
  // This comes before the empty-list check, so a released button gives 0 even when there are no
  // files.
  if (!source || !primary_button_held(source)) return size_t{0};
  if (paths.empty()) return UserError("没有可拖出的文件");
  DragRun run;
  // All URIs are built before any GTK object or handler exists, so an early return has nothing to
  // undo.
  for (const auto& path : paths) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(fs::absolute(path).c_str(), nullptr, &error);
    if (!uri) return UserError("无法读取拖放文件", {take_gerror_text(error, "路径无法转换为地址")});
    run.uris.emplace_back(uri);
    g_free(uri);
  }
  if (!gtk_widget_get_realized(source)) return UserError(kDragOutFailed, {"窗口尚未显示"});

  static const GtkTargetEntry kUriList{const_cast<gchar*>("text/uri-list"), 0, 0};
  GtkTargetList* targets = gtk_target_list_new(&kUriList, 1);
  const gulong handlers[] = {
      g_signal_connect(source, "drag-data-get", G_CALLBACK(give_uris), &run),
      g_signal_connect(source, "drag-failed", G_CALLBACK(drag_failed), &run),
      g_signal_connect(source, "drag-end", G_CALLBACK(drag_ended), &run),
  };
  // The loop must exist before the drag begins, since drag_ended quits it and may run as soon as
  // the drag has started.
  run.loop = g_main_loop_new(nullptr, FALSE);
  GdkDragContext* context = gtk_drag_begin_with_coordinates(
      source, targets, static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_LINK), 1, nullptr, -1, -1);
  // Like a modal dialog, the drag keeps the UI thread until it ends.
  if (context && !run.ended) g_main_loop_run(run.loop);
  g_main_loop_unref(run.loop);
  // Left connected, the handlers would point into a finished stack frame and would also answer the
  // widget's next drag.
  for (const gulong handler : handlers) g_signal_handler_disconnect(source, handler);
  gtk_target_list_unref(targets);
  if (!context) return UserError(kDragOutFailed, {"无法取得指针"});
  return run.dropped ? paths.size() : size_t{0};
}

}  // namespace tovi
