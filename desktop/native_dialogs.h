// The system dialogs pages ask for: folder and file pickers, the confirm
// box and the open-with chooser, each modal to the window of the page that
// asked, and the conversions that turn chosen paths into text for a page.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shared/error.h"
#include "shared/json.h"

typedef struct _GtkWidget GtkWidget;

namespace tovi {

struct NativeDialogRequest {
  enum class Kind { PickFolders, PickPath, Confirm, OpenWith } kind = Kind::PickFolders;
  Json options;                // PickPath and Confirm: the page's options, null when absent
  std::filesystem::path file;  // OpenWith
};

// The options of a path picker as read from the page's object: members
// that are missing or of another type take their defaults.
struct PickPathOptions {
  enum class Mode { File, Folder, Save } mode = Mode::File;
  std::string title = "选择文件";
  std::vector<std::string> extensions;  // without dots; no filter when empty
  std::optional<std::string> default_name;
};

// Reads the options; an unknown mode fails with "不支持的文件选择方式".
Result<PickPathOptions> read_pick_path_options(const Json& options);

// Shows the dialog modal to `parent` and answers its result for the page.
// UI thread only.
Result<Json> show_native_dialog(const NativeDialogRequest& request, GtkWidget* parent);

// The single-folder picker that asks where exported originals go, modal to
// `parent`: the chosen folder, or none when the user cancelled. UI thread
// only.
Result<std::optional<std::filesystem::path>> pick_export_folder(GtkWidget* parent);

// A path as page text; fails with "path contains invalid UTF-8 characters".
Result<Json> path_to_utf8(const std::filesystem::path& path);

// The paths as a list of texts, in order; fails at the first that is not
// valid text.
Result<Json> dialog_paths_json(const std::vector<std::filesystem::path>& paths);

}  // namespace tovi
