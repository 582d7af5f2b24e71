/*
 * Shows a generated page in a web view and lets that page send two commands. The view carries its
 * page text and its binding as object data, so both live as long as it does, and the scheme
 * handler finds the page through the view that asked. Commands are posted to the loop as events,
 * not carried out inside the message callback.
 */
#include "desktop/inspector_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "desktop/web_view_glue.h"
#include "desktop/window_tabs.h"

namespace tovi {

namespace {

constexpr const char kPageKey[] = "tovi-inspector-page";

// What the scheme handler and the message handler of one view need.
struct InspectorBinding {
  // Not owned: the loop state has to outlive the view.
  EventLoopState* loop;
  TabId tab;
};

void on_inspector_ipc(WebKitWebView* view, const std::string& text, void* data) {
  auto* binding = static_cast<InspectorBinding*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  // A message counts only while the view shows an inspector page; texts other than the two below
  // are ignored.
  if (!uri || !is_inspector_page_address(uri)) return;
  if (text == "drag") {
    (void)post_event(binding->loop->proxy, UserEvent(user_event::DragWindow{"start", binding->tab}));
  } else if (text == "close") {
    (void)post_event(binding->loop->proxy, UserEvent(user_event::CloseWindow{binding->tab}));
  }
}

void answer_inspector_request(WebKitURISchemeRequest* request, gpointer) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const auto* page = view ? static_cast<const std::string*>(g_object_get_data(G_OBJECT(view), kPageKey)) : nullptr;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // finish_scheme_request releases a reference: the one taken here, not
  // the web view's own.
  g_object_ref(request);
  // A view without page text, such as another kind of view on the same context, gets a 404.
  finish_scheme_request(request, page && uri ? serve_inspector_page(*page, uri) : status_response(404));
}

}  // namespace

void register_inspector_scheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, "tovi-inspector", answer_inspector_request, nullptr, nullptr);
}

Result<WebKitWebView*> show_inspector_window(EventLoopState& loop, const InspectorRequest& request, WindowId window,
                                             TabId tab) {
  GtkWidget* native = window_of(loop, window);
  if (!native) return UserError("窗口已关闭");
  // Owned here until it is attached to the view below, hence the delete when no view could be
  // made.
  auto* binding = new InspectorBinding{&loop, tab};
  WebKitWebView* view = new_bridged_web_view(loop.workspace_context, on_inspector_ipc, binding);
  if (!view) {
    delete binding;
    return UserError("无法创建网页视图");
  }
  g_object_set_data_full(G_OBJECT(view), "tovi-inspector-binding", binding,
                         [](gpointer p) { delete static_cast<InspectorBinding*>(p); });
  g_object_set_data_full(G_OBJECT(view), kPageKey, new std::string(build_inspector_page(request)),
                         [](gpointer p) { delete static_cast<std::string*>(p); });
  keep_view_on_pages(view, is_inspector_page_address);
  GdkGeometry hints{};
  hints.min_width = 440;
  hints.min_height = 280;
  gtk_window_set_geometry_hints(GTK_WINDOW(native), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_resize(GTK_WINDOW(native), 700, 480);
  // Loaded last, since the load asks answer_inspector_request for the page text, which must be
  // attached by then.
  webkit_web_view_load_uri(view, kInspectorPageAddress);
  return view;
}

}  // namespace tovi
