// tovi-file-dialog: one GTK 3 file dialog for the core's board methods.
//
//   tovi-file-dialog open <title>                  one existing file
//   tovi-file-dialog open-many <title> all|images  several existing files
//   tovi-file-dialog save <default file name>      a file to write
//
// Every text arrives as its own argv element and is shown as given. The
// chosen paths go to standard output separated by NUL bytes; a cancelled
// dialog prints nothing. Exit 0 for both; 1 with one line on standard error
// when no dialog can be shown (no display) or the arguments are wrong.

#include <gtk/gtk.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "shared/error.h"
#include "shared/files.h"
#include "shared/helper_main.h"

namespace tovi {
namespace {

constexpr const char* kUsage = "用法：tovi-file-dialog open <标题> | open-many <标题> all|images | save <默认文件名>";

struct Request {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* title = "";
  const char* default_name = nullptr;  // save only
  bool many = false;
  bool images = false;
};

Result<Request> read_request(int argc, char** argv) {
  if (argc < 3) return UserError(kUsage);
  const std::string_view kind = argv[1];
  Request request;
  if (kind == "open" && argc == 3) {
    request.title = argv[2];
  } else if (kind == "open-many" && argc == 4 &&
             (std::string_view(argv[3]) == "all" || std::string_view(argv[3]) == "images")) {
    request.title = argv[2];
    request.many = true;
    request.images = std::string_view(argv[3]) == "images";
  } else if (kind == "save" && argc == 3) {
    request.action = GTK_FILE_CHOOSER_ACTION_SAVE;
    request.title = "保存";
    request.default_name = argv[2];
  } else {
    return UserError(kUsage);
  }
  return request;
}

void add_filter(GtkFileChooser* chooser, const char* name, std::initializer_list<const char*> extensions) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, name);
  for (const char* ext : extensions) {
    const std::string lower = std::string("*.") + ext;
    std::string upper = lower;
    for (char& c : upper) c = static_cast<char>(g_ascii_toupper(c));
    gtk_file_filter_add_pattern(filter, lower.c_str());
    gtk_file_filter_add_pattern(filter, upper.c_str());
  }
  if (extensions.size() == 0) gtk_file_filter_add_pattern(filter, "*");
  gtk_file_chooser_add_filter(chooser, filter);
}

// The chosen paths joined by NUL bytes; empty when the dialog was closed
// without a choice.
std::string run_dialog(const Request& request) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(request.title, nullptr, request.action, "取消", GTK_RESPONSE_CANCEL,
                                                  request.action == GTK_FILE_CHOOSER_ACTION_SAVE ? "保存" : "打开",
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (request.default_name) {
    gtk_file_chooser_set_current_name(chooser, request.default_name);
    // Replacing a file the user picked by mistake cannot be undone: ask.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  }
  if (request.many) {
    gtk_file_chooser_set_select_multiple(chooser, TRUE);
    if (request.images) add_filter(chooser, "Images", {"png", "jpg", "jpeg", "webp", "gif", "bmp"});
    add_filter(chooser, "All", {});
  }
  std::string chosen;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* at = names; at; at = at->next) {
      if (!chosen.empty()) chosen.push_back('\0');
      chosen += static_cast<const char*>(at->data);
    }
    g_slist_free_full(names, g_free);
  }
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return chosen;
}

Status file_dialog_main(int argc, char** argv) {
  auto request = read_request(argc, argv);
  if (!request) return std::move(request).error();
  if (!gtk_init_check(nullptr, nullptr)) return UserError("无法显示文件选择窗口");
  const std::string chosen = run_dialog(*request);
  if (const int err = write_all(STDOUT_FILENO, chosen); err != 0) return os_error(err, "无法输出所选文件");
  return {};
}

}  // namespace
}  // namespace tovi

int main(int argc, char** argv) { return tovi::run_helper_main(argc, argv, tovi::file_dialog_main); }
