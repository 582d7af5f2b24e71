// The loopback road for library media. WebKitGTK's media player plays only
// http(s), blob and file addresses (GStreamer has no handler for our own
// scheme), so video and audio of the library are served by a small HTTP
// server on 127.0.0.1 with a per-run secret as the first path segment of
// every address; the workspace pages' media elements are pointed at it.
// Images and the page's own files stay on the `tovi` scheme.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "desktop/tovi_scheme.h"
#include "shared/error.h"

namespace tovi {

// Serves one request of the loopback road (a tovi:// address rebuilt from
// the path after the secret).
using MediaServe = std::function<SchemeResponse(const SchemeRequest& request)>;

struct MediaServer {
  uint16_t port = 0;
  std::string secret;  // 32 lower-case hex digits, new each run
};

// Binds 127.0.0.1 on a free port and starts the accept thread, which reads
// the heads of new connections itself and gives each connection that
// carries the secret a thread of its own, a few dozen at most.
Result<MediaServer> start_media_server(MediaServe serve);

// "http://127.0.0.1:<port>/<secret>/": a media address is this followed by
// the tovi address without "tovi://".
std::string media_base_address(const MediaServer& server);

// The tovi address a loopback request stands for ("tovi://" and the path
// after the secret), or "" when the target does not carry the secret.
std::string tovi_address_of_target(std::string_view target, std::string_view secret);

// The page script that points media elements at the loopback road: every
// src of a video, audio or source element whose absolute tovi address
// matches the JavaScript regular expression `pattern`.
std::string media_rewrite_script(const MediaServer& server, std::string_view pattern);

}  // namespace tovi
