/*
 * Plays one video in a WebKitGTK window and turns the outcome into one output line and an exit
 * code. run_media_self_check checks the file, then fills a heap context that the scheme handler,
 * the pool jobs, the loopback server and the page's message handler share. The page itself comes
 * through the scheme handler, while a script put into it points its video at the loopback server;
 * both roads answer for the video through serve_self_check_media, which logs the request. The
 * page's report travels through the event proxy to self_check_report, a timer stands in with
 * self_check_timeout, and whichever comes first ends the process in finish.
 */
#include "desktop/media_self_check.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <system_error>

#include "desktop/event_queue.h"
#include "desktop/media_server.h"
#include "desktop/message_box.h"
#include "desktop/web_view_glue.h"
#include "desktop/worker_pool.h"

namespace tovi {

namespace {

// The test against it is strict: a video of exactly this size may still be sent whole.
constexpr uint64_t kWholeVideoLimit = 67108864;  // 64 MiB

// Loads media.mp4, seeks to three quarters and plays; reports once.
constexpr const char kTestPage[] = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>media self-check</title></head><body>
<video id="v" muted autoplay preload="auto" src="media.mp4"></video>
<script>
var v=document.getElementById('v'),done=false,seeked=false;
function report(ok,error){if(done)return;done=true;
window.ipc.postMessage(JSON.stringify({ok:ok,error:error,duration:v.duration,width:v.videoWidth,height:v.videoHeight,currentTime:v.currentTime}));}
function check(){if(seeked&&!v.seeking&&v.readyState>=2&&v.videoWidth>0)report(true,null);}
v.addEventListener('loadedmetadata',function(){
if(!(v.duration>0)){report(false,'invalid duration');return;}
v.currentTime=v.duration*0.75;var p=v.play();if(p&&p.catch)p.catch(function(){});});
v.addEventListener('seeked',function(){seeked=true;check();});
v.addEventListener('loadeddata',check);v.addEventListener('canplay',check);
v.addEventListener('error',function(){report(false,'media error '+(v.error?v.error.code:0));});
setTimeout(function(){report(false,'playback timeout');},30000);
</script></body></html>
)HTML";

// The pool and the proxy start out empty and are filled during start-up, before the handlers that
// use them are put in place. The size is read once then, and serves both the 413 limit and the
// totalBytes of the report.
struct SelfCheckContext {
  std::filesystem::path video;
  uint64_t size = 0;
  SelfCheckLog log;
  WorkerPool pool;
  EventProxy<std::string> proxy;
};

// Ends the process with _exit, which runs no destructors or exit handlers while other threads may
// still be using the context. It does not flush stdio either, so the line would be lost in a pipe
// without the fflush before it.
[[noreturn]] void finish(const SelfCheckOutcome& outcome) {
  std::fputs(outcome.line.c_str(), outcome.to_stdout ? stdout : stderr);
  std::fflush(nullptr);
  ::_exit(outcome.exit_code);
}

SchemeResponse page_response() {
  SchemeResponse response;
  response.headers = {{"Content-Type", "text/html"}};
  response.body = kTestPage;
  return response;
}

void serve_self_check_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* context = static_cast<SelfCheckContext*>(data);
  // The request must outlive this callback, because a pool job may answer it later.
  g_object_ref(request);
  const SchemeRequest parsed = scheme_request_of(request);
  GUri* uri = g_uri_parse(parsed.uri.c_str(), G_URI_FLAGS_NONE, nullptr);
  // An address without a host gives a null pointer here, which a std::string must not be built
  // from.
  const std::string host = uri && g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  const std::string path = uri ? g_uri_get_path(uri) : "";
  if (uri) g_uri_unref(uri);
  if (host != kSelfCheckHost) return finish_scheme_request(request, status_response(403));
  if (path == "/index.html") return finish_scheme_request(request, page_response());
  if (path != "/media.mp4") return finish_scheme_request(request, status_response(404));
  // Two sides may want to answer: the job, or the refusal below. Each swaps the pointer for null
  // first, so only the one that gets the non-null value answers and the request is never finished
  // twice.
  auto slot = std::make_shared<std::atomic<WebKitURISchemeRequest*>>(request);
  const bool queued = try_submit(context->pool, [context, parsed, slot] {
    SchemeResponse response = serve_self_check_media(parsed, context->video, context->size, context->log);
    if (WebKitURISchemeRequest* taken = slot->exchange(nullptr))
      finish_scheme_request_later(taken, std::move(response));
  });
  // The pool did not take the job, so the page gets its 503 from here instead of waiting for an
  // answer that would not come.
  if (!queued) {
    if (WebKitURISchemeRequest* taken = slot->exchange(nullptr)) finish_scheme_request(taken, status_response(503));
  }
}

}  // namespace

// The limit touches only a request that would carry the whole file. With 67108865 bytes, a plain
// GET gets 413, while a HEAD or a GET with a range goes on to serve_file_response.
SchemeResponse serve_self_check_media(const SchemeRequest& request, const std::filesystem::path& video, uint64_t size,
                                      SelfCheckLog& log, bool stream_open_ranges) {
  const std::optional<std::string> range = visible_range(request.range);
  const bool head = request.method == "HEAD";
  SchemeResponse response = !head && !range && size > kWholeVideoLimit
                                ? status_response(413)
                                : serve_file_response(video, range, head, stream_open_ranges);
  // For a streamed answer this is the length still to be sent, not a count of bytes that reached
  // the player.
  const uint64_t bytes = response.stream ? response.stream->length : response.body.size();
  // Taken after the file work, so parallel requests do not wait for each other's reads. Entries
  // therefore stand in the order the answers were ready, not the order the requests came in.
  std::lock_guard lock(log.mutex);
  log.entries.push_back(Json{{"method", request.method},
                             {"range", range ? Json(*range) : Json()},
                             {"status", response.status},
                             {"bytes", bytes}});
  return response;
}

// A report that is not JSON becomes a null playback and so a fail line, which still shows the
// requests logged so far.
SelfCheckOutcome self_check_report(const std::string& report, SelfCheckLog& log, uint64_t size) {
  auto parsed = parse_json(report);
  const Json playback = parsed ? *parsed : Json();
  Json result;
  {
    // Requests may still be logged on other threads while the entries are copied.
    std::lock_guard lock(log.mutex);
    result = Json{{"playback", playback}, {"requests", log.entries}, {"totalBytes", size}};
  }
  const Json* ok = playback.is_object() ? find_member(playback, "ok") : nullptr;
  // Only the JSON value true passes; a number 1 or the text "true" counts as a failure.
  if (ok && ok->is_boolean() && ok->get<bool>()) return {"TOVI_MEDIA_PASS " + to_compact(result) + "\n", true, 0};
  return {"TOVI_MEDIA_FAIL " + to_compact(result) + "\n", false, 1};
}

SelfCheckOutcome self_check_timeout() { return {"TOVI_MEDIA_FAIL timeout\n", false, 1}; }

// Compares host and path alone, so a query or fragment after the path makes no difference.
bool is_self_check_page(const std::string& address) {
  GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return false;
  const std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  const std::string path = g_uri_get_path(uri);
  // Host and path point into the GUri, so they are copied into strings before it is released.
  g_uri_unref(uri);
  return (host == kSelfCheckHost || host == std::string("tovi.") + kSelfCheckHost) && path == "/index.html";
}

Status run_media_self_check(const std::string& video_path) {
  std::error_code ec;
  // Fails for a missing file as well. Both file checks come before GTK, so a wrong path is
  // reported even without a display.
  const auto video = std::filesystem::canonical(video_path, ec);
  if (ec) return UserError("无法读取自测视频", {ec.message()});
  const auto size = std::filesystem::file_size(video, ec);
  if (ec) return UserError("无法读取自测视频", {ec.message()});
  if (!ensure_gtk()) return UserError("无法连接桌面显示，请在图形会话中启动 ToviDesign");

  // Lives until the process ends.
  auto* context = new SelfCheckContext();
  context->video = video;
  context->size = size;
  // The callback does not return: finish ends the process on the first report.
  context->proxy = new_event_proxy<std::string>(
      [context](std::string&& report) { finish(self_check_report(report, context->log, context->size)); });
  auto pool = worker_pool_new(2, 8);
  if (!pool) return std::move(pool).error();
  context->pool = std::move(pool).value();

  // The video goes to the page by the loopback road, the one library media
  // take in this build; the scheme's own answer for it stays for the log.
  auto server = start_media_server([context](const SchemeRequest& request) {
    const std::string address = request.uri.substr(0, request.uri.find('?'));
    if (address != std::string("tovi://") + kSelfCheckHost + "/media.mp4") return status_response(404);
    return serve_self_check_media(request, context->video, context->size, context->log, true);
  });
  if (!server) return std::move(server).error();

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "ToviDesign media self-check");
  WebKitWebContext* web = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(web, "tovi", serve_self_check_request, context, nullptr);
  WebKitWebView* view = new_bridged_web_view(
      web,
      [](WebKitWebView* from, const std::string& text, void* data) {
        // A message counts only while the view shows the check page; from elsewhere it is dropped
        // without a word.
        const char* uri = webkit_web_view_get_uri(from);
        if (!uri || !is_self_check_page(uri)) return;
        (void)post_event(static_cast<SelfCheckContext*>(data)->proxy, std::string(text));
      },
      context, media_rewrite_script(*server, std::string("^tovi://") + kSelfCheckHost + "/media\\.mp4$"));
  if (!view) return UserError("无法创建网页视图");
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, (std::string("tovi://") + kSelfCheckHost + "/index.html").c_str());

  // The page gives up after 30 s by itself; this catches a page that never
  // reports at all.
  g_timeout_add_seconds(
      40, [](gpointer) -> gboolean { finish(self_check_timeout()); }, nullptr);
  // The expected way out is finish, called from inside this loop. Should the loop return, the
  // process still ends with a failure code.
  gtk_main();
  ::_exit(1);
}

}  // namespace tovi
