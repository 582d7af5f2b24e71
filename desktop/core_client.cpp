#include "desktop/core_client.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "shared/files.h"

namespace tovi {

namespace {

// A reply line longer than this is treated as a broken link: the core
// bounds its own lines far below it, so such a line is garbage.
constexpr size_t kMaxReplyLine = size_t{256} << 20;

// The core's replies are read against a floor of their own, as large as
// the core's own for boards: a board of the most nodes costs more than
// the shared floor once read, and refusing it would break the link.
Result<Json> read_reply(std::string_view line) {
  static JsonFloor floor(kBoardJsonMemoryFloor);
  return parse_json(line, floor);
}

void send_answer(ReplySlot& slot, std::variant<Json, std::string> answer) {
  {
    std::lock_guard lock(slot.mutex);
    if (slot.answer) return;  // one answer per slot
    slot.answer = std::move(answer);
  }
  slot.ready.notify_all();
}

void remove_pending(CoreLink& link, uint64_t id) {
  std::lock_guard lock(link.pending.mutex);
  link.pending.slots.erase(id);
}

// The request's id when it is one of ours (an unsigned integer).
std::optional<uint64_t> request_id(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("id");
  if (it == value.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

// A reply's id: a JSON number that is a non-negative integer. Strings,
// negative numbers and fractions name no request of ours.
std::optional<uint64_t> reply_id(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("id");
  if (it == value.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

}  // namespace

CoreClient::~CoreClient() {
  if (link) link->requests.close();
}

Result<Json> core_call(const CoreClient& client, std::string_view method, const JsonArgs& args,
                       std::chrono::nanoseconds limit) {
  if (!client.link) return UserError("后端连接已关闭");
  CoreLink& link = *client.link;
  const uint64_t id = link.next_id.fetch_add(1);
  auto slot = std::make_shared<ReplySlot>();
  {
    // `closed` is read under the lock: fail_pending_requests sets it before
    // draining, so no entry can be added after the table was emptied.
    std::lock_guard lock(link.pending.mutex);
    if (link.closed.load()) return UserError("后端连接已关闭");
    if (link.pending.slots.size() >= kMaxPendingRequests) return UserError("后台请求繁忙，请稍后重试");
    link.pending.slots.emplace(id, slot);
  }
  Json request = {{"id", id}, {"method", std::string(method)}, {"args", Json(args)}};
  if (link.requests.try_push(std::move(request)) != Offer::kQueued) {
    remove_pending(link, id);
    return UserError("后台请求队列已满或连接已关闭");
  }
  std::optional<std::variant<Json, std::string>> answer;
  {
    std::unique_lock lock(slot->mutex);
    // A limit of a century is "no limit"; beyond it the clock sum overflows.
    const auto wait = std::min<std::chrono::nanoseconds>(limit, std::chrono::hours(24 * 365 * 100));
    slot->ready.wait_for(lock, wait, [&] { return slot->answer.has_value(); });
    answer = std::move(slot->answer);
  }
  // Removing the id is what makes a time-out final: the writer will not
  // send a request it no longer finds, and a late reply finds no entry.
  remove_pending(link, id);
  if (!answer)
    return UserError("请求 " + std::string(method) + " 等待超时；已提交的操作可能仍在后台执行，请刷新确认后再重试");
  if (auto* text = std::get_if<std::string>(&*answer)) return UserError(std::move(*text));
  return std::get<Json>(std::move(*answer));
}

void fail_pending_requests(CoreLink& link, const std::string& message) {
  link.closed.store(true);
  std::unordered_map<uint64_t, std::shared_ptr<ReplySlot>> drained;
  {
    std::lock_guard lock(link.pending.mutex);
    drained.swap(link.pending.slots);
  }
  for (auto& [id, slot] : drained) send_answer(*slot, message);
}

void complete_pending_request(CoreLink& link, const Json& reply) {
  const auto id = reply_id(reply);
  if (!id) return;
  std::shared_ptr<ReplySlot> slot;
  {
    std::lock_guard lock(link.pending.mutex);
    auto it = link.pending.slots.find(*id);
    if (it == link.pending.slots.end()) return;
    slot = std::move(it->second);
    link.pending.slots.erase(it);
  }
  // Any error that is there and not null fails the call: a core that
  // answers an error object must never read as success with null.
  auto error = reply.find("error");
  if (error != reply.end() && !error->is_null()) {
    send_answer(*slot, error->is_string() ? error->get<std::string>() : to_compact(*error));
    return;
  }
  auto result = reply.find("result");
  send_answer(*slot, result == reply.end() ? Json() : *result);
}

void core_writer_loop(std::shared_ptr<CoreLink> link, int child_stdin) {
  while (auto request = link->requests.pop()) {
    const auto id = request_id(*request);
    bool held = false;
    if (id) {
      std::lock_guard lock(link->pending.mutex);
      held = link->pending.slots.count(*id) > 0;
    }
    if (!held) continue;  // its caller has timed out or given up
    std::string line = to_compact(*request);
    line.push_back('\n');
    if (write_all(child_stdin, line) != 0) {
      fail_pending_requests(*link, "后端连接已关闭");
      break;
    }
  }
  link->requests.close();
  ::close(child_stdin);
}

void core_reader_loop(std::shared_ptr<CoreLink> link, int child_stdout) {
  char buf[8192];
  std::string line;
  for (;;) {
    const ssize_t n = ::read(child_stdout, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fail_pending_requests(*link, "后端响应格式错误或连接中断");
      break;
    }
    if (n == 0) {
      fail_pending_requests(*link, "后端进程已退出");
      break;
    }
    bool broken = false;
    for (ssize_t i = 0; i < n && !broken; ++i) {
      if (buf[i] != '\n') {
        line.push_back(buf[i]);
        broken = line.size() > kMaxReplyLine;
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // An empty line is no JSON value either: the link is broken.
      auto value = read_reply(line);
      line.clear();
      broken = !value;
      if (!broken) complete_pending_request(*link, *value);
    }
    if (broken) {
      fail_pending_requests(*link, "后端响应格式错误或连接中断");
      break;
    }
  }
  ::close(child_stdout);
}

Result<CoreClient> connect_core(int child_stdin, int child_stdout) {
  auto link = std::make_shared<CoreLink>();
  try {
    std::thread(core_writer_loop, link, child_stdin).detach();
  } catch (const std::system_error& e) {
    ::close(child_stdin);
    ::close(child_stdout);
    return UserError("无法启动后端连接线程", {e.what()});
  }
  try {
    std::thread(core_reader_loop, link, child_stdout).detach();
  } catch (const std::system_error& e) {
    // The writer stops once the client below is gone and closes the input.
    CoreClient dropped(link);
    ::close(child_stdout);
    return UserError("无法启动后端连接线程", {e.what()});
  }
  return CoreClient(std::move(link));
}

}  // namespace tovi
