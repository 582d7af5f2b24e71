/*
 * Turns a web view's request into a status, headers and either a buffered body or an open
 * descriptor. serve_tovi_request cuts the address into a host and segments, asks the resolver for
 * the path of a media address and looks up other app addresses in the resource folders; once a
 * path is known, both roads end in serve_file_response. A response that holds a stream owns its
 * descriptor and closes it on destruction unless release_stream has handed it over, so the order
 * in which ownership moves matters throughout. Requests that cannot be met become status codes,
 * not errors.
 */
#include "desktop/tovi_scheme.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>

#include "shared/paths.h"
#include "shared/text.h"

namespace tovi {

namespace {

// One range answer never carries more than this, so a long video is
// fetched in pieces and never loaded whole.
constexpr uint64_t kMaxRangeBytes = 4194304;

// The three forms in which a web view may hand over a tovi address.
constexpr std::string_view kRoutePrefixes[] = {"tovi://", "http://tovi.localhost/", "https://tovi.localhost/"};

struct Route {
  std::string host;
  std::vector<std::string> segments;
};

// Cut at the first '?', split at '/', empty pieces dropped; no
// percent-decoding, so "%2e%2e" never becomes "..".
Route route_of(std::string_view uri) {
  Route route;
  std::string_view rest;
  bool matched = false;
  for (std::string_view prefix : kRoutePrefixes) {
    if (uri.substr(0, prefix.size()) == prefix) {
      rest = uri.substr(prefix.size());
      matched = true;
      break;
    }
  }
  if (!matched) return route;
  rest = rest.substr(0, rest.find('?'));
  std::vector<std::string> pieces;
  size_t start = 0;
  // The bound is inclusive so that the last piece, which has no '/' after it, is still taken; end
  // then equals the size and start moves one past it, which ends the loop.
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    if (end > start) pieces.emplace_back(rest.substr(start, end - start));
    start = end + 1;
  }
  if (pieces.empty()) return route;
  route.host = pieces.front();
  route.segments.assign(pieces.begin() + 1, pieces.end());
  return route;
}

std::string_view query_of(std::string_view uri) {
  const size_t q = uri.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = uri.substr(q + 1);
  return query.substr(0, query.find('#'));
}

bool is_zurar_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The `zurar` value of the query: none, one valid value, or a failure
// (an invalid value or the key given twice).
std::optional<std::optional<std::string>> zurar_of(std::string_view query) {
  // The outer optional tells failure from success, the inner one tells whether the key was there:
  // "a=1" gives a present but empty inner value, "zurar=x" gives "x", and "zurar=" or
  // "zurar=x&zurar=y" gives no outer value. A bare "zurar" without '=' is skipped like a foreign
  // key.
  std::optional<std::string> found;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    start = end + 1;
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos || piece.substr(0, eq) != "zurar") continue;
    const std::string_view value = piece.substr(eq + 1);
    if (found || value.empty() || value.size() > 128) return std::nullopt;
    for (char c : value)
      if (!is_zurar_char(c)) return std::nullopt;
    found = std::string(value);
  }
  return found;
}

// A decimal signed 64-bit integer with an optional sign.
std::optional<int64_t> parse_signed(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  // The negative side reaches one further than the positive: 9223372036854775808 is accepted only
  // after a '-'.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the magnitude cannot pass the limit. With the positive limit,
    // 922337203685477580 may still take a 7, since (limit - 7) / 10 equals it, but not an 8, where
    // the quotient is one smaller.
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  // The lowest value is returned by name because its magnitude does not fit in int64_t and could
  // not be negated after the cast.
  if (negative) return magnitude == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

// An unsigned decimal integer with an optional leading '+'.
std::optional<uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A half-open stretch of a file, so its length is end - start. parse_range never returns an empty
// one, which the Content-Range header relies on when it subtracts one from end.
struct ByteSpan {
  uint64_t start = 0;
  uint64_t end = 0;  // exclusive
};

// The one range of a Range header, or none when it cannot be satisfied.
std::optional<ByteSpan> parse_range(std::string_view header, uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  // An empty file has no byte to offer, so any range on it is refused. So is a list of ranges: a
  // refusal here becomes a 416 in serve_file_response, not the whole file.
  if (header.substr(0, kUnit.size()) != kUnit || size == 0) return std::nullopt;
  const std::string_view spec = header.substr(kUnit.size());
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view first_text = spec.substr(0, dash);
  const std::string_view last_text = spec.substr(dash + 1);
  if (first_text.empty()) {
    auto count = parse_unsigned(last_text);
    if (!count || *count == 0) return std::nullopt;
    // A suffix range counts from the end: "bytes=-500" of 1000 bytes gives 500 to 1000. The cap
    // shortens the count, so a larger request still gets the file's tail, and a count above the
    // size starts at 0.
    const uint64_t capped = std::min(*count, kMaxRangeBytes);
    return ByteSpan{capped > size ? 0 : size - capped, size};
  }
  auto first = parse_unsigned(first_text);
  if (!first || *first >= size) return std::nullopt;
  uint64_t end = size;
  if (!last_text.empty()) {
    auto last = parse_unsigned(last_text);
    if (!last || *last < *first) return std::nullopt;
    // The header's last byte is inclusive, so "bytes=0-99" ends at 100. Adding one only when last
    // is below size also keeps the largest 64-bit value from wrapping to 0; a last byte past the
    // file means the file's end.
    if (*last < size) end = *last + 1;
  }
  end = std::min(end, *first + kMaxRangeBytes);
  return ByteSpan{*first, end};
}

// Whether `inner` lies inside `base`, compared component by component (so
// "ui-old/x" is not inside "ui").
bool lies_inside(const std::filesystem::path& inner, const std::filesystem::path& base) {
  // Compares names only and resolves nothing, so both paths must already be canonical; a ".." or a
  // link left in `inner` would pass as an ordinary component. A path counts as inside itself.
  auto b = base.begin();
  auto i = inner.begin();
  for (; b != base.end(); ++b, ++i) {
    if (i == inner.end() || *i != *b) return false;
  }
  return true;
}

// The page shown in place of a page application that is not there, so
// the window says what is missing instead of staying blank.
SchemeResponse missing_page_application_response(const std::filesystem::path& resource_root, bool head) {
  SchemeResponse response = own_page_response(
      "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>ToviDesign</title><style>"
      "body{font-family:sans-serif;margin:48px;color:#ddd;background:#222;}code{word-break:break-all;}</style>"
      "</head><body><h1>页面程序未安装</h1><p>" +
      html_escape(page_application_missing_text(resource_root)) + "</p></body></html>");
  if (head) response.body.clear();
  return response;
}

SchemeResponse serve_app_file(const std::vector<std::string>& segments, const std::filesystem::path& resource_root,
                              const std::optional<std::string>& range, bool head) {
  std::string relative;
  for (const auto& segment : segments) relative += (relative.empty() ? "" : "/") + segment;
  if (relative.empty()) relative = "index.html";
  // Checked only for the start page, which gets an explanatory page with status 200; other missing
  // files get a plain 404 below.
  if (relative == "index.html" && !page_application_installed(resource_root))
    return missing_page_application_response(resource_root, head);
  std::filesystem::path base = resource_root / "ui";
  std::filesystem::path file = base / relative;
  // This one address is served from the "build" folder beside "ui". The base moves with the file,
  // or the containment check below would refuse it with 403.
  if (relative == "build/icon.svg") {
    base = resource_root / "build";
    file = base / "icon.svg";
  }
  std::error_code ec;
  // Resolves links and ".." on both sides before they are compared. canonical fails for a path
  // that does not exist, hence 404, while an existing file outside the base gets 403.
  const auto canonical_base = std::filesystem::canonical(base, ec);
  if (ec) return status_response(404);
  const auto canonical_file = std::filesystem::canonical(file, ec);
  if (ec) return status_response(404);
  if (!lies_inside(canonical_file, canonical_base)) return status_response(403);
  return serve_file_response(canonical_file, range, head);
}

// Ties the kind named in an address to the kind the resolver is asked for and the time limit
// passed with it. The two names can differ: "file" is asked for as "display", with 180 seconds
// instead of 30.
struct MediaKind {
  std::string_view url_kind;
  const char* resolve_kind;
  std::chrono::seconds limit;
};

constexpr MediaKind kMediaKinds[] = {
    {"file", "display", std::chrono::seconds(180)},
    {"thumb", "thumb", std::chrono::seconds(30)},
    {"frame", "frame", std::chrono::seconds(30)},
};

// The pointer leads into the constant table, so it stays valid and is not to be freed; null means
// the name is no media kind.
const MediaKind* media_kind(std::string_view name) {
  for (const auto& kind : kMediaKinds)
    if (kind.url_kind == name) return &kind;
  return nullptr;
}

SchemeResponse serve_media(const MediaKind& kind, const std::vector<std::string>& segments, std::string_view uri,
                           const MediaResolver& resolve, const std::optional<std::string>& range, bool head,
                           bool stream_open_ranges) {
  // Runs before the id is looked at, so a malformed query gives 400 even when the path would have
  // given 404.
  auto zurar = zurar_of(query_of(uri));
  if (!zurar) return status_response(400);
  if (segments.empty()) return status_response(404);
  auto id = parse_signed(segments.front());
  if (!id) return status_response(404);
  // The third argument is the last segment, whatever lies between it and the id. "thumb/7/small"
  // passes the text "small"; "frame/7/1500" passes the number 1500, and a frame segment that is no
  // number passes 0. With a single segment, the id serves as both.
  const std::string& last = segments.back();
  Json third = last;
  if (kind.url_kind == "frame") third = parse_signed(last).value_or(0);
  const JsonArgs args{kind.resolve_kind, *id, third, *zurar ? Json(**zurar) : Json()};
  auto reply = resolve(args, kind.limit);
  if (!reply || !reply->is_string()) return status_response(404);
  return serve_file_response(reply->get<std::string>(), range, head, stream_open_ranges);
}

}  // namespace

// The exchange is what empties the source: a moved-from optional stays engaged, and both
// destructors would then close the same descriptor.
SchemeResponse::SchemeResponse(SchemeResponse&& other) noexcept
    : status(other.status),
      headers(std::move(other.headers)),
      body(std::move(other.body)),
      stream(std::exchange(other.stream, std::nullopt)) {}

SchemeResponse& SchemeResponse::operator=(SchemeResponse&& other) noexcept {
  // Without this test a self-assignment would close the descriptor it is about to keep.
  if (this == &other) return *this;
  if (stream) ::close(stream->fd);
  status = other.status;
  headers = std::move(other.headers);
  body = std::move(other.body);
  stream = std::exchange(other.stream, std::nullopt);
  return *this;
}

SchemeResponse::~SchemeResponse() {
  if (stream) ::close(stream->fd);
}

// Afterwards the caller must close the descriptor, since the destructor no longer will. The reset
// drops the length too, so read stream->length first. Returns -1 when there is no stream.
int SchemeResponse::release_stream() {
  if (!stream) return -1;
  const int fd = stream->fd;
  stream.reset();
  return fd;
}

// An empty header is not an absent one: it comes back as an empty string, which parse_range then
// refuses.
std::optional<std::string> visible_range(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  for (unsigned char c : *header)
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  return std::string(*header);
}

SchemeResponse status_response(int status) {
  SchemeResponse response;
  response.status = status;
  return response;
}

SchemeResponse own_page_response(std::string page) {
  SchemeResponse response;
  response.headers = {{"Content-Type", "text/html; charset=utf-8"},
                      {"Content-Security-Policy",
                       "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; base-uri 'none'; "
                       "form-action 'none'"}};
  response.body = std::move(page);
  return response;
}

bool page_application_installed(const std::filesystem::path& resource_root) {
  // The error code overload keeps a missing or unreadable folder from throwing; it simply counts
  // as not installed.
  std::error_code ec;
  return std::filesystem::is_regular_file(resource_root / "ui" / "index.html", ec);
}

std::string page_application_missing_text(const std::filesystem::path& resource_root) {
  return "页面程序未安装：找不到 " + path_text(resource_root / "ui" / "index.html") +
         "。页面程序另行提供，不随本程序构建；请把它放在资源目录的 ui 文件夹中，然后重新启动 ToviDesign。";
}

std::string content_type_for(const std::filesystem::path& path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"jfif", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"mov", "video/quicktime"},
      {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"m4a", "audio/mp4"},
      {"ogg", "audio/ogg"},
      {"flac", "audio/flac"},
  };
  // Only the last extension counts, and a name such as ".html" has none by the library's rules, so
  // it gets the fallback type.
  std::string extension = path.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  if (!is_valid_utf8(extension)) extension.clear();
  extension = ascii_lower(extension);
  for (const auto& [ext, type] : kTypes)
    if (extension == ext) return type;
  return "application/octet-stream";
}

SchemeResponse serve_file_response(const std::filesystem::path& path, const std::optional<std::string>& range,
                                   bool head, bool stream_open_ranges) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return status_response(404);
  SchemeResponse response;
  response.stream = FileBody{fd, 0};  // owned by the response from here on
  struct stat st {};
  // Size and type are read from the open descriptor, not the path, so they describe the very file
  // that will be sent even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return status_response(500);
  // A folder opens on Linux but is no file to serve.
  if (!S_ISREG(st.st_mode)) return status_response(404);
  const uint64_t size = static_cast<uint64_t>(st.st_size);

  // "bytes=N-": from N to the end of the file.
  const bool open_range = range && !range->empty() && range->back() == '-' && range->find("=-") == std::string::npos;
  ByteSpan span{0, size};
  if (range) {
    auto parsed = parse_range(*range, size);
    if (!parsed) {
      SchemeResponse refused = status_response(416);
      refused.headers = {{"Content-Range", "bytes */" + std::to_string(size)}, {"Content-Length", "0"}};
      return refused;
    }
    span = *parsed;
    // Undoes the 4 MiB cap of parse_range. For "bytes=0-" on a 10 MiB file the answer is 4 MiB
    // without the flag and all 10 MiB with it.
    if (stream_open_ranges && open_range) span.end = size;
  }
  const uint64_t length = span.end - span.start;
  const bool streamed = !range || (stream_open_ranges && open_range);

  // Resetting the optional does not close anything, so the descriptor is closed by hand, once. The
  // headers below still give the length a GET would have.
  if (head) {
    response.stream.reset();
    ::close(fd);
  } else if (streamed) {
    // The file goes out as a stream read while it is sent: a multi-GiB
    // original never sits in memory.
    if (span.start > 0 && ::lseek(fd, static_cast<off_t>(span.start), SEEK_SET) < 0) return status_response(500);
    response.stream->length = length;
  } else {
    // Ownership passes from the response to the local guard, so the descriptor is closed on every
    // way out of this branch and the buffered answer carries no stream.
    response.stream.reset();
    struct CloseOnExit {
      int fd;
      ~CloseOnExit() { ::close(fd); }
    } closer{fd};
    try {
      response.body.resize(length);
    } catch (const std::bad_alloc&) {
      return status_response(413);
    } catch (const std::length_error&) {
      return status_response(413);
    }
    uint64_t done = 0;
    // A read may return less than asked, so the loop goes on from `done`. An interrupted call is
    // retried; zero means the file has shrunk since its size was taken, and the answer fails
    // because its promised length cannot be met.
    while (done < length) {
      const ssize_t n = ::pread(fd, response.body.data() + done, length - done, static_cast<off_t>(span.start + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return status_response(500);
      done += static_cast<uint64_t>(n);
    }
  }

  response.status = range ? 206 : 200;
  response.headers = {{"Content-Type", content_type_for(path)},
                      {"Accept-Ranges", "bytes"},
                      {"Cache-Control", "no-cache"},
                      {"Content-Length", std::to_string(length)}};
  // The header wants an inclusive last byte: the span 0 to 100 of 1000 bytes is written "bytes
  // 0-99/1000".
  if (range)
    response.headers.emplace_back("Content-Range", "bytes " + std::to_string(span.start) + "-" +
                                                       std::to_string(span.end - 1) + "/" + std::to_string(size));
  return response;
}

SchemeResponse serve_tovi_request(const SchemeRequest& request, const std::filesystem::path& resource_root,
                                  const MediaResolver& resolve, bool stream_open_ranges) {
  const bool head = request.method == "HEAD";
  if (!head && request.method != "GET") return status_response(405);
  const std::optional<std::string> range = visible_range(request.range);
  const Route route = route_of(request.uri);

  // Media comes before the application's files, so a "media" folder inside "ui" cannot be reached.
  if (route.host == "app" && !route.segments.empty() && route.segments.front() == "media") {
    if (route.segments.size() < 2) return status_response(404);
    const MediaKind* kind = media_kind(route.segments[1]);
    if (!kind) return status_response(404);
    // Drops "media" and the kind, so "app/media/thumb/7" reaches serve_media with the same
    // segments as "thumb/7".
    const std::vector<std::string> media(route.segments.begin() + 2, route.segments.end());
    return serve_media(*kind, media, request.uri, resolve, range, head, stream_open_ranges);
  }
  if (const MediaKind* kind = media_kind(route.host))
    return serve_media(*kind, route.segments, request.uri, resolve, range, head, stream_open_ranges);
  if (route.host == "app") return serve_app_file(route.segments, resource_root, range, head);
  return status_response(404);
}

bool is_media_address(std::string_view uri) {
  const Route route = route_of(uri);
  // Looks at the first segment only; an unknown kind after "media" still counts here, though the
  // router answers it with 404.
  if (route.host == "app") return !route.segments.empty() && route.segments.front() == "media";
  return media_kind(route.host) != nullptr;
}

bool is_app_origin(std::string_view address) {
  const size_t sep = address.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string_view scheme = address.substr(0, sep);
  std::string_view rest = address.substr(sep + 3);
  // The authority must be exactly "app", so a port or a user name before it fails the comparison
  // below. The address is parsed here and not by route_of, which also accepts the http forms.
  const size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // No http(s) host is ever the application: under this web view such a
  // name is a real network host that anyone may answer for.
  if (scheme != "tovi" || authority != "app") return false;
  std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  if (path.empty()) path = "/";
  return path == "/" || path == "/index.html";
}

}  // namespace tovi
