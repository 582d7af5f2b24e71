// The request line service of service mode: one JSON request per line on
// standard input, one JSON reply per line on standard output. One thread at
// a time reads lines and looks each name up once in the method table:
// read-only rows go to a read queue served by four read-only connections,
// everything else (unknown names too) to a write queue served by the
// start-up connection, one request at a time. The reading is the main
// thread's, lent to an idle read worker whenever no read request waits;
// that worker carries out itself a read-only request that comes alone. A
// method that needs no connection is answered by whichever thread read
// it, and the replies the reading thread makes are written together once
// it has sorted every whole line it read.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "core/runtime/method_table.h"

namespace tovi {

// A reply line: the whole reply, or for a method that answers text the
// request's id and the result's text, written as {"id":..,"result":..}.
struct Reply {
  Reply(Json whole) : line(std::move(whole)) {}  // NOLINT: a plain reply converts
  Reply(Json id, JsonText text) : line(std::move(id)), result(std::move(text)) {}
  Json line;  // the id when `result` is set
  std::optional<JsonText> result;
};

// Carries out one request with the row its name was looked up to (null for
// a name without a row) and builds its reply (never fails).
Reply handle_request(AppState& state, const Json& request, const MethodRow* row);

// Hands the allocator's free memory (of every thread's arena) and the
// connection's unused page cache back to the system, so that an idle
// service after a large answer, or after a pass of background work, holds
// about what it held before it.
void give_memory_back(AppState& state);

// What the requests the queues and handlers hold may cost together, their
// parsed values counted; a line that would pass it waits until queued work
// drains (a single larger line still goes through when nothing else is
// held).
inline constexpr size_t kMaxQueuedRequestBytes = size_t{256} << 20;

// What the requests held right now cost, queued or being handled.
size_t queued_request_bytes();

using RequestHandler = std::function<Reply(AppState& state, const Json& request, const MethodRow* row)>;

// Runs the whole service on the given descriptors until input ends, then
// drains the queues. Takes over the start-up state (its connection goes to
// the write worker). Tests may pass their own request handler.
Status serve_requests(AppState startup, int in_fd, int out_fd, const RequestHandler& handler = handle_request);

}  // namespace tovi
