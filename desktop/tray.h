// The tray icon: a StatusNotifierItem (libayatana-appindicator) with the
// menu "打开 ToviDesign", "隐藏主窗口" and "退出 ToviDesign". It counts as
// present only while a StatusNotifier host shows it; without one the run
// has no tray and closing the main window ends it.
#pragma once

#include <filesystem>

#include "desktop/user_event.h"
#include "shared/error.h"

namespace tovi {

struct EventLoopState;

// Whether a StatusNotifier watcher on the session bus has a host that
// shows items.
Result<bool> status_notifier_host_present();

// Builds the icon and its menu, whose items post ActivateWorkspace,
// HideMainWindow and QuitApplication; keeps `loop.tray` in step with the
// host's presence. Fails when no host shows items. UI thread only.
Status build_tray_menu(EventLoopState& loop, const std::filesystem::path& resource_root);

}  // namespace tovi
