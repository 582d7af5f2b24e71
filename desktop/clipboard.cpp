#include "desktop/clipboard.h"

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tovi {

namespace {

constexpr const char kUnavailable[] = "剪贴板不可用";

// A piece of clipboard work handed to the UI thread and its answer.
struct UiTask {
  std::function<Result<std::string>()> work;
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Result<std::string>> outcome;
};

gboolean run_ui_task(gpointer data) {
  auto& task = *static_cast<std::shared_ptr<UiTask>*>(data);
  Result<std::string> outcome = task->work();
  {
    std::lock_guard lock(task->mutex);
    task->outcome = std::move(outcome);
  }
  task->done.notify_all();
  return G_SOURCE_REMOVE;
}

void free_ui_task(gpointer data) { delete static_cast<std::shared_ptr<UiTask>*>(data); }

// Runs `work` on the UI thread's main loop and waits for it. A loop that
// has ended never runs it: the wait gives up after a while and says the
// clipboard is unavailable. The work owns what it uses: the task, shared,
// may outlive the wait.
Result<std::string> on_ui_thread(std::function<Result<std::string>()> work) {
  auto task = std::make_shared<UiTask>();
  task->work = std::move(work);
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_ui_task, new std::shared_ptr<UiTask>(task),
                             free_ui_task);
  std::unique_lock lock(task->mutex);
  if (!task->done.wait_for(lock, std::chrono::seconds(30), [&] { return task->outcome.has_value(); }))
    return UserError(kUnavailable);
  return std::move(*task->outcome);
}

GtkClipboard* system_clipboard() {
  GdkDisplay* display = gdk_display_get_default();
  return display ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr;
}

// The file list as the two forms file managers paste: a URI list, and the
// copied-files form that also says "copy, not cut".
struct FileList {
  std::string uri_list;
  std::string copied_files;
};

enum FileTarget : guint { kUriList, kCopiedFiles };

void give_file_list(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
  const auto& list = *static_cast<const FileList*>(data);
  const std::string& text = info == kCopiedFiles ? list.copied_files : list.uri_list;
  gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                         reinterpret_cast<const guchar*>(text.data()), static_cast<gint>(text.size()));
}

void drop_file_list(GtkClipboard*, gpointer data) { delete static_cast<FileList*>(data); }

}  // namespace

Status set_clipboard_text(const std::string& text) {
  auto set = on_ui_thread([text]() -> Result<std::string> {
    GtkClipboard* clipboard = system_clipboard();
    if (!clipboard) return UserError(kUnavailable);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    return std::string();
  });
  if (!set) return std::move(set).error();
  return {};
}

Result<std::string> read_clipboard_text() {
  auto text = on_ui_thread([]() -> Result<std::string> {
    GtkClipboard* clipboard = system_clipboard();
    if (!clipboard) return UserError(kUnavailable);
    gchar* read = gtk_clipboard_wait_for_text(clipboard);
    if (!read) return std::string();
    std::string out = read;
    g_free(read);
    return out;
  });
  if (text && text->size() > kMaxClipboardText) return UserError("剪贴板文字超过大小限制");
  return text;
}

Status set_clipboard_files(const std::vector<std::filesystem::path>& paths) {
  auto list = std::make_unique<FileList>();
  list->copied_files = "copy";
  for (const auto& path : paths) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri) {
      UserError failure("文件路径无效", {error ? error->message : path.string()});
      if (error) g_error_free(error);
      return failure;
    }
    list->uri_list += std::string(uri) + "\r\n";
    list->copied_files += "\n" + std::string(uri);
    g_free(uri);
  }
  auto set = on_ui_thread([list = std::shared_ptr<FileList>(std::move(list))]() -> Result<std::string> {
    GtkClipboard* clipboard = system_clipboard();
    if (!clipboard) return UserError(kUnavailable);
    static const GtkTargetEntry targets[] = {
        {const_cast<gchar*>("text/uri-list"), 0, kUriList},
        {const_cast<gchar*>("x-special/gnome-copied-files"), 0, kCopiedFiles},
    };
    auto* owned = new FileList(*list);
    if (!gtk_clipboard_set_with_data(clipboard, targets, G_N_ELEMENTS(targets), give_file_list, drop_file_list,
                                     owned)) {
      delete owned;
      return UserError("无法取得剪贴板");
    }
    return std::string();
  });
  if (!set) return std::move(set).error();
  return {};
}

}  // namespace tovi
