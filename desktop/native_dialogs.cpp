/*
 * Runs modal GTK dialogs for picking files and folders, confirming a question and opening a file
 * with a chosen program. show_native_dialog sends each request to the function for its kind, and
 * the options of a path request first pass through read_pick_path_options. Each dialog blocks in
 * gtk_dialog_run, and its answer is read while the ModalDialog guard still keeps the widget alive.
 * Cancelling is an ordinary answer rather than an error: an empty array, null, false or an empty
 * optional, depending on the dialog. Chosen paths that go back as JSON pass through path_to_utf8.
 */
#include "desktop/native_dialogs.h"

#include <gtk/gtk.h>

#include <cctype>

namespace tovi {

namespace {

constexpr size_t kMaxExtensions = 32;

// The text ends up inside a glob pattern, so dots, stars and brackets must stay out: "mp4" is
// taken, ".mp4" and "tar.gz" are not. The unsigned char matters, as isalnum is undefined for
// negative values.
bool is_extension(const std::string& text) {
  if (text.empty() || text.size() > 12) return false;
  for (unsigned char c : text)
    if (!std::isalnum(c)) return false;
  return true;
}

// The last component of a proposed name; pages may send either separator.
std::optional<std::string> file_name_part(const std::string& text) {
  // "C:\art/logo.png" gives "logo.png". A text that ends in a separator leaves an empty name,
  // which is refused below along with the two names that stand for folders.
  const auto cut = text.find_last_of("/\\");
  std::string name = cut == std::string::npos ? text : text.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// A pattern that takes the extension in any letter case.
std::string any_case_pattern(const std::string& extension) {
  // "mp4" becomes "*.[mM][pP]4": letters turn into a pair in brackets, digits stay as they are.
  std::string pattern = "*.";
  for (unsigned char c : extension) {
    if (std::isalpha(c)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(c));
      pattern += static_cast<char>(std::toupper(c));
      pattern += ']';
    } else {
      pattern += static_cast<char>(c);
    }
  }
  return pattern;
}

// Owns a dialog for the length of one modal run.
struct ModalDialog {
  GtkWidget* widget;
  // gtk_dialog_run leaves the widget in place when it returns, so this removes it on each way out,
  // early returns and errors included.
  ~ModalDialog() { gtk_widget_destroy(widget); }
};

// Callers test for GTK_RESPONSE_ACCEPT alone, so closing the window counts as cancelling, just
// like the cancel button.
GtkWidget* file_chooser(GtkWidget* parent, const std::string& title, GtkFileChooserAction action, const char* accept) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), GTK_WINDOW(parent), action, "取消",
                                                  GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  return dialog;
}

// Takes ownership of a string from GLib and frees it once copied. Null, which GTK gives when there
// is no local file name, becomes an empty path.
std::filesystem::path take_path(gchar* name) {
  std::filesystem::path path(name ? name : "");
  g_free(name);
  return path;
}

Result<Json> pick_folders(GtkWidget* parent) {
  ModalDialog dialog{file_chooser(parent, "选择素材文件夹", GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "选择")};
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog.widget), TRUE);
  if (gtk_dialog_run(GTK_DIALOG(dialog.widget)) != GTK_RESPONSE_ACCEPT) return Json::array();
  std::vector<std::filesystem::path> chosen;
  GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog.widget));
  for (GSList* at = names; at; at = at->next) chosen.push_back(take_path(static_cast<gchar*>(at->data)));
  // Frees only the list cells; take_path has already freed each name.
  g_slist_free(names);
  return dialog_paths_json(chosen);
}

// Answers the chosen path as a string, or null when the user cancels. Options that cannot be read
// end in an error before a dialog is made.
Result<Json> pick_path(const Json& options, GtkWidget* parent) {
  auto read = read_pick_path_options(options);
  if (!read) return std::move(read).error();
  const PickPathOptions& o = *read;
  const auto [action, accept] =
      o.mode == PickPathOptions::Mode::Folder ? std::pair{GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "选择"}
      : o.mode == PickPathOptions::Mode::Save ? std::pair{GTK_FILE_CHOOSER_ACTION_SAVE, "保存"}
                                              : std::pair{GTK_FILE_CHOOSER_ACTION_OPEN, "打开"};
  ModalDialog dialog{file_chooser(parent, o.title, action, accept)};
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.widget);
  if (!o.extensions.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "支持的文件");
    for (const auto& extension : o.extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(extension).c_str());
    // The chooser takes over the new filter's floating reference, so nothing here releases it.
    gtk_file_chooser_add_filter(chooser, filter);
  }
  // GTK then asks by itself before the user settles on the name of an existing file.
  if (o.mode == PickPathOptions::Mode::Save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (o.default_name) {
    if (o.mode == PickPathOptions::Mode::Save) {
      gtk_file_chooser_set_current_name(chooser, o.default_name->c_str());
    } else {
      // Open pickers have no name field of their own: the name is selected
      // when a file of that name is in the folder shown.
      const auto folder = take_path(gtk_file_chooser_get_current_folder(chooser));
      gtk_file_chooser_select_filename(chooser, (folder / *o.default_name).c_str());
    }
  }
  if (gtk_dialog_run(GTK_DIALOG(dialog.widget)) != GTK_RESPONSE_ACCEPT) return Json();
  return path_to_utf8(take_path(gtk_file_chooser_get_filename(chooser)));
}

// True only for the OK button; cancelling or closing the box gives false. A message that is not a
// string falls back to a general question, and an empty detail adds no blank lines.
Result<Json> confirm(const Json& options, GtkWidget* parent) {
  const Json& message = json_member(options, "message");
  const Json& detail = json_member(options, "detail");
  std::string text = message.is_string() ? message.get<std::string>() : "确认操作？";
  if (detail.is_string() && !detail.get<std::string>().empty()) text += "\n\n" + detail.get<std::string>();
  // The text goes in as an argument of "%s", because a percent sign in it would otherwise be read
  // as a format.
  ModalDialog dialog{gtk_message_dialog_new(GTK_WINDOW(parent), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE,
                                            "%s", text.c_str())};
  // Labels in the text's language, whatever the process locale.
  gtk_dialog_add_buttons(GTK_DIALOG(dialog.widget), "取消(_C)", GTK_RESPONSE_CANCEL, "确定(_O)", GTK_RESPONSE_OK,
                         nullptr);
  gtk_window_set_title(GTK_WINDOW(dialog.widget), "ToviDesign");
  return Json(gtk_dialog_run(GTK_DIALOG(dialog.widget)) == GTK_RESPONSE_OK);
}

// Answers true once the program was launched and false when none was chosen; only a failed launch
// is an error.
Result<Json> open_with(const std::filesystem::path& path, GtkWidget* parent) {
  GFile* file = g_file_new_for_path(path.c_str());
  ModalDialog dialog{gtk_app_chooser_dialog_new(GTK_WINDOW(parent), GTK_DIALOG_MODAL, file)};
  gtk_window_set_title(GTK_WINDOW(dialog.widget), "选择打开方式");
  const bool chosen = gtk_dialog_run(GTK_DIALOG(dialog.widget)) == GTK_RESPONSE_OK;
  // This hands over a reference of our own, which is released after the launch.
  GAppInfo* app = chosen ? gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(dialog.widget)) : nullptr;
  if (!app) {
    g_object_unref(file);
    return Json(false);
  }
  // The chosen program gets the file as one argument: no shell sees it.
  GList files{file, nullptr, nullptr};
  GError* error = nullptr;
  const bool launched = g_app_info_launch(app, &files, nullptr, &error) != FALSE;
  g_object_unref(app);
  g_object_unref(file);
  if (launched) return Json(true);
  UserError failure("无法用所选应用打开文件", {error ? error->message : "未知错误"});
  if (error) g_error_free(error);
  return failure;
}

}  // namespace

// Lenient with all but the mode: an unknown mode text is an error, while a member of the wrong
// type is passed over and leaves the default.
Result<PickPathOptions> read_pick_path_options(const Json& options) {
  PickPathOptions read;
  const Json& mode = json_member(options, "mode");
  if (mode.is_string()) {
    const std::string text = mode.get<std::string>();
    if (text == "folder") {
      read.mode = PickPathOptions::Mode::Folder;
    } else if (text == "save") {
      read.mode = PickPathOptions::Mode::Save;
    } else if (text != "file") {
      return UserError("不支持的文件选择方式");
    }
  }
  if (const Json& title = json_member(options, "title"); title.is_string()) read.title = title.get<std::string>();
  if (const Json& extensions = json_member(options, "extensions"); extensions.is_array()) {
    for (const auto& item : extensions) {
      // Counts the extensions kept, not those looked at, so bad entries do not use up the limit.
      if (read.extensions.size() == kMaxExtensions) break;
      if (item.is_string() && is_extension(item.get<std::string>())) read.extensions.push_back(item.get<std::string>());
    }
  }
  if (const Json& name = json_member(options, "defaultName"); name.is_string())
    read.default_name = file_name_part(name.get<std::string>());
  return read;
}

Result<Json> show_native_dialog(const NativeDialogRequest& request, GtkWidget* parent) {
  switch (request.kind) {
    case NativeDialogRequest::Kind::PickFolders:
      return pick_folders(parent);
    case NativeDialogRequest::Kind::PickPath:
      return pick_path(request.options, parent);
    case NativeDialogRequest::Kind::Confirm:
      return confirm(request.options, parent);
    case NativeDialogRequest::Kind::OpenWith:
      return open_with(request.file, parent);
  }
  // Reached only by a kind outside the four above.
  return Json();
}

// The empty optional covers two cases, a cancelled dialog and a chosen folder without a local
// path, so a caller that gets a value has a path that is not empty.
Result<std::optional<std::filesystem::path>> pick_export_folder(GtkWidget* parent) {
  ModalDialog dialog{file_chooser(parent, "选择导出原文件的文件夹", GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "选择")};
  if (gtk_dialog_run(GTK_DIALOG(dialog.widget)) != GTK_RESPONSE_ACCEPT) return std::optional<std::filesystem::path>();
  std::filesystem::path folder = take_path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog.widget)));
  if (folder.empty()) return std::optional<std::filesystem::path>();
  return std::optional(std::move(folder));
}

// File names on Linux may hold any bytes but JSON text must be UTF-8, so such a name is refused
// here rather than altered into a path that no longer finds the file.
Result<Json> path_to_utf8(const std::filesystem::path& path) {
  if (!is_valid_utf8(path.native())) return UserError("path contains invalid UTF-8 characters");
  return Json(path.native());
}

// One path that is not UTF-8 fails the whole list, so the page does not get a shorter list than
// the user chose. No paths give an empty array.
Result<Json> dialog_paths_json(const std::vector<std::filesystem::path>& paths) {
  Json list = Json::array();
  for (const auto& path : paths) {
    auto text = path_to_utf8(path);
    if (!text) return std::move(text).error();
    list.push_back(std::move(*text));
  }
  return list;
}

}  // namespace tovi
