// The desktop side of the core link: one tovi-core child spoken to with one
// JSON request per line on its standard input and one reply per line on its
// standard output, matched by id. Any thread may call the core; each caller
// waits only for its own reply, up to the method's time limit. A broken link
// (a failed write, the end of the child's output, one malformed line) is
// final for the run: the child is never restarted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "desktop/bounded_queue.h"
#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// At most this many requests wait for a reply, and at most this many
// request objects wait for the writer.
inline constexpr size_t kMaxPendingRequests = 64;

// One caller's answer: the reply's result, or an error text.
struct ReplySlot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<std::variant<Json, std::string>> answer;
};

// The requests sent or about to be sent whose reply is awaited.
struct PendingTable {
  std::mutex mutex;
  std::unordered_map<uint64_t, std::shared_ptr<ReplySlot>> slots;
};

// The link as its two threads and every caller share it.
struct CoreLink {
  BoundedQueue<Json> requests{kMaxPendingRequests};
  PendingTable pending;
  std::atomic<bool> closed{false};
  std::atomic<uint64_t> next_id{1};
};

// The callers' handle on the link. Letting go of the last one closes the
// request queue: the writer then stops and closes the child's input, which
// is how tovi-core learns to shut down.
struct CoreClient {
  std::shared_ptr<CoreLink> link;

  CoreClient() = default;
  explicit CoreClient(std::shared_ptr<CoreLink> l) : link(std::move(l)) {}
  CoreClient(CoreClient&&) = default;
  CoreClient& operator=(CoreClient&&) = default;
  CoreClient(const CoreClient&) = delete;
  CoreClient& operator=(const CoreClient&) = delete;
  ~CoreClient();
};

// Starts the writer and the reader on the child's input and output (both
// descriptors are taken over) and returns the client. Fails only when a
// thread cannot be started; the descriptors are closed then.
Result<CoreClient> connect_core(int child_stdin, int child_stdout);

// Sends one request and waits for its reply up to `limit`.
Result<Json> core_call(const CoreClient& client, std::string_view method, const JsonArgs& args,
                       std::chrono::nanoseconds limit);

// Marks the link closed, then fails every pending request with `message`.
void fail_pending_requests(CoreLink& link, const std::string& message);

// Hands one parsed reply line to its waiting caller; a reply without a
// usable id, or one nobody waits for any more, is dropped.
void complete_pending_request(CoreLink& link, const Json& reply);

// The two thread bodies; each owns its descriptor and closes it on stopping.
void core_writer_loop(std::shared_ptr<CoreLink> link, int child_stdin);
void core_reader_loop(std::shared_ptr<CoreLink> link, int child_stdout);

}  // namespace tovi
