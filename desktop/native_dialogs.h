// The system dialogs pages ask for: folder and file pickers, the confirm
// box and the open-with chooser, each modal to the window of the page that
// asked. This build has none yet: every dialog answers that it is not
// available, and nothing is shown.
#pragma once

#include <filesystem>
#include <optional>

#include "shared/error.h"
#include "shared/json.h"

typedef struct _GtkWidget GtkWidget;

namespace tovi {

struct NativeDialogRequest {
  enum class Kind { PickFolders, PickPath, Confirm, OpenWith } kind = Kind::PickFolders;
  Json options;                // PickPath and Confirm: the page's options, null when absent
  std::filesystem::path file;  // OpenWith
};

// Shows the dialog modal to `parent` and answers its result for the page.
// UI thread only.
Result<Json> show_native_dialog(const NativeDialogRequest& request, GtkWidget* parent);

// The single-folder picker that asks where exported originals go, modal to
// `parent`: the chosen folder, or none when the user cancelled. UI thread
// only.
Result<std::optional<std::filesystem::path>> pick_export_folder(GtkWidget* parent);

}  // namespace tovi
