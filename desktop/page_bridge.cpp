#include "desktop/page_bridge.h"

#include <cstdint>
#include <cstdio>
#include <system_error>
#include <thread>

#include "desktop/desktop_state.h"
#include "desktop/page_methods.h"
#include "desktop/page_reply.h"

namespace tovi {

namespace {

// Reads {id, method, args}: a missing or mistyped member takes its default
// (0, the empty name, no arguments).
PageCall page_call_of(const Json& message) {
  PageCall call;
  if (!message.is_object()) return call;
  call.id = message_id(message).value_or(0);
  call.method = member_text(message, "method");
  if (const Json* args = find_member(message, "args"); args && args->is_array()) call.args = args_of(*args);
  return call;
}

bool link_closed(const DesktopState& state) { return !state.core.link || state.core.link->closed.load(); }

// Forwards the call unchanged: the core gets a request id of its own, the
// page's stays here. A library edit that succeeded is announced to the other
// pages after its reply.
void forward(const PageCall& call, const DesktopMethodRow* row) {
  auto result = core_call_default_timeout(call.state->core, call.method, call.args);
  if (!result) return post_reply(call.proxy, call.target(), Json(), result.error().message);
  post_reply(call.proxy, call.target(), *result, std::nullopt);
  if (row && row->editing) (void)post_event(call.proxy, UserEvent(user_event::LibraryChanged{true, call.sender}));
}

// Once the link has closed, diagnostics and feedback still work through
// one-shot runs; a report consented to then leaves at once, since no core
// service runs its sender.
void run_one_shot(const PageCall& call) {
  auto result = run_core_diagnostics(call.state->diagnostics_paths, call.method, Json(call.args));
  post_reply_result(call.proxy, call.target(), result);
  if (!result || call.method != "feedbackSend") return;
  try {
    std::thread(request_feedback_flush, call.state->diagnostics_paths).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "无法发送反馈报告：%s\n", e.what());
  }
}

void take_diagnostics_road(const PageCall& call, const DesktopMethodRow& row) {
  // Crash prompts belong to the main page: others are told there is none.
  if (row.main_page_only && !call.from_main_page)
    return post_reply(call.proxy, call.target(), Json::parse(row.page_answer), std::nullopt);
  if (link_closed(*call.state)) return run_one_shot(call);
  forward(call, &row);
}

}  // namespace

std::optional<int64_t> message_id(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  const Json* id = find_member(message, "id");
  if (!id || !id->is_number_integer()) return std::nullopt;
  if (id->is_number_unsigned() && id->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return id->get<int64_t>();
}

void dispatch_ipc(const std::shared_ptr<DesktopState>& state, const LoopProxy& proxy, TabId sender,
                  const std::string& text, bool from_main_page) {
  auto parsed = parse_json(text);
  if (!parsed) return;  // not JSON: dropped without an answer
  PageCall call = page_call_of(*parsed);
  call.state = state;
  call.proxy = proxy;
  call.sender = sender;
  call.from_main_page = from_main_page;
  const DesktopMethodRow* row = find_desktop_method(call.method);
  if (row && row->diagnostics_road) return take_diagnostics_road(call, *row);
  if (row && row->run) return row->run(call, *row);
  forward(call, row);
}

}  // namespace tovi
