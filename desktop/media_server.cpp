#include "desktop/media_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "shared/files.h"
#include "shared/http_wire.h"
#include "shared/platform_desktop.h"
#include "shared/text.h"

namespace tovi {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxRequestHead = 16384;
// Every head has this long from its first byte to its empty line, so a
// client sending a byte now and then cannot hold a connection.
constexpr auto kHeadDeadline = 5s;
// First heads are read together on the accept thread; past this many, the
// longest waiting connection is let go for a new one.
constexpr size_t kMaxPendingHeads = 128;
// Connections that carried the secret and are being served (a range, a
// whole file, or the wait for the next request on the same connection),
// each on a thread of its own. A page plays a handful of media at a time.
constexpr int kMaxServedConnections = 32;
// How long a served connection may stay idle between its requests, and
// how long a client that stops reading may stall a write.
constexpr auto kKeepAliveIdle = 30s;
constexpr time_t kSendLimitSeconds = 30;

bool secret_matches(std::string_view given, std::string_view secret) {
  if (given.size() != secret.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ secret[i]);
  return diff == 0;
}

// One request: the request line and the Range header.
struct RequestHead {
  std::string method;
  std::string target;
  std::optional<std::string> range;
  bool close = false;
};

RequestHead request_of(const HttpRequestHead& head) {
  RequestHead out{head.method, head.target, std::nullopt, head.version == "HTTP/1.0"};
  if (const std::string* range = find_header(head.headers, "range")) out.range = *range;
  if (const std::string* connection = find_header(head.headers, "connection"))
    out.close = out.close || ascii_lower(*connection) == "close";
  // A body is never read here: a request that declares one ends its
  // connection, so its bytes cannot pass for the next request.
  const HttpFraming framing = http_body_framing(head.headers, 0);
  if (framing.fault != HttpFramingFault::kNone || framing.content_length > 0) out.close = true;
  return out;
}

bool send_response(int fd, SchemeResponse& response, bool head_only) {
  std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " + http_reason_phrase(response.status) + "\r\n";
  bool has_length = false;
  for (const auto& [name, value] : response.headers) {
    text += name + ": " + value + "\r\n";
    has_length = has_length || name == "Content-Length";
  }
  if (!has_length) text += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  text += "\r\n";
  if (!head_only) text += response.body;
  if (write_all(fd, text) != 0) return false;
  if (head_only || !response.stream) return true;
  // The whole file, read as it is sent.
  uint64_t left = response.stream->length;
  std::string buffer(1 << 16, '\0');
  while (left > 0) {
    const ssize_t n = ::read(response.stream->fd, buffer.data(), std::min<uint64_t>(left, buffer.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (write_all(fd, std::string_view(buffer.data(), static_cast<size_t>(n))) != 0) return false;
    left -= static_cast<uint64_t>(n);
  }
  return true;
}

// The answer to a request line without the secret, sent before the rest
// of its head is read; the connection then closes.
constexpr std::string_view kNoSecretAnswer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

bool line_carries_secret(std::string_view line, const std::string& secret) {
  HttpRequestHead head;
  return parse_http_request_line(line, head) && !tovi_address_of_target(head.target, secret).empty();
}

struct Shared {
  MediaServe serve;
  std::string secret;
  std::atomic<int> served{0};
};

// Serves the connection from its first head (read on the accept thread)
// through the requests that follow on it.
void serve_connection(int fd, HttpArrival first, Shared& shared) {
  timeval send_limit{kSendLimitSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
  auto reader = std::make_unique<HttpConnectionReader>();
  reader->fd = fd;
  // What came after the first head is the start of the next request.
  reader->put_back(first.rest);
  std::optional<HttpRequestHead> head = parse_http_head(first.head);
  const HttpHeadLimits limits{kMaxRequestHead, 100};
  for (;;) {
    if (!head) return;
    const RequestHead request = request_of(*head);
    const std::string address = tovi_address_of_target(request.target, shared.secret);
    SchemeResponse response =
        address.empty() ? status_response(404) : shared.serve(SchemeRequest{request.method, address, request.range});
    if (!send_response(fd, response, request.method == "HEAD") || request.close) return;

    if (!reader->wait_readable(HttpClock::now() + kKeepAliveIdle)) return;
    reader->deadline = HttpClock::now() + kHeadDeadline;
    head.emplace();
    if (read_http_request_line(*reader, *head, limits) != HttpHeadRead::kRead) return;
    if (tovi_address_of_target(head->target, shared.secret).empty()) {
      (void)http_send_all(fd, kNoSecretAnswer);
      return;
    }
    if (read_http_headers(*reader, *head, limits) != HttpHeadRead::kRead) return;
  }
}

void hand_over(HttpArrival arrival, const std::shared_ptr<Shared>& shared) {
  if (shared->served.fetch_add(1) >= kMaxServedConnections) {
    // Told at once and let go, without holding up the heads of others.
    shared->served.fetch_sub(1);
    constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::send(arrival.fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(arrival.fd, SHUT_WR);
    ::close(arrival.fd);
    return;
  }
  const int fd = arrival.fd;
  try {
    std::thread([arrival = std::move(arrival), shared]() mutable {
      const int fd = arrival.fd;
      serve_connection(fd, std::move(arrival), *shared);
      http_finish_connection(fd, 64 * 1024);
      shared->served.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    shared->served.fetch_sub(1);
    ::close(fd);
  }
}

// The accept thread: reads every first head itself, checks the secret as
// soon as the request line is in, and hands the connections that carry it
// to a thread each. It outlives every error of the listener.
void accept_loop(int listener, std::shared_ptr<Shared> shared) {
  HttpHeadDoor door;
  door.listener = listener;
  door.head_deadline = std::chrono::duration_cast<std::chrono::milliseconds>(kHeadDeadline);
  door.capacity = kMaxPendingHeads;
  door.max_head_bytes = kMaxRequestHead;
  door.line_allowed = [&shared](std::string_view line) { return line_carries_secret(line, shared->secret); };
  door.refusal = std::string(kNoSecretAnswer);
  for (;;) {
    if (auto arrival = next_http_arrival(door, 1s)) hand_over(std::move(*arrival), shared);
  }
}

}  // namespace

std::string tovi_address_of_target(std::string_view target, std::string_view secret) {
  if (target.empty() || target[0] != '/') return {};
  target.remove_prefix(1);
  const size_t slash = target.find('/');
  if (slash == std::string_view::npos || !secret_matches(target.substr(0, slash), secret)) return {};
  return "tovi://" + std::string(target.substr(slash + 1));
}

std::string media_base_address(const MediaServer& server) {
  return "http://127.0.0.1:" + std::to_string(server.port) + "/" + server.secret + "/";
}

Result<MediaServer> start_media_server(MediaServe serve) {
  unsigned char raw[16];
  TOVI_TRY(random_bytes(raw, sizeof raw));
  MediaServer server;
  server.secret = hex_lower(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));

  const int listener = bind_loopback_listener(0, 64);
  if (listener < 0) return os_error(errno, "无法启动本机媒体服务");
  const int flags = ::fcntl(listener, F_GETFL);
  auto port = listener_port(listener);
  if (flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0 || !port) {
    const int err = errno;
    ::close(listener);
    return os_error(err, "无法启动本机媒体服务");
  }
  server.port = *port;
  try {
    // Shared with every connection thread, which may outlive the accept loop.
    auto shared = std::make_shared<Shared>();
    shared->serve = std::move(serve);
    shared->secret = server.secret;
    std::thread(accept_loop, listener, std::move(shared)).detach();
  } catch (const std::system_error& e) {
    ::close(listener);
    return UserError("无法启动本机媒体服务", {e.what()});
  }
  return server;
}

std::string media_rewrite_script(const MediaServer& server, std::string_view pattern) {
  // Media elements (and their <source> children) that name a tovi media
  // address, however it was set, load it from the loopback road instead.
  return "(function(base){"
         "var media=new RegExp(" +
         to_compact(Json(std::string(pattern))) +
         ");"
         "function map(v){if(v==null)return v;var s=String(v);"
         "try{s=new URL(s,document.baseURI).href;}catch(e){return v;}"
         "return media.test(s)?base+s.slice(7):v;}"
         "function isMedia(e){return e instanceof HTMLMediaElement||e instanceof HTMLSourceElement;}"
         "[HTMLMediaElement.prototype,HTMLSourceElement.prototype].forEach(function(p){"
         "var d=Object.getOwnPropertyDescriptor(p,'src');"
         "Object.defineProperty(p,'src',{configurable:true,enumerable:d.enumerable,"
         "get:function(){return d.get.call(this);},set:function(v){d.set.call(this,map(v));}});});"
         "var setAttr=Element.prototype.setAttribute;"
         "Element.prototype.setAttribute=function(n,v){"
         "if(isMedia(this)&&String(n).toLowerCase()==='src')v=map(v);return setAttr.call(this,n,v);};"
         "function fix(e){if(!isMedia(e))return;var v=e.getAttribute('src');var m=map(v);"
         "if(m!==v)setAttr.call(e,'src',m);}"
         "function walk(n){if(n.nodeType!==1)return;fix(n);"
         "n.querySelectorAll&&n.querySelectorAll('video,audio,source').forEach(fix);}"
         "new MutationObserver(function(list){list.forEach(function(r){"
         "if(r.type==='attributes')fix(r.target);else r.addedNodes.forEach(walk);});})"
         ".observe(document,{childList:true,subtree:true,attributes:true,attributeFilter:['src']});"
         "})(" +
         to_compact(Json(media_base_address(server))) + ");";
}

}  // namespace tovi
