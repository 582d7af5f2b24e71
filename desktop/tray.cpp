/*
 * Puts up the tray icon once a host is known to be there, and turns clicks on its menu into events
 * for the loop. build_tray_menu asks the session bus first, then links the menu entries to one
 * handler that tells them apart by widget name. `loop.tray` starts true and then follows the
 * indicator's connection signal. The handlers keep a plain pointer to the loop state, so it must
 * outlive the menu and the indicator.
 */
#include "desktop/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "desktop/event_loop_state.h"

namespace tovi {

namespace {

struct TrayItem {
  const char* id;
  const char* text;
};

void post_item_event(GtkMenuItem* item, gpointer data) {
  auto* loop = static_cast<EventLoopState*>(data);
  const char* id = gtk_widget_get_name(GTK_WIDGET(item));
  const std::string name = id ? id : "";
  if (name == "tovi-show") (void)post_event(loop->proxy, UserEvent(user_event::ActivateWorkspace{}));
  if (name == "tovi-hide") (void)post_event(loop->proxy, UserEvent(user_event::HideMainWindow{}));
  if (name == "tovi-exit") (void)post_event(loop->proxy, UserEvent(user_event::QuitApplication{}));
}

// The host may come and go: only while it shows the icon does closing the
// main window keep the run.
void connection_changed(AppIndicator*, gboolean connected, gpointer data) {
  static_cast<EventLoopState*>(data)->tray = connected;
}

}  // namespace

// Blocks the calling thread, for up to two seconds in the property call. Only a missing session
// bus is an error; a failed call, such as when no watcher runs, means false.
Result<bool> status_notifier_host_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    UserError failure("无法连接会话总线", {error ? error->message : ""});
    g_clear_error(&error);
    return failure;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
  // Released before the reply is checked, so both outcomes drop the reference.
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // The property arrives as a variant of any type, so the type is tested before the boolean is
  // read.
  const bool present = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return present;
}

Status build_tray_menu(EventLoopState& loop, const std::filesystem::path& resource_root) {
  // Asked before any widget exists, so both failures leave nothing to undo and `loop.tray`
  // unchanged.
  auto present = status_notifier_host_present();
  if (!present) return std::move(present).error();
  if (!*present) return UserError("没有显示托盘图标的 StatusNotifier 宿主");
  GtkWidget* menu = gtk_menu_new();
  const TrayItem items[] = {
      {"tovi-show", "打开 ToviDesign"},
      {"tovi-hide", "隐藏主窗口"},
      {"tovi-exit", "退出 ToviDesign"},
  };
  for (const auto& item : items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text);
    // The name carries the id to post_item_event; an id missing there would make its entry do
    // nothing.
    gtk_widget_set_name(entry, item.id);
    g_signal_connect(entry, "activate", G_CALLBACK(post_item_event), &loop);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  // The icon is build/icon.svg of the resources, found through its folder.
  AppIndicator* indicator = app_indicator_new_with_path("ToviDesign", "icon", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                        (resource_root / "build").c_str());
  app_indicator_set_title(indicator, "ToviDesign");
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // A new indicator is passive and stays hidden until this call.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  g_signal_connect(indicator, "connection-changed", G_CALLBACK(connection_changed), &loop);
  loop.tray = true;
  return {};
}

}  // namespace tovi
