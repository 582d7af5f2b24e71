/*
 * Connects web views to WebKitGTK: it answers `tovi` requests, passes page messages to native
 * handlers and limits where a view may navigate. A request is copied into a plain SchemeRequest on
 * the UI thread, served by a pool job, and carried back to the UI thread by an idle callback,
 * where WebKit gets its answer. One reference is taken on each request at arrival, and
 * finish_scheme_request gives it back, so a request must be finished exactly once. Page messages
 * reach their handler only when they begin with the key made for that view.
 */
#include "desktop/web_view_glue.h"

#include <gio/gunixinputstream.h>
#include <webkit2/webkit2.h>

#include <mutex>

#include "desktop/desktop_state.h"
#include "shared/platform_desktop.h"
#include "shared/text.h"

namespace tovi {

namespace {

// Exactly one party answers a request: the pool job, or the queueing
// code when the pool refuses the job.
struct ResponderSlot {
  std::mutex mutex;
  WebKitURISchemeRequest* request = nullptr;

  // Empties the slot under the lock, so whoever calls first gets the request and a later caller
  // gets null and must not answer.
  WebKitURISchemeRequest* take() {
    std::lock_guard lock(mutex);
    return std::exchange(request, nullptr);
  }
};

struct PendingAnswer {
  WebKitURISchemeRequest* request;
  SchemeResponse response;
};

// Runs once on the main loop: it frees the PendingAnswer that finish_scheme_request_later
// allocated, and G_SOURCE_REMOVE keeps it from running again on freed data.
gboolean answer_on_ui_thread(gpointer data) {
  auto* pending = static_cast<PendingAnswer*>(data);
  finish_scheme_request(pending->request, std::move(pending->response));
  delete pending;
  return G_SOURCE_REMOVE;
}

void queue_tovi_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& state = *static_cast<std::shared_ptr<DesktopState>*>(data);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  // Keeps the request alive until a later main loop turn answers it. The early 404 below also ends
  // in finish_scheme_request, so the reference has to be taken before that check.
  g_object_ref(request);
  if (!view || !g_object_get_data(G_OBJECT(view), kWorkspaceViewKey)) {
    finish_scheme_request(request, status_response(404));
    return;
  }
  auto slot = std::make_shared<ResponderSlot>();
  slot->request = request;
  // Read here, on the UI thread, so that the job works on copied strings and does not touch the
  // WebKit request.
  SchemeRequest parsed = scheme_request_of(request);
  // The job copies the shared pointer, not the reference to it, so the state outlives the scheme
  // registration if a job is still running then.
  const bool queued = try_submit(state->media_pool, [slot, parsed = std::move(parsed), state] {
    SchemeResponse response = serve_tovi_request_with_core(parsed, *state);
    if (WebKitURISchemeRequest* taken = slot->take()) finish_scheme_request_later(taken, std::move(response));
  });
  if (!queued) {
    // This is still the UI thread, so the refusal is answered directly, with no idle callback.
    if (WebKitURISchemeRequest* taken = slot->take()) finish_scheme_request(taken, status_response(503));
  }
}

// The page side of the bridge: window.ipc.postMessage hands a text to the
// script message handler "ipc". The handler itself is reachable from every
// frame of the view, so the script, injected into the top frame only, puts
// a key of this view before each text and keeps the key in a closure; a
// text without the key came from a subframe (of any origin) and is
// dropped. The key never leaves the top frame's script.
std::string ipc_script(const std::string& key) {
  // String(m) turns whatever the page posts into text, which bridge_message_received requires. The
  // key stands unescaped between quotes, so it must hold no quote or backslash.
  return "(function(){var h=window.webkit.messageHandlers.ipc,s=h.postMessage.bind(h),k=\"" + key +
         "\";window.ipc={postMessage:function(m){s(k+String(m));}};})();";
}

std::string new_bridge_key() {
  unsigned char bytes[16] = {};
  // Without the kernel's random source no key can be trusted, and a view
  // with an empty key would hear every frame: refuse every message instead.
  if (!random_bytes(bytes, sizeof bytes)) return {};
  return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

struct BridgeBinding {
  WebKitWebView* view;
  PageMessageHandler handler;
  void* data;
  std::string key;
};

void bridge_message_received(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer user) {
  auto* binding = static_cast<BridgeBinding*>(user);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  // The empty key is tested first because every text begins with an empty prefix. A text shorter
  // than the key compares unequal, so the erase below stays in range: with key "ab", the text
  // "ab{}" is delivered as "{}".
  if (binding->key.empty() || message.compare(0, binding->key.size(), binding->key) != 0) return;
  message.erase(0, binding->key.size());
  binding->handler(binding->view, message, binding->data);
}

}  // namespace

WebKitWebView* new_bridged_web_view(WebKitWebContext* context, PageMessageHandler handler, void* data,
                                    const std::string& extra_script) {
  std::string key = new_bridge_key();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The bridge comes first in the list, and both scripts run at document start, before the page's
  // own scripts. An empty extra script is skipped.
  for (const std::string& source : {ipc_script(key), extra_script}) {
    if (source.empty()) continue;
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  webkit_user_content_manager_register_script_message_handler(content, "ipc");
  GtkWidget* widget =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitWebView* view = WEBKIT_WEB_VIEW(widget);
  // The key may be moved only now, after ipc_script has put its copy into the page script; both
  // sides must hold the same text.
  auto* binding = new BridgeBinding{view, handler, data, std::move(key)};
  // The view owns the binding from here on and frees it when its object data is cleared.
  g_object_set_data_full(G_OBJECT(view), "tovi-bridge", binding,
                         [](gpointer p) { delete static_cast<BridgeBinding*>(p); });
  // `content` is still alive after the unref above because the view holds its own reference. The
  // signal detail has to match the handler name registered above, or no message arrives.
  g_signal_connect(content, "script-message-received::ipc", G_CALLBACK(bridge_message_received), binding);
  return view;
}

SchemeResponse serve_tovi_request_with_core(const SchemeRequest& request, const DesktopState& state,
                                            bool stream_open_ranges) {
  // The lambda holds `state` by reference, so it must not be kept beyond this call.
  return serve_tovi_request(
      request, state.resource_root,
      [&state](const JsonArgs& args, std::chrono::seconds limit) {
        return core_call(state.core, "resolveMedia", args, limit);
      },
      stream_open_ranges);
}

// Missing values get defaults: no method reads as GET, no address as an empty text, and without a
// Range header `range` stays as constructed.
SchemeRequest scheme_request_of(WebKitURISchemeRequest* request) {
  SchemeRequest out;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  out.method = method ? method : "GET";
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  out.uri = uri ? uri : "";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* range = soup_message_headers_get_one(headers, "Range")) out.range = std::string(range);
  }
  return out;
}

// The body comes from one of two sources: a file descriptor handed over by the response, or the
// bytes in `body`. The length given to WebKit has to match the chosen one.
void finish_scheme_request(WebKitURISchemeRequest* request, SchemeResponse response) {
  GInputStream* stream = nullptr;
  gint64 length = 0;
  if (response.stream) {
    length = static_cast<gint64>(response.stream->length);
    // TRUE makes the input stream close the descriptor, so ownership passes to it. The length is
    // read before the release.
    stream = g_unix_input_stream_new(response.release_stream(), TRUE);
  } else {
    length = static_cast<gint64>(response.body.size());
    // g_bytes_new copies the body, so the stream does not depend on `response`, which ends with
    // this function.
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
  }
  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    // WebKit takes the content type separately from the header list, so it is set in both. The
    // name is compared exactly, including case.
    if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(answer, value.c_str());
  }
  // The answer takes ownership of `headers`, so they are not freed here.
  webkit_uri_scheme_response_set_http_headers(answer, headers);
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
  // Gives back the reference queue_tovi_request took; the caller must not use the request
  // afterwards.
  g_object_unref(request);
}

void finish_scheme_request_later(WebKitURISchemeRequest* request, SchemeResponse response) {
  // g_idle_add may be called from any thread, and the callback runs on the default main context.
  g_idle_add(answer_on_ui_thread, new PendingAnswer{request, std::move(response)});
}

void register_tovi_scheme(WebKitWebContext* context, std::shared_ptr<DesktopState> state) {
  // The registration owns a heap copy of the shared pointer and deletes it through the last
  // argument, so the state lives at least as long as the scheme.
  webkit_web_context_register_uri_scheme(context, "tovi", queue_tovi_request,
                                         new std::shared_ptr<DesktopState>(std::move(state)),
                                         [](gpointer p) { delete static_cast<std::shared_ptr<DesktopState>*>(p); });
}

namespace {

// Carries the function pointer through a gpointer, since C++ does not guarantee a direct
// conversion between function and object pointers.
struct AllowedPages {
  bool (*allowed)(std::string_view address);
};

gboolean decide_on_pages(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  // The cast below is valid for these two decision types only; returning FALSE leaves the others
  // to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A new-window request is refused even for an accepted address, and so is a navigation without
  // an address.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && static_cast<AllowedPages*>(data)->allowed(uri))
    return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

}  // namespace

void keep_view_on_pages(WebKitWebView* view, bool (*allowed)(std::string_view address)) {
  g_signal_connect_data(
      view, "decide-policy", G_CALLBACK(decide_on_pages), new AllowedPages{allowed},
      [](gpointer data, GClosure*) { delete static_cast<AllowedPages*>(data); }, GConnectFlags{});
  g_signal_connect(view, "create", G_CALLBACK(refuse_new_window), nullptr);
}

}  // namespace tovi
