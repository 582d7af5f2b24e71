#include "desktop/page_bridge.h"

#include "desktop/desktop_state.h"
#include "desktop/workspace_windows.h"

namespace tovi {

namespace {

struct PageRequest {
  int64_t id = 0;
  std::string method;
  JsonArgs args;
};

PageRequest page_request_of(const Json& message) {
  PageRequest request;
  if (!message.is_object()) return request;
  request.id = message_id(message).value_or(0);
  request.method = member_text(message, "method");
  if (const Json* args = find_member(message, "args"); args && args->is_array()) request.args = args_of(*args);
  return request;
}

std::string text_arg(const JsonArgs& args, size_t index, const std::string& fallback) {
  const Json& value = arg_at(args, index);
  return value.is_string() ? value.get<std::string>() : fallback;
}

bool bool_arg(const JsonArgs& args, size_t index) {
  const Json& value = arg_at(args, index);
  return value.is_boolean() && value.get<bool>();
}

// The window and tab methods: answered on the UI thread, or at once.
bool dispatch_window_method(const LoopProxy& proxy, TabId sender, const PageRequest& request) {
  const ReplyTarget target{sender, request.id};
  const std::string& m = request.method;
  if (m == "openAssetWindow") {
    (void)post_event(proxy, UserEvent(user_event::OpenWindow{text_arg(request.args, 0, ""),
                                                             text_arg(request.args, 1, "ToviDesign · 素材库"),
                                                             bool_arg(request.args, 2), target}));
  } else if (m == "openZurarWindow") {
    const std::string board = text_arg(request.args, 0, "");
    (void)post_event(proxy, UserEvent(user_event::OpenWindow{
                                board.empty() ? "winMode=board" : "winMode=board&zurarId=" + board,
                                text_arg(request.args, 1, "ToviDesign · 画板"), bool_arg(request.args, 2), target}));
  } else if (m == "mergeAllWindows" || m == "detachTab" || m == "toggleTabBar") {
    const TabCommandKind kind = m == "mergeAllWindows" ? TabCommandKind::MergeAll
                                : m == "detachTab"     ? TabCommandKind::Detach
                                                       : TabCommandKind::ToggleBar;
    (void)post_event(proxy, UserEvent(user_event::TabCommand{kind, target}));
  } else if (m == "closeWindow") {
    (void)post_event(proxy, UserEvent(user_event::CloseWindow{sender}));
    post_reply(proxy, target, true, std::nullopt);
  } else if (m == "closeWorkspaceWindow") {
    (void)post_event(proxy, UserEvent(user_event::CloseWorkspaceWindow{sender}));
    post_reply(proxy, target, true, std::nullopt);
  } else if (m == "quitApplication") {
    (void)post_event(proxy, UserEvent(user_event::QuitApplication{}));
    post_reply(proxy, target, true, std::nullopt);
  } else if (m == "appearance") {
    const Json& text = arg_at(request.args, 0);
    (void)post_event(proxy, UserEvent(user_event::SetAppearance{
                                text.is_string() ? std::optional<std::string>(text.get<std::string>()) : std::nullopt}));
    post_reply(proxy, target, true, std::nullopt);
  } else if (m == "winDrag") {
    (void)post_event(proxy, UserEvent(user_event::DragWindow{text_arg(request.args, 0, ""), sender}));
    post_reply(proxy, target, true, std::nullopt);
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string send_reply(int64_t id, const Json& result, const std::optional<std::string>& error) {
  return "window.toviReply(" + std::to_string(id) + "," + (error ? to_compact(Json(*error)) : "null") + "," +
         (error ? "null" : to_compact(result)) + ")";
}

void post_reply(const LoopProxy& proxy, const ReplyTarget& target, const Json& result,
                const std::optional<std::string>& error) {
  (void)post_event(proxy, UserEvent(user_event::EvalScript{send_reply(target.request_id, result, error), target.tab}));
}

void post_reply_result(const LoopProxy& proxy, const ReplyTarget& target, const Result<Json>& outcome) {
  if (outcome) {
    post_reply(proxy, target, *outcome, std::nullopt);
  } else {
    post_reply(proxy, target, Json(), outcome.error().joined());
  }
}

void dispatch_ipc(const std::shared_ptr<DesktopState>& state, const LoopProxy& proxy, TabId sender,
                  const std::string& text, bool /*from_main_page*/) {
  auto parsed = parse_json(text);
  if (!parsed) return;
  const PageRequest request = page_request_of(*parsed);
  if (dispatch_window_method(proxy, sender, request)) return;
  // Forwarded unchanged; the page's own id stays here. Passing the reply
  // back to the page is the bridge's next step.
  (void)core_call_default_timeout(state->core, request.method, request.args);
}

}  // namespace tovi
