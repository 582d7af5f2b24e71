#include "core/agent/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/agent/agent_config.h"
#include "core/agent/mcp_server.h"
#include "core/runtime/version.h"
#include "shared/http_wire.h"
#include "shared/text.h"

namespace tovi {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWriteTimeoutSeconds = 10;
// A client that trickles its request head a byte at a time must not hold a
// connection for long, however short each pause is: the whole head has this
// long from the accept.
constexpr auto kHeadDeadline = std::chrono::seconds(5);
// The body gets a fixed allowance plus the time its declared length takes at
// the pace of a very slow client, so a large upload is not cut off while a
// trickle still is.
constexpr auto kBodyDeadlineBase = std::chrono::seconds(5);
constexpr size_t kSlowestBodyBytesPerSecond = 64 * 1024;
constexpr int kAcceptPollMs = 120;

// Connections answered on their head alone, and those reading a body or
// running a route. Each connection thread holds one place in one of them.
std::atomic<int> g_head_answers{0};
std::atomic<int> g_live_connections{0};

constexpr const char* kBusyMessage = "本机 API 连接数已达上限，请稍后重试";

bool take_place(std::atomic<int>& counter, int limit) {
  if (counter.fetch_add(1) < limit) return true;
  counter.fetch_sub(1);
  return false;
}

// ---------------------------------------------------------------------------
// Text helpers

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct LocalApiRequest {
  std::string method;
  std::string target;
  std::string path;
  std::string query;
  HeaderList headers;
  size_t content_length = 0;
  std::string body;
};

// ---------------------------------------------------------------------------
// Writing a response

// `allow_origin` is the loopback Origin of the request, echoed so that a
// local page may read the answer; other pages get no grant at all.
std::string http_head(int status, const char* reason, const char* content_type, size_t body_bytes,
                      const std::string& allow_origin) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  head += std::string("Content-Type: ") + content_type + "\r\n";
  head += "Content-Length: " + std::to_string(body_bytes) + "\r\n";
  if (!allow_origin.empty()) head += "Access-Control-Allow-Origin: " + allow_origin + "\r\nVary: Origin\r\n";
  head += "Access-Control-Allow-Headers: Content-Type, Authorization, X-Tovi-Token, Mcp-Session-Id\r\n";
  head += "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n";
  head += "Connection: close\r\n\r\n";
  return head;
}

bool write_http_head(int fd, int status, const char* reason, const char* content_type, std::string_view body,
                     const std::string& allow_origin) {
  if (!http_send_all(fd, http_head(status, reason, content_type, body.size(), allow_origin))) return false;
  return body.empty() || http_send_all(fd, body);
}

// A body written as text is sent piece by piece, never joined.
bool write_text_response(int fd, int status, JsonText& body, const std::string& allow_origin) {
  if (!http_send_all(fd, http_head(status, http_reason_phrase(status), "application/json; charset=utf-8", body.bytes(),
                                   allow_origin)))
    return false;
  return take_pieces(body, [&](std::string_view piece) { return http_send_all(fd, piece); });
}

bool write_json_response(int fd, int status, const Json& body, const std::string& allow_origin) {
  return write_http_head(fd, status, http_reason_phrase(status), "application/json; charset=utf-8", to_compact(body),
                         allow_origin);
}

bool write_error(int fd, int status, const std::string& message, const std::string& allow_origin = {}) {
  return write_json_response(fd, status, Json{{"error", message}}, allow_origin);
}

// A whole error answer as one text, for the accept thread to send without
// waiting on a client that does not read.
std::string error_answer_text(int status, const std::string& message) {
  const std::string body = to_compact(Json{{"error", message}});
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + http_reason_phrase(status) + "\r\n";
  answer += "Content-Type: application/json; charset=utf-8\r\n";
  answer += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return answer;
}

// ---------------------------------------------------------------------------
// Routes

struct Reply {
  int status = 200;
  Json body;
  bool empty = false;                           // 202 and 204 carry no body
  std::optional<JsonText> text = std::nullopt;  // the body as text, when it was written so
};

Reply error_reply(int status, const std::string& message) { return Reply{status, Json{{"error", message}}, false}; }

Reply router_reply(Result<Json> result) {
  if (!result) return error_reply(500, result.error().message);
  return Reply{200, std::move(result).value(), false};
}

Reply router_text_reply(Result<JsonText> result) {
  if (!result) return error_reply(500, result.error().message);
  return Reply{.status = 200, .body = nullptr, .empty = false, .text = std::move(result).value()};
}

// The bodies of this door's requests that cost more than the ratio allows
// share one floor; a body waits a while for those before it.
JsonFloor g_body_floor;
constexpr std::chrono::milliseconds kBodyFloorPatience{30000};

// A body as JSON: none when it is not, or when reading it would cost more
// than this door allows (`refused_id` then holds the id the counting pass
// read, else null).
std::optional<JsonReading> read_body_json(const std::string& body, Json* refused_id = nullptr) {
  auto reading = read_json_at(body, JsonDoor{g_body_floor, kBodyFloorPatience}, refused_id);
  if (!reading) return std::nullopt;
  return std::move(reading).value();
}

Reply mcp_over_http(AppState& state, const std::string& body) {
  Json refused_id;
  auto reading = read_body_json(body, &refused_id);
  if (!reading) {
    return Reply{
        400, Json{{"error", {{"code", -32700}, {"message", "Parse error"}}}, {"id", refused_id}, {"jsonrpc", "2.0"}},
        false};
  }
  // Declared after the reading, so that it is freed before the reading
  // gives its share of the floor back.
  const Json document = std::move(reading->value);
  const Json* parsed = &document;
  if (parsed->is_array()) {
    Json replies = Json::array();
    for (const Json& message : *parsed) {
      if (auto reply = handle_mcp_message(state, message, "http")) replies.push_back(std::move(*reply));
    }
    if (replies.empty()) return Reply{202, nullptr, true};
    return Reply{200, std::move(replies), false};
  }
  auto reply = handle_mcp_message_text(state, *parsed, "http");
  if (!reply) return Reply{202, nullptr, true};
  return Reply{.status = 200, .body = nullptr, .empty = false, .text = std::move(*reply)};
}

Reply import_paths(AppState& state, const LocalAgentConfig& config, const std::string& body) {
  // Adding files changes the library: the same permission as the MCP tool.
  if (!config.allowModify) return error_reply(403, "当前未授权 Agent 修改素材库（请在设置 → Agent 中开启）");
  auto reading = read_body_json(body);
  Json request;  // freed before the reading gives its share back
  if (reading) request = std::move(reading->value);
  const Json paths = request.is_object() && request.contains("paths") ? request["paths"] : Json();
  if (!paths.is_array()) return error_reply(400, "需要 paths 数组");
  Json options = {{"mode", "none"}};
  if (request.contains("projectId")) {
    if (auto project = json_int(request["projectId"])) options = Json{{"projectId", *project}};
  }
  return router_reply(call_router(state, "addPaths", {paths, options}));
}

Reply rest_route(AppState& state, const LocalAgentConfig& config, const LocalApiRequest& request) {
  const std::string& path = request.path;
  const std::string& method = request.method;
  if (method == "GET" && path == "/v1/assets") {
    return router_text_reply(call_router_text(state, "list", {asset_list_args(parse_query(request.query))}));
  }
  if (method == "GET" && path.rfind("/v1/assets/", 0) == 0) {
    auto id = parse_decimal_i64(std::string_view(path).substr(std::strlen("/v1/assets/")));
    if (!id) return error_reply(400, "素材编号无效");
    auto asset = call_router(state, "get", {*id});
    if (asset && asset->is_null()) return error_reply(404, "未找到素材");
    return router_reply(std::move(asset));
  }
  if (method == "GET" && path == "/v1/tags") return router_reply(call_router(state, "allTags", {}));
  if (method == "GET" && (path == "/v1/stats" || path == "/v1/projects"))
    return router_reply(call_router(state, "stats", {}));
  if (method == "POST" && path == "/v1/collect") return import_paths(state, config, request.body);
  return error_reply(404, "Not Found");
}

Reply health_reply(const LocalAgentConfig& config) {
  return Reply{200,
               Json{{"api", config.apiEnabled},
                    {"app", "ToviDesign"},
                    {"mcp", config.mcpEnabled},
                    {"ok", true},
                    {"port", config.port},
                    {"version", kAppVersion}},
               false};
}

// Everything the head alone decides for a request other than the health
// probe: a door switched off, a missing or wrong token, a path that no
// route serves. Decided before a live place is taken or a byte of body is
// read, so that a client without the token holds nothing.
std::optional<Reply> refusal_on_head(const LocalAgentConfig& config, const LocalApiRequest& request) {
  const std::string& path = request.path;
  if (path == "/mcp") {
    if (!config.mcpEnabled) return error_reply(403, "MCP 服务已在设置中关闭");
    // The MCP door runs the same library calls as the REST routes, so it
    // asks for the same token.
    if (!token_matches(config.token, request_token(request.headers))) return error_reply(401, "无效的本机 API 令牌");
    if (request.method != "POST") return error_reply(405, "MCP endpoint expects POST");
    return std::nullopt;
  }
  if (path.rfind("/v1/", 0) == 0) {
    if (!config.apiEnabled) return error_reply(403, "本机 API 已在设置中关闭");
    if (!token_matches(config.token, request_token(request.headers))) return error_reply(401, "无效的本机 API 令牌");
    return std::nullopt;
  }
  return error_reply(404, "Not Found");
}

// A request that passed `refusal_on_head`, with its body.
Reply route(AppState& state, const LocalAgentConfig& config, const LocalApiRequest& request) {
  if (request.path == "/mcp") return mcp_over_http(state, request.body);
  return rest_route(state, config, request);
}

// ---------------------------------------------------------------------------
// One connection

bool write_reply(int fd, Reply reply, const std::string& allow_origin) {
  if (reply.empty)
    return write_http_head(fd, reply.status, http_reason_phrase(reply.status), "application/json", {}, allow_origin);
  if (reply.text) return write_text_response(fd, reply.status, *reply.text, allow_origin);
  return write_json_response(fd, reply.status, reply.body, allow_origin);
}

// A line of a head without its line end.
std::string_view without_cr(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// What is wrong with a head, or none: a request line or a header line
// longer than a line may be, or more header lines than a head may carry.
// `text` may end inside a line (a head cut off at the size of a pending
// head), which then counts as far as it came.
std::optional<std::pair<int, const char*>> head_limit_fault(std::string_view text) {
  const size_t first_end = text.find('\n');
  if (without_cr(text.substr(0, first_end)).size() >= kMaxRequestLineBytes) return std::pair{414, "请求行过长"};
  if (first_end == std::string_view::npos) return std::nullopt;
  text.remove_prefix(first_end + 1);
  size_t headers = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = without_cr(text.substr(0, end));
    if (line.size() >= kMaxRequestLineBytes) return std::pair{431, "请求头过长"};
    if (line.find(':') != std::string_view::npos && ++headers > kMaxHeaderLines) return std::pair{431, "请求头过多"};
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// The answer to a head that grew past what a pending head may hold.
std::string oversize_answer(std::string_view head_so_far) {
  if (auto fault = head_limit_fault(head_so_far)) return error_answer_text(fault->first, fault->second);
  return error_answer_text(431, "请求头过长");
}

// Reads the head the accept thread took in; false when the connection is
// to close, answered or not.
bool read_request_head(int fd, std::string_view text, LocalApiRequest& request) {
  if (!is_valid_utf8(text)) return false;
  if (auto fault = head_limit_fault(text)) {
    write_error(fd, fault->first, fault->second);
    return false;
  }
  std::optional<HttpRequestHead> head = parse_http_head(text);
  if (!head) {
    write_error(fd, 400, "Bad Request");
    return false;
  }
  request.method = std::move(head->method);
  request.target = std::move(head->target);
  request.headers = std::move(head->headers);
  return true;
}

struct Refusal {
  int status;
  const char* message;
};

std::optional<Refusal> framing_refusal(HttpFramingFault fault) {
  switch (fault) {
    case HttpFramingFault::kNone:
      return std::nullopt;
    case HttpFramingFault::kChunked:
      return Refusal{411, "请求体需要 Content-Length，不支持分块传输"};
    case HttpFramingFault::kBadLength:
      return Refusal{400, "Content-Length 无效"};
    case HttpFramingFault::kConflictingLengths:
      return Refusal{400, "Content-Length 请求头冲突"};
    case HttpFramingFault::kDuplicateHost:
      return Refusal{400, "Host 请求头重复"};
    case HttpFramingFault::kTooLarge:
      return Refusal{413, "请求体过大"};
  }
  return std::nullopt;
}

Clock::duration body_allowance(size_t length) {
  return kBodyDeadlineBase + std::chrono::seconds(length / kSlowestBodyBytesPerSecond);
}

// `place` is the counter this connection holds a place in: the head answers
// until the request has passed every check the head allows, then the live
// requests for anything but the health probe. The probe reads no body and
// answers at once, so it keeps the place its head had and is answered even
// when every live place is taken.
void handle_local_api_connection(const HttpArrival& arrival, uint16_t port, std::atomic<int>*& place) {
  const int fd = arrival.fd;
  // Blocking writes with a bound; reads are bounded by the reader's polls.
  timeval send_limit{kWriteTimeoutSeconds, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit) != 0) return;

  auto reader = std::make_unique<HttpConnectionReader>();
  reader->fd = fd;
  // Bytes that came with the head are the start of the body.
  reader->put_back(arrival.rest);
  LocalApiRequest request;
  if (!read_request_head(fd, arrival.head, request)) return;
  const HttpFraming framing = http_body_framing(request.headers, kMaxBodyBytes);
  if (auto refusal = framing_refusal(framing.fault)) {
    write_error(fd, refusal->status, refusal->message);
    return;
  }
  request.content_length = framing.content_length;

  // Only this machine's own pages and programs may talk to the library: a
  // web page elsewhere (or a name rebound to 127.0.0.1) is refused before
  // anything runs.
  const std::string* origin = find_header(request.headers, "origin");
  if (origin && !is_loopback_origin(*origin)) {
    write_error(fd, 403, "拒绝来自其他网页的请求");
    return;
  }
  const std::string allow_origin = origin ? *origin : std::string();
  const std::string* host = find_header(request.headers, "host");
  if (!host || !is_local_host_header(*host, port)) {
    write_error(fd, 403, "请求的 Host 不是本机 API 地址", allow_origin);
    return;
  }
  if (request.method == "OPTIONS") {
    write_http_head(fd, 204, http_reason_phrase(204), "text/plain", {}, allow_origin);
    return;
  }
  auto [path, query] = split_request_target(request.target);
  request.path = std::move(path);
  request.query = std::move(query);

  auto opened = open_state_rw();
  if (!opened) {
    write_error(fd, 500, opened.error().message, allow_origin);
    return;
  }
  AppState& state = *opened;
  const LocalAgentConfig config = load_local_agent_config(state);
  if (request.method == "GET" && request.path == "/v1/health") {
    write_reply(fd, health_reply(config), allow_origin);
    return;
  }
  if (auto refusal = refusal_on_head(config, request)) {
    write_reply(fd, *refusal, allow_origin);
    return;
  }
  if (!take_place(g_live_connections, kMaxLiveConnections)) {
    write_error(fd, 503, kBusyMessage, allow_origin);
    return;
  }
  place->fetch_sub(1);
  place = &g_live_connections;
  reader->deadline = Clock::now() + body_allowance(request.content_length);
  if (!reader->read_exact(request.body, request.content_length)) return;
  write_reply(fd, route(state, config, request), allow_origin);
}

void local_api_connection_thread(HttpArrival arrival, uint16_t port) {
  std::atomic<int>* place = &g_head_answers;
  handle_local_api_connection(arrival, port, place);
  http_finish_connection(arrival.fd, 8 * kMaxBodyBytes);
  place->fetch_sub(1);
}

// Told at once and let go, without a thread: a flood of requests cannot
// exhaust the process, nor hold up the heads of others.
void refuse_connection(int fd) {
  const std::string answer = error_answer_text(503, kBusyMessage);
  (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

void start_connection(HttpArrival arrival, uint16_t port) {
  const int fd = arrival.fd;
  if (!take_place(g_head_answers, kMaxHeadAnswers)) {
    refuse_connection(fd);
    return;
  }
  try {
    std::thread(local_api_connection_thread, std::move(arrival), port).detach();
  } catch (const std::system_error&) {
    // No thread to be had: drop this client and keep serving the others.
    g_head_answers.fetch_sub(1);
    ::close(fd);
  }
}

// ---------------------------------------------------------------------------
// The listener

// The running accept thread and the pipe that wakes it for a stop. Kept on
// the heap and never destroyed: the process may end while it runs.
struct AcceptRunner {
  std::thread thread;
  int wake_read = -1;
  int wake_write = -1;
};
AcceptRunner* g_runner = nullptr;
std::mutex g_serve_mutex;  // one start, restart or stop at a time

bool still_current(uint64_t generation) {
  LocalApiState& api = local_api_state();
  std::lock_guard<std::mutex> guard(api.lock);
  return api.generation == generation && api.running;
}

bool woken(int wake) {
  pollfd p{wake, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Reads every head itself, many at once, and gives each connection whose
// head is in a thread of its own; accept errors pause it, never end it.
void local_api_accept_loop(int listener, int wake, uint64_t generation, uint16_t port) {
  {
    HttpHeadDoor door;
    door.listener = listener;
    door.wake = wake;
    door.head_deadline = std::chrono::duration_cast<std::chrono::milliseconds>(kHeadDeadline);
    door.capacity = kMaxPendingHeads;
    door.max_head_bytes = kMaxHeadBytes;
    door.whole_head = true;
    door.input_end_ends_head = true;
    door.crowded_out = error_answer_text(503, kBusyMessage);
    door.oversize = oversize_answer;
    while (still_current(generation)) {
      auto arrival = next_http_arrival(door, std::chrono::milliseconds(kAcceptPollMs));
      if (woken(wake)) break;
      if (arrival) start_connection(std::move(*arrival), port);
    }
  }
  ::close(listener);
}

void stop_accept_thread() {
  if (!g_runner) return;
  const char byte = 1;
  (void)!::write(g_runner->wake_write, &byte, 1);
  if (g_runner->thread.joinable()) g_runner->thread.join();
  ::close(g_runner->wake_read);
  ::close(g_runner->wake_write);
  delete g_runner;
  g_runner = nullptr;
}

// A listening socket on 127.0.0.1:port, or the system's error text.
Result<int> bind_listener(uint16_t port) {
  const int fd = bind_loopback_listener(port, 128);
  if (fd < 0) return UserError(std::strerror(errno));
  return fd;
}

void set_start_error(uint64_t generation, const std::string& message) {
  LocalApiState& api = local_api_state();
  std::lock_guard<std::mutex> guard(api.lock);
  if (api.generation != generation) return;
  api.running = false;
  api.error = message;
}

}  // namespace

int live_local_api_connections() { return g_live_connections.load(); }

void serve_local_api(AppState& state) {
  const LocalAgentConfig config = load_local_agent_switches(state);
  std::lock_guard<std::mutex> serving(g_serve_mutex);
  LocalApiState& api = local_api_state();
  uint64_t generation = 0;
  bool stop_only = false;
  {
    std::lock_guard<std::mutex> guard(api.lock);
    if (!config.mcpEnabled && !config.apiEnabled) {
      ++api.generation;
      api.running = false;
      api.error.clear();
      stop_only = true;
    } else if (api.running && api.port == config.port) {
      return;
    } else {
      generation = ++api.generation;
      api.running = false;
      api.port = config.port;
      api.error.clear();
    }
  }
  stop_accept_thread();
  if (stop_only) return;

  const uint16_t port = config.port;
  auto listener = bind_listener(port);
  if (!listener) {
    set_start_error(generation, "端口 " + std::to_string(port) + " 监听失败：" + listener.error().message);
    return;
  }
  const int fd = *listener;
  int wake[2];
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    ::close(fd);
    return;
  }
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    ::close(fd);
    set_start_error(generation, "端口 " + std::to_string(port) + " 监听失败：" + std::strerror(errno));
    return;
  }
  {
    std::lock_guard<std::mutex> guard(api.lock);
    if (api.generation == generation) {
      api.running = true;
      api.port = port;
      api.error.clear();
    }
  }
  auto* runner = new AcceptRunner{{}, wake[0], wake[1]};
  try {
    runner->thread = std::thread(local_api_accept_loop, fd, wake[0], generation, port);
  } catch (const std::system_error& e) {
    ::close(fd);
    ::close(wake[0]);
    ::close(wake[1]);
    delete runner;
    set_start_error(generation, "端口 " + std::to_string(port) + " 监听失败：" + e.what());
    return;
  }
  g_runner = runner;
}

std::pair<std::string, std::string> split_request_target(const std::string& target) {
  const size_t mark = target.find('?');
  if (mark == std::string::npos) return {target, std::string()};
  return {target.substr(0, mark), target.substr(mark + 1)};
}

std::optional<std::string> strip_bearer(const std::string& value) {
  // Authentication schemes are case-insensitive: "bearer" is the same scheme.
  if (value.size() < 7 || ascii_lower(std::string_view(value).substr(0, 7)) != "bearer ") return std::nullopt;
  return std::string(trim_ascii_space(std::string_view(value).substr(7)));
}

std::string decode_query_component(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return to_valid_utf8(bytes);
}

std::optional<std::pair<std::string, std::string>> split_query_pair(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  const size_t eq = piece.find('=');
  const std::string_view key = eq == std::string_view::npos ? piece : piece.substr(0, eq);
  const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
  if (key.empty()) return std::nullopt;
  return std::pair{decode_query_component(key), decode_query_component(value)};
}

QueryPairs parse_query(std::string_view query) {
  QueryPairs pairs;
  for (;;) {
    const size_t amp = query.find('&');
    if (auto pair = split_query_pair(query.substr(0, amp))) pairs.push_back(std::move(*pair));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

const std::pair<std::string, std::string>* find_query_pair(const QueryPairs& pairs, std::string_view key) {
  for (const auto& pair : pairs) {
    if (pair.first == key) return &pair;
  }
  return nullptr;
}

std::string query_value(const QueryPairs& pairs, std::string_view key) {
  const auto* pair = find_query_pair(pairs, key);
  return pair ? pair->second : std::string();
}

std::string request_token(const HeaderList& headers) {
  if (const std::string* authorization = find_header(headers, "authorization")) {
    if (auto token = strip_bearer(*authorization)) return *token;
  }
  if (const std::string* header = find_header(headers, "x-tovi-token")) return *header;
  return {};
}

bool token_matches(const std::string& configured, const std::string& offered) {
  if (configured.empty() || configured.size() != offered.size()) return false;
  // Compares every byte so the time taken tells nothing about the token.
  unsigned char difference = 0;
  for (size_t i = 0; i < configured.size(); ++i) difference |= static_cast<unsigned char>(configured[i] ^ offered[i]);
  return difference == 0;
}

std::optional<int64_t> parse_decimal_i64(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Json asset_list_args(const QueryPairs& pairs) {
  Json view = {{"type", "all"}};
  if (const auto* project = find_query_pair(pairs, "project")) {
    if (auto id = parse_decimal_i64(project->second)) view = Json{{"id", *id}, {"type", "project"}};
  }
  const auto number = [&](const char* key) { return parse_decimal_i64(query_value(pairs, key)); };
  const int64_t limit = std::clamp<int64_t>(number("limit").value_or(60), 1, 500);
  const int64_t offset = std::max<int64_t>(number("offset").value_or(0), 0);
  return Json{{"hue", query_value(pairs, "hue")},
              {"kind", query_value(pairs, "kind")},
              {"limit", limit},
              {"offset", offset},
              {"orient", query_value(pairs, "orient")},
              {"q", query_value(pairs, "q")},
              {"rating", number("rating").value_or(0)},
              {"tag", query_value(pairs, "tag")},
              {"view", view}};
}

bool is_loopback_origin(std::string_view origin) {
  const std::string text = ascii_lower(origin);
  std::string_view rest = text;
  if (rest.rfind("http://", 0) == 0)
    rest.remove_prefix(7);
  else if (rest.rfind("https://", 0) == 0)
    rest.remove_prefix(8);
  else
    return false;
  std::string_view host = rest;
  if (rest.rfind("[::1]", 0) == 0) {
    host = rest.substr(0, 5);
    rest.remove_prefix(5);
  } else {
    const size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
  }
  if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") return false;
  if (rest.empty()) return true;
  if (rest.front() != ':' || rest.size() == 1 || rest.size() > 6) return false;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_local_host_header(std::string_view host, uint16_t port) {
  const std::string text = ascii_lower(host);
  const std::string suffix = ":" + std::to_string(port);
  return text == "127.0.0.1" + suffix || text == "localhost" + suffix;
}

}  // namespace tovi
