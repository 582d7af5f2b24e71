#include "core/accounts/auth_methods.h"

#include <map>
#include <system_error>
#include <thread>

#include "core/accounts/auth_requests.h"
#include "core/accounts/auth_state_store.h"

namespace tovi {
namespace {

constexpr uint64_t kReverifyMarginSecs = 60;

// Starts a worker thread while the caller holds the task's mutex; when no
// thread can be had, the task's state goes back to `before`.
template <class Body>
Status start_worker(AccountTask& task, const AccountState& before, Body body) {
  try {
    std::thread(std::move(body)).detach();
    return {};
  } catch (const std::system_error& e) {
    task.state = before;
    return UserError(std::string("无法启动后台线程：") + e.what());
  }
}

Json status_of(AccountTask& task) {
  std::lock_guard lock(task.mutex);
  return account_status_json(task.state);
}

// The automatic restore (once per task, for a library with a session to
// resume) and the re-verification shortly before the last one lapses. A
// start that is refused leaves the status as it is.
void refresh_if_due(const std::shared_ptr<AccountTask>& task) {
  const auto due = [&](bool reverify) {
    std::lock_guard lock(task->mutex);
    const AccountState& state = task->state;
    if (state.busy) return false;
    if (!reverify) return state.config && !state.restore_attempted;
    return state.state == "connected" && state.verified_until <= unix_now_secs() + kReverifyMarginSecs;
  };
  if (due(false)) (void)start_account_task(task, AccountMode::kRestore);
  if (due(true)) (void)start_account_task(task, AccountMode::kRestore);
}

Status cancel_sign_in(AccountTask& task) {
  std::lock_guard lock(task.mutex);
  AccountState& state = task.state;
  if (!state.busy || (state.state != "starting" && state.state != "pending")) return UserError("当前没有可取消的登录");
  ++state.generation;
  state.busy = false;
  state.pending.reset();
  state.state = state.account.is_null() ? "cancelled" : "connected";
  state.message = "已取消请求";
  return {};
}

// Forgets the account in memory at once; the worker clears what is stored.
Status sign_out(const std::shared_ptr<AccountTask>& task) {
  std::lock_guard lock(task->mutex);
  AccountState& state = task->state;
  const AccountState before = state;
  ++state.generation;
  state.busy = true;
  state.pending.reset();
  state.access_token.reset();
  state.account = nullptr;
  state.can_restore_session = false;
  state.state = "signing_out";
  state.message = "正在退出";
  return start_worker(*task, before, [config = state.config, task, generation = state.generation] {
    account_sign_out(config, task, generation);
  });
}

// The configuration is the application's own: only a call that names it
// exactly (or, for a build without one, names none) is accepted.
Status configure(AccountTask& task, const Json& argument) {
  auto given = make_auth_config(member_text(argument, "endpoint"), member_text(argument, "clientId"),
                                member_text(argument, "redirectUri"));
  std::lock_guard lock(task.mutex);
  AccountState& state = task.state;
  const bool same = given ? state.config == *given : !state.config;
  if (!same) return UserError("账户服务由 ToviDesign 统一提供，无需手动配置，请直接登录");
  if (state.state == "signed_out") state.message = "账户服务已由应用提供，可直接登录";
  return {};
}

Status open_account_center(AccountTask& task) {
  std::string address;
  {
    std::lock_guard lock(task.mutex);
    if (task.state.account.is_null()) return UserError("请先登录账户");
    if (!task.state.config) return UserError("账户服务尚未配置");
    address = task.state.config->endpoint + "/account/security";
  }
  auto opened = task.open_browser(address);
  if (!opened) return std::move(opened).error();
  if (!*opened) return UserError("无法打开系统浏览器");
  return {};
}

Status start_sign_in(const std::shared_ptr<AccountTask>& task) {
  {
    std::lock_guard lock(task->mutex);
    if (!task->state.account.is_null()) return UserError("请先退出当前账户，再登录其他账户");
  }
  return start_account_task(task, AccountMode::kSignIn);
}

}  // namespace

Result<std::shared_ptr<AccountTask>> account_task(const std::filesystem::path& library) {
  static std::mutex mutex;
  // std::filesystem::path orders by component, so "/a/b" and "/a//b" meet.
  static std::map<std::filesystem::path, std::shared_ptr<AccountTask>> registry;
  std::filesystem::path root = account_root(library);
  std::lock_guard lock(mutex);
  if (auto found = registry.find(root); found != registry.end()) return found->second;
  auto task = make_account_task(root, auth_http_request, system_account_credentials());
  if (task->state.config) {
    auto resumable = account_session_resumable(root, *task->state.config);
    if (!resumable) return std::move(resumable).error();
    task->state.can_restore_session = *resumable;
  }
  // The one automatic restore is for a library that has a session to resume.
  task->state.restore_attempted = !task->state.can_restore_session;
  registry.emplace(std::move(root), task);
  return task;
}

Status start_account_task(const std::shared_ptr<AccountTask>& task, AccountMode mode) {
  const std::filesystem::path path = task->root / ".auth-session.lock";
  // Close-on-exec: a browser we start must never keep the lock.
  auto lock_file = open_lock_file(path, LockOpen::kCreateIfMissing);
  if (!lock_file) return std::move(lock_file).error();
  // flock belongs to the open file, so a second open of ours is refused too.
  auto taken = try_lock_exclusive(*lock_file, path);
  if (!taken || !*taken) return UserError("另一窗口正在处理账户，请稍后重试");

  std::lock_guard lock(task->mutex);
  AccountState& state = task->state;
  if (state.busy) return UserError("账户请求正在处理中");
  if (!state.config) return UserError("账户服务暂不可用，请重新启动应用后重试");
  const AccountState before = state;
  ++state.generation;
  state.busy = true;
  state.restore_attempted = true;
  state.pending.reset();
  const bool sign_in = mode == AccountMode::kSignIn;
  state.state = sign_in ? "starting" : "refreshing";
  state.message = sign_in ? "正在准备登录" : "正在验证登录状态";
  AccountWorker worker{*state.config,        task, state.generation, mode, !state.config_from_environment,
                       std::move(*lock_file)};
  return start_worker(*task, before, [worker = std::move(worker)]() mutable { account_login_flow(std::move(worker)); });
}

Result<Json> run_auth_method(const std::shared_ptr<AccountTask>& task, AuthMethod method, const JsonArgs& args) {
  switch (method) {
    case AuthMethod::kStart:
      TOVI_TRY(start_sign_in(task));
      break;
    case AuthMethod::kStatus:
      refresh_if_due(task);
      break;
    case AuthMethod::kCancel:
      TOVI_TRY(cancel_sign_in(*task));
      break;
    case AuthMethod::kLogout:
      TOVI_TRY(sign_out(task));
      break;
    case AuthMethod::kRefresh:
      TOVI_TRY(start_account_task(task, AccountMode::kRestore));
      break;
    case AuthMethod::kConfigure:
      TOVI_TRY(configure(*task, arg_at(args, 0)));
      break;
    case AuthMethod::kOpenAccountCenter:
      TOVI_TRY(open_account_center(*task));
      break;
  }
  return status_of(*task);
}

Result<Json> auth_method(AppState& state, const MethodRow& row, const JsonArgs& args) {
  auto task = account_task(state.data_dir);
  if (!task) return std::move(task).error();
  return json_result(run_auth_method(*task, static_cast<AuthMethod>(row.variant), args));
}

namespace {

constexpr int as_variant(AuthMethod method) { return static_cast<int>(method); }

// The product account: sign-in, restore and sign-out run on workers of
// their own; each method answers at once with the account's status.
constexpr MethodRow kRows[] = {
    {.name = "authStart", .run = auth_method, .variant = as_variant(AuthMethod::kStart)},
    {.name = "authStatus", .run = auth_method, .variant = as_variant(AuthMethod::kStatus)},
    {.name = "authCancel", .run = auth_method, .variant = as_variant(AuthMethod::kCancel)},
    {.name = "authLogout", .run = auth_method, .variant = as_variant(AuthMethod::kLogout)},
    {.name = "authRefresh", .run = auth_method, .variant = as_variant(AuthMethod::kRefresh)},
    {.name = "authConfigure", .run = auth_method, .variant = as_variant(AuthMethod::kConfigure)},
    {.name = "authOpenAccountCenter", .run = auth_method, .variant = as_variant(AuthMethod::kOpenAccountCenter)},
};

}  // namespace

MethodRows account_methods() { return kRows; }

}  // namespace tovi
