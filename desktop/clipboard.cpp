#include "desktop/clipboard.h"

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "desktop/gerror_text.h"
#include "shared/base64.h"
#include "shared/formats/byte_reader.h"
#include "shared/formats/png_chunks.h"

namespace tovi {

namespace {

constexpr const char kUnavailable[] = "剪贴板不可用";

// A piece of clipboard work handed to the UI thread and its answer.
template <class T>
struct UiTask {
  std::function<Result<T>()> work;
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Result<T>> outcome;
};

template <class T>
gboolean run_ui_task(gpointer data) {
  auto& task = *static_cast<std::shared_ptr<UiTask<T>>*>(data);
  Result<T> outcome = task->work();
  {
    std::lock_guard lock(task->mutex);
    task->outcome = std::move(outcome);
  }
  task->done.notify_all();
  return G_SOURCE_REMOVE;
}

template <class T>
void free_ui_task(gpointer data) {
  delete static_cast<std::shared_ptr<UiTask<T>>*>(data);
}

// Runs `work` on the UI thread's main loop and waits for it. A loop that
// has ended never runs it: the wait gives up after a while and says the
// clipboard is unavailable. The work owns what it uses: the task, shared,
// may outlive the wait.
template <class T>
Result<T> on_ui_thread(std::function<Result<T>()> work) {
  auto task = std::make_shared<UiTask<T>>();
  task->work = std::move(work);
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_ui_task<T>, new std::shared_ptr<UiTask<T>>(task),
                             free_ui_task<T>);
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

// A reference to a pixbuf that may cross threads: GdkPixbuf is immutable
// once decoded, and its reference count is atomic.
using Pixbuf = std::shared_ptr<GdkPixbuf>;

Pixbuf own_pixbuf(GdkPixbuf* pixbuf) {
  return Pixbuf(pixbuf, [](GdkPixbuf* p) {
    if (p) g_object_unref(p);
  });
}

// Both directions keep the clipboard's size rule: 1 to 8192 pixels a side,
// at most 20,000,000 pixels in all.
bool image_size_allowed(uint64_t width, uint64_t height) {
  return width >= 1 && height >= 1 && width <= 8192 && height <= 8192 && width * height <= 20'000'000;
}

constexpr const char kSizeRefused[] = "剪贴板图片的尺寸超出限制";

// The width and height of the PNG's header chunk, which must come first.
Result<std::pair<uint32_t, uint32_t>> png_size(std::string_view png) {
  constexpr const char kUnreadable[] = "无法读取 PNG 图片尺寸";
  if (png.size() < 33) return UserError(kUnreadable, {"PNG 数据不完整"});
  PngWalk walk{png};
  const auto header = walk.next();
  if (!header || header->length != 13 || header->type != "IHDR") return UserError(kUnreadable, {"缺少 IHDR 文件头"});
  return std::pair{*be32_at(header->data, 0), *be32_at(header->data, 4)};
}

// Decodes the whole PNG and gives it 8-bit RGBA samples. The size rule
// already bounds the pixels at 20,000,000, so the decoded image stays well
// within 200 MiB (80 MB of RGBA).
Result<Pixbuf> decode_png(std::string_view png) {
  constexpr const char kUndecodable[] = "无法解码 PNG 图片";
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (!loader) return UserError(kUndecodable, {take_gerror_text(error, "没有 PNG 解码器")});
  const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error);
  // Closing is needed after a failed write too; its own error then adds nothing.
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
  Pixbuf decoded;
  if (written && closed) {
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) decoded = own_pixbuf(gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
  }
  g_object_unref(loader);
  if (!written || !closed) return UserError(kUndecodable, {take_gerror_text(error, "PNG 数据无效")});
  if (!decoded) return UserError(kUndecodable, {"PNG 数据无效"});
  return decoded;
}

}  // namespace

Status set_clipboard_text(const std::string& text) {
  auto set = on_ui_thread<std::string>([text]() -> Result<std::string> {
    GtkClipboard* clipboard = system_clipboard();
    if (!clipboard) return UserError(kUnavailable);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    return std::string();
  });
  if (!set) return std::move(set).error();
  return {};
}

Result<std::string> read_clipboard_text() {
  auto text = on_ui_thread<std::string>([]() -> Result<std::string> {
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
    if (!uri) return UserError("文件路径无效", {take_gerror_text(error, path.c_str())});
    list->uri_list += std::string(uri) + "\r\n";
    list->copied_files += "\n" + std::string(uri);
    g_free(uri);
  }
  auto set = on_ui_thread<std::string>([list = std::shared_ptr<FileList>(std::move(list))]() -> Result<std::string> {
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

Status set_clipboard_png(std::string_view png) {
  static constexpr char kSignature[] = "\x89PNG\r\n\x1a\n";
  if (png.size() < 8 || png.size() > kMaxClipboardPng || png.substr(0, 8) != std::string_view(kSignature, 8))
    return UserError("剪贴板需要有效的 PNG 图片");
  auto size = png_size(png);
  if (!size) return std::move(size).error();
  if (!image_size_allowed(size->first, size->second)) return UserError(kSizeRefused);
  auto image = decode_png(png);
  if (!image) return std::move(image).error();
  auto set = on_ui_thread<std::string>([image = *image]() -> Result<std::string> {
    GtkClipboard* clipboard = system_clipboard();
    if (!clipboard) return UserError(kUnavailable);
    gtk_clipboard_set_image(clipboard, image.get());
    return std::string();
  });
  if (!set) return std::move(set).error();
  return {};
}

Result<std::optional<std::string>> read_clipboard_image() {
  auto image = on_ui_thread<Pixbuf>([]() -> Result<Pixbuf> {
    GtkClipboard* clipboard = system_clipboard();
    if (!clipboard) return UserError(kUnavailable);
    return own_pixbuf(gtk_clipboard_wait_for_image(clipboard));
  });
  if (!image) return std::move(image).error();
  if (!*image) return std::optional<std::string>();
  GdkPixbuf* pixbuf = image->get();
  if (!image_size_allowed(static_cast<uint64_t>(gdk_pixbuf_get_width(pixbuf)),
                          static_cast<uint64_t>(gdk_pixbuf_get_height(pixbuf))))
    return UserError(kSizeRefused);
  const Pixbuf rgba = own_pixbuf(gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
  if (!rgba) return UserError("无法编码剪贴板图片", {"内存不足"});
  gchar* buffer = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  if (!gdk_pixbuf_save_to_buffer(rgba.get(), &buffer, &length, "png", &error, nullptr))
    return UserError("无法编码剪贴板图片", {take_gerror_text(error, "PNG 编码失败")});
  const std::string png(buffer, length);
  g_free(buffer);
  if (png.size() > kMaxClipboardPng) return UserError("剪贴板图片超过 16 MiB");
  return std::optional<std::string>(base64_encode(png));
}

Result<std::vector<std::filesystem::path>> read_clipboard_files() {
  auto uris = on_ui_thread<std::vector<std::string>>([]() -> Result<std::vector<std::string>> {
    GtkClipboard* clipboard = system_clipboard();
    if (!clipboard) return UserError(kUnavailable);
    std::vector<std::string> out;
    gchar** list = gtk_clipboard_wait_for_uris(clipboard);
    for (gchar** at = list; at && *at; ++at) out.emplace_back(*at);
    g_strfreev(list);
    return out;
  });
  if (!uris) return std::move(uris).error();
  std::vector<std::filesystem::path> files;
  for (const auto& uri : *uris) {
    gchar* name = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    if (name) files.emplace_back(name);
    g_free(name);
  }
  return files;
}

}  // namespace tovi
