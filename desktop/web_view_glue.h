// What our web views share with WebKitGTK: the `tovi` scheme on the
// workspace web context (each request of a workspace page is queued on the
// media pool, routed there by serve_tovi_request, which may wait for the
// core, and answered back on the UI thread with its status and headers),
// and the page bridge script that gives a page window.ipc.postMessage.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "desktop/tovi_scheme.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _WebKitWebView WebKitWebView;

namespace tovi {

struct DesktopState;

// The object data key that marks a web view as a workspace page; the
// scheme serves no other view.
inline constexpr const char kWorkspaceViewKey[] = "tovi-workspace-page";

// serve_tovi_request with the run's resources and its core link.
SchemeResponse serve_tovi_request_with_core(const SchemeRequest& request, const DesktopState& state,
                                            bool stream_open_ranges = false);

void register_tovi_scheme(WebKitWebContext* context, std::shared_ptr<DesktopState> state);

// What the router needs of a scheme request (UI thread).
SchemeRequest scheme_request_of(WebKitURISchemeRequest* request);

// Answers `request` with `response` (UI thread); the request's reference
// is released.
void finish_scheme_request(WebKitURISchemeRequest* request, SchemeResponse response);

// Hands a response made on another thread to the UI thread, which answers
// `request` with it (and releases the request's reference).
void finish_scheme_request_later(WebKitURISchemeRequest* request, SchemeResponse response);

// Called with the view and the posted text for every window.ipc.postMessage
// of the view's page; the caller checks the page's address.
using PageMessageHandler = void (*)(WebKitWebView* view, const std::string& text, void* data);

// A web view of `context` whose top frame gets window.ipc.postMessage,
// delivered to `handler` through the script message handler "ipc" (texts
// posted from any subframe are never delivered), and
// `extra_script` (when not empty) at the start of every page.
WebKitWebView* new_bridged_web_view(WebKitWebContext* context, PageMessageHandler handler, void* data,
                                    const std::string& extra_script = {});

// Keeps `view` on the pages `allowed` accepts, in the top frame and in
// every subframe: other navigations and every new-window request are
// refused silently.
void keep_view_on_pages(WebKitWebView* view, bool (*allowed)(std::string_view address));

}  // namespace tovi
