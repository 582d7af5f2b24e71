// The `tovi` URL scheme of the workspace pages: the page application's
// files from the resource root's "ui" folder, the program icon, and library
// media whose path the core resolves (resolveMedia). It answers GET and
// HEAD with one byte range at most; nothing here needs a display, so the
// web-view glue (web_view_glue) and the media self-check share it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// What the router reads of a request; the body is ignored.
struct SchemeRequest {
  std::string method;                // "GET", "HEAD", ...
  std::string uri;                   // as the web view hands it over
  std::optional<std::string> range;  // the Range header, when present
};

// A file body streamed from an open descriptor: `length` bytes from the
// current offset. The response owns the descriptor.
struct FileBody {
  int fd = -1;
  uint64_t length = 0;
};

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string body;                                          // a buffered body (ranges, embedded pages)
  std::optional<FileBody> stream;                            // or the whole file, read as it is sent

  SchemeResponse() = default;
  SchemeResponse(SchemeResponse&& other) noexcept;
  SchemeResponse& operator=(SchemeResponse&& other) noexcept;
  SchemeResponse(const SchemeResponse&) = delete;
  SchemeResponse& operator=(const SchemeResponse&) = delete;
  ~SchemeResponse();

  // The descriptor of a streamed body, handed to the caller that sends it.
  int release_stream();
};

// Asks the core for the file of a media request: resolveMedia with these
// arguments and time limit.
using MediaResolver = std::function<Result<Json>(const JsonArgs& args, std::chrono::seconds limit)>;

// The Range header as the responder reads it: only visible ASCII and tabs
// count; anything else is as if the header were absent.
std::optional<std::string> visible_range(std::optional<std::string_view> header);

// An empty response with this status.
SchemeResponse status_response(int status);

// A page of our own built in memory, served with a policy that lets it load
// nothing from anywhere and run only its own inline script and style.
SchemeResponse own_page_response(std::string page);

// One file from disk; `range` is the Range header or none, `head` leaves
// the body out. Without a range the whole file is streamed, never read into
// memory; a range answer carries at most 4 MiB.
// With `stream_open_ranges` an open range ("bytes=N-") is streamed to the
// end of the file instead: the loopback road's player (WebKitGTK's
// GStreamer source) fails on a shorter answer to an open range.
SchemeResponse serve_file_response(const std::filesystem::path& path, const std::optional<std::string>& range,
                                   bool head, bool stream_open_ranges = false);

// The router of the `tovi` scheme; `stream_open_ranges` goes to the file
// responder.
SchemeResponse serve_tovi_request(const SchemeRequest& request, const std::filesystem::path& resource_root,
                                  const MediaResolver& resolve, bool stream_open_ranges = false);

// Whether a tovi address names library media (the hosts file, thumb and
// frame, or app/media/...), the only addresses the loopback road serves.
bool is_media_address(std::string_view uri);

// Whether a page address is the application's own page: tovi://app with
// the path "/" or "/index.html" (a query allowed). No http(s) address is.
bool is_app_origin(std::string_view address);

// Whether the page application is in place: "ui/index.html" under the
// resource root.
bool page_application_installed(const std::filesystem::path& resource_root);

// The sentence that says the page application is missing and where it is
// looked for; shown as the main page in its place and on standard error.
std::string page_application_missing_text(const std::filesystem::path& resource_root);

// The MIME type the responder sends for this file name.
std::string content_type_for(const std::filesystem::path& path);

}  // namespace tovi
