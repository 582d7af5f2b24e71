#include "desktop/native_dialogs.h"

namespace tovi {

namespace {

constexpr const char kNoDialogs[] = "此版本尚未提供系统对话框";

}  // namespace

Result<Json> show_native_dialog(const NativeDialogRequest&, GtkWidget*) { return UserError(kNoDialogs); }

Result<std::optional<std::filesystem::path>> pick_export_folder(GtkWidget*) { return UserError(kNoDialogs); }

}  // namespace tovi
