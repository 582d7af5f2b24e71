#include "desktop/media_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "shared/files.h"
#include "shared/platform_desktop.h"
#include "shared/text.h"

namespace tovi {

namespace {

constexpr size_t kMaxRequestHead = 16384;

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 503: return "Service Unavailable";
    default: return "Internal Server Error";
  }
}

bool secret_matches(std::string_view given, std::string_view secret) {
  if (given.size() != secret.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ secret[i]);
  return diff == 0;
}

// One request head: the request line and the Range header.
struct RequestHead {
  std::string method;
  std::string target;
  std::optional<std::string> range;
  bool close = false;
};

std::optional<RequestHead> parse_head(std::string_view head) {
  RequestHead out;
  size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const size_t sp1 = request_line.find(' ');
  const size_t sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  out.method = std::string(request_line.substr(0, sp1));
  out.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  out.close = request_line.substr(sp2 + 1) == "HTTP/1.0";
  while (line_end != std::string_view::npos) {
    const size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, line_end == std::string_view::npos ? head.size() - start
                                                                                          : line_end - start);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = ascii_lower(line.substr(0, colon));
    const std::string value(trim_ascii_space(line.substr(colon + 1)));
    if (name == "range") out.range = value;
    if (name == "connection" && ascii_lower(value) == "close") out.close = true;
  }
  return out;
}

bool send_response(int fd, SchemeResponse& response, bool head_only) {
  std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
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

void serve_connection(int fd, const MediaServe& serve, const std::string& secret) {
  timeval idle{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  std::string pending;
  for (;;) {
    size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (pending.size() > kMaxRequestHead) return;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      pending.append(buffer, static_cast<size_t>(n));
    }
    auto head = parse_head(std::string_view(pending).substr(0, end));
    pending.erase(0, end + 4);
    if (!head) return;
    const std::string address = tovi_address_of_target(head->target, secret);
    SchemeResponse response =
        address.empty() ? status_response(404) : serve(SchemeRequest{head->method, address, head->range});
    if (!send_response(fd, response, head->method == "HEAD") || head->close) return;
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

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return os_error(errno, "无法启动本机媒体服务");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int err = errno;
    ::close(listener);
    return os_error(err, "无法启动本机媒体服务");
  }
  server.port = ntohs(address.sin_port);
  try {
    // Shared with every connection thread, which may outlive the accept loop.
    auto shared = std::make_shared<const std::pair<MediaServe, std::string>>(std::move(serve), server.secret);
    std::thread([listener, shared] {
      for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;
        }
        try {
          std::thread([fd, shared] {
            serve_connection(fd, shared->first, shared->second);
            ::close(fd);
          }).detach();
        } catch (const std::system_error&) {
          ::close(fd);
        }
      }
    }).detach();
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
         "var media=new RegExp(" + to_compact(Json(std::string(pattern))) + ");"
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
         "})(" + to_compact(Json(media_base_address(server))) + ");";
}

}  // namespace tovi
