// The request line service of service mode: one JSON request per line on
// standard input, one JSON reply per line on standard output. The main
// thread only reads and sorts lines; 33 read-only methods go to a read
// queue served by four read-only connections, everything else to a write
// queue served by the start-up connection, one request at a time.
#pragma once

#include <functional>
#include <string_view>

#include "core/runtime/app_state.h"

namespace tovi {

// True for the names served by the read workers.
bool is_read_only_method(std::string_view method);

// Carries out one request and builds its reply (never fails).
Json handle_request(AppState& state, const Json& request);

using RequestHandler = std::function<Json(AppState& state, const Json& request)>;

// Runs the whole service on the given descriptors until input ends, then
// drains the queues. Takes over the start-up state (its connection goes to
// the write worker). Tests may pass their own request handler.
Status serve_requests(AppState startup, int in_fd, int out_fd,
                      const RequestHandler& handler = handle_request);

}  // namespace tovi
