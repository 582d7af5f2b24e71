/*
 * Carries out browser sign-in, session restore from a stored refresh token, and sign-out for an
 * AccountTask. account_login_flow picks sign_in or restore; both obtain a token reply and hand it
 * to store_account_tokens, which saves the refresh token, fetches the profile and sets the
 * connected state. A returned outcome goes to settle_failure, while an empty one means that
 * nothing is left to report. The shared task state is changed only under task.mutex and after
 * checking that its generation is still the caller's, so a superseded worker cannot overwrite
 * newer state; identity requests and the callback wait run without that lock.
 */
#include "core/accounts/auth_flow.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <limits>

#include "core/accounts/auth_browser.h"
#include "core/accounts/auth_requests.h"
#include "core/accounts/auth_state_store.h"
#include "core/net/oauth_loopback.h"
#include "core/runtime/diagnostics.h"
#include "shared/text.h"

namespace tovi {
namespace {

constexpr uint64_t kCallbackWaitSecs = 600;
constexpr uint64_t kMaxVerifiedSecs = 86400;
constexpr uint64_t kDefaultVerifiedSecs = 300;
constexpr size_t kMaxRefreshTokenBytes = 2400;
constexpr size_t kMaxSubBytes = 256;
constexpr size_t kProfileChars = 512;
constexpr const char* kScope = "openid profile email offline_access";
constexpr const char* kStorageFailed = "无法访问系统安全凭据存储，登录信息未保存；请检查系统权限后重试";

AccountOutcome failed(AccountFailure failure) { return {failure, {}}; }

// The sign-in's loopback socket, closed on every way out of the sign-in.
struct CallbackListener {
  int fd = -1;
  ~CallbackListener() { close(); }
  // Resetting fd makes a second call do nothing: sign_in closes early, and without the reset the
  // destructor could close a descriptor number that another thread has been given since.
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Listens on 127.0.0.1:`port` (0: the system picks one), non-blocking and
// close-on-exec, so a browser we start never holds it; the port bound.
std::optional<uint16_t> listen_for_callback(CallbackListener& listener, uint16_t port) {
  listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener.fd < 0) return std::nullopt;
  // A fixed port must be usable again while the last sign-in's connections
  // linger in TIME_WAIT; a port another program listens on is still refused.
  const int one = 1;
  if (::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.fd, SOMAXCONN) != 0 ||
      ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return std::nullopt;
  // getsockname has overwritten `address`, so this is the real port even when 0 was asked for.
  return ntohs(address.sin_port);
}

std::optional<std::string> nonempty_text(const Json& reply, const char* key) {
  const Json* value = find_member(reply, key);
  // Missing, not a string and empty all count as absent; store_account_tokens relies on this to
  // fall back to the previous refresh token.
  if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
  return value->get<std::string>();
}

// How long the reply's tokens count as an online verification.
uint64_t verified_until(const Json& reply) {
  // An absent, non-integer or negative expires_in keeps the default: 3600 gives now + 3600, 200000
  // is cut to 86400, and -5 or the string "3600" gives now + 300.
  uint64_t seconds = kDefaultVerifiedSecs;
  if (const Json* expires = find_member(reply, "expires_in"); expires && expires->is_number_integer()) {
    if (expires->is_number_unsigned())
      seconds = std::min<uint64_t>(expires->get<uint64_t>(), kMaxVerifiedSecs);
    else if (expires->get<int64_t>() >= 0)
      seconds = std::min<uint64_t>(expires->get<int64_t>(), kMaxVerifiedSecs);
  }
  const uint64_t now = unix_now_secs();
  // Saturates instead of wrapping, since a wrapped sum would read as long expired.
  return now > std::numeric_limits<uint64_t>::max() - seconds ? std::numeric_limits<uint64_t>::max() : now + seconds;
}

// The service took the refresh token back: forget it here too.
void settle_revoked(AccountTask& task) {
  // The caller holds task.mutex, as settle_failure does, and has already cleared busy and pending.
  AccountState& state = task.state;
  state.can_restore_session = false;
  state.state = "revoked";
  state.message = "登录已过期或已被撤销，请重新登录";
  if (state.config) {
    // The saved session state changes only once the credential is gone. If either step fails, the
    // message asks the user to sign out again, and account_sign_out repeats both steps.
    if (!task.credentials.remove(account_credential_target(*state.config, task.root))) {
      state.state = "storage_error";
      state.message = "授权已失效，系统凭据清理失败，请重试退出账户";
    } else if (!save_account_session_state(task.root, *state.config, false)) {
      state.state = "storage_error";
      state.message = "授权已失效，本机账户状态清理失败，请重试退出账户";
    }
  }
  state.access_token.reset();
  state.account = nullptr;
}

// The last step of a failed worker: the state the page shows for it. The
// account survives every failure but a revoked session, so a failed
// re-verification leaves the user signed in.
void settle_failure(AccountTask& task, uint64_t generation, const AccountOutcome& outcome) {
  std::lock_guard lock(task.mutex);
  AccountState& state = task.state;
  if (state.generation != generation) return;
  if (outcome.failure != AccountFailure::kCancelled) record_diagnostic_event(DiagnosticCode::kRequestFailed);
  state.busy = false;
  state.pending.reset();
  const auto show = [&](const char* name, const char* message) {
    state.state = name;
    state.message = message;
  };
  switch (outcome.failure) {
    case AccountFailure::kOffline:
      return show("offline", "连接身份服务失败，可重试；本地资料库仍可使用");
    case AccountFailure::kInvalidResponse:
      return show("error", "账户服务返回了无效响应，请稍后重试");
    case AccountFailure::kCancelled:
      return show("cancelled", "已取消登录");
    case AccountFailure::kCallbackUnavailable:
      return show("callback_unavailable", "无法建立本机登录连接。请重试，或检查系统对应用的本机网络限制");
    case AccountFailure::kBrowserUnavailable:
      return show("browser_unavailable", "无法打开系统浏览器，请检查默认浏览器后重试");
    case AccountFailure::kServiceError:
      break;
  }
  // Only kServiceError gets here, the one failure whose code is looked at; "expired_token" and
  // "access_denied" can also come from the callback wait.
  if (outcome.code == "invalid_grant" || outcome.code == "invalid_token") return settle_revoked(task);
  if (outcome.code == "expired_token") return show("expired", "登录请求已过期，请重新登录");
  if (outcome.code == "access_denied") return show("denied", "此次登录未获授权");
  show("error", "账户服务暂未接受登录请求，请重试或联系 ToviDesign 支持");
}

std::optional<AccountOutcome> exchange_authorization_code(AccountTask& task, uint64_t generation,
                                                          const AccountConfig& config, const std::string& code,
                                                          const std::string& verifier) {
  // The verifier is first sent here; the browser's address carried only its challenge, so a code
  // caught on the way cannot be exchanged without it.
  const FormPairs pairs = {{"client_id", config.client_id},
                           {"grant_type", "authorization_code"},
                           {"redirect_uri", config.redirect_uri},
                           {"code", code},
                           {"code_verifier", verifier}};
  auto reply = identity_request(task, generation, config, "/oidc/token", pairs, std::nullopt);
  if (auto* outcome = std::get_if<AccountOutcome>(&reply)) return *outcome;
  // A sign-in has no earlier token to fall back on, so a reply without a refresh token ends as
  // kInvalidResponse.
  return store_account_tokens(task, generation, config, std::get<Json>(reply), std::nullopt);
}

std::optional<AccountOutcome> sign_in(AccountWorker& worker) {
  AccountTask& task = *worker.task;
  const uint64_t generation = worker.generation;
  AccountConfig config = worker.config;
  auto configured_port = validate_redirect_uri(config.redirect_uri);
  if (!configured_port) return failed(AccountFailure::kInvalidResponse);
  CallbackListener listener;
  // The built-in configuration takes whatever free port the system gives; another one listens on
  // exactly the port its redirect URI names. Listening starts before the browser opens, so an
  // early callback waits in the backlog.
  const auto port = listen_for_callback(listener, worker.builtin_config ? 0 : *configured_port);
  if (!port) return failed(AccountFailure::kCallbackUnavailable);
  // The address actually bound is the redirect of this sign-in, in the
  // browser and in the code exchange alike.
  const std::string host = "127.0.0.1:" + std::to_string(*port);
  // Changes only this local copy. The credential target leaves the redirect out, so a port that
  // differs each time still leads to the same stored credential.
  config.redirect_uri = "http://" + host + "/auth/callback";

  const auto state_text = random_url_text();
  const auto verifier = random_url_text();
  if (!state_text || !verifier) return failed(AccountFailure::kInvalidResponse);
  const std::string challenge = pkce_s256_challenge(*verifier);
  // offline_access in kScope asks for the refresh token that store_account_tokens requires, and
  // OpenID Connect ties that scope to prompt=consent.
  const std::string address = config.endpoint + "/oidc/auth?" +
                              form_urlencode({{"client_id", config.client_id},
                                              {"response_type", "code"},
                                              {"redirect_uri", config.redirect_uri},
                                              {"scope", kScope},
                                              {"prompt", "consent"},
                                              {"state", *state_text},
                                              {"code_challenge", challenge},
                                              {"code_challenge_method", "S256"}});
  // Last chance to stop before a page opens that nobody waits for.
  if (account_task_stale(task, generation)) return failed(AccountFailure::kCancelled);

  auto opened = task.open_browser(address);
  if (!opened || !*opened) return failed(AccountFailure::kBrowserUnavailable);
  // Taken after the launch, so a slow browser start does not use up the wait. This is steady time,
  // while the pending deadline below is wall-clock time.
  const auto opened_at = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(task.mutex);
    if (task.state.generation != generation) return failed(AccountFailure::kCancelled);
    task.state.pending = unix_now_secs() + kCallbackWaitSecs;
    task.state.state = "pending";
    task.state.message = "已打开系统浏览器，请在浏览器完成登录";
  }

  const CallbackWait wait{listener.fd, host, *state_text, config.endpoint + "/oidc", opened_at};
  auto code = wait_for_sign_in_callback(wait, task, generation);
  listener.close();
  if (auto* outcome = std::get_if<AccountOutcome>(&code)) return *outcome;
  {
    std::lock_guard lock(task.mutex);
    // A cancel can arrive between the callback and this lock; the code is then thrown away
    // unexchanged.
    if (task.state.generation != generation) return failed(AccountFailure::kCancelled);
    task.state.pending.reset();
    task.state.state = "finishing";
    task.state.message = "已收到浏览器授权，正在验证账户";
  }
  return exchange_authorization_code(task, generation, config, std::get<std::string>(code), *verifier);
}

// A refresh token that an older version kept under a configuration whose
// endpoint differs only in letter case: moved to the current target.
Result<std::optional<std::string>> adopt_legacy_credential(AccountTask& task, uint64_t generation,
                                                           const AccountConfig& config, const std::string& target) {
  auto legacy = load_legacy_auth_config(task.root, config);
  if (!legacy) return std::move(legacy).error();
  if (!*legacy) return std::optional<std::string>();
  const std::string legacy_target = account_credential_target(**legacy, task.root);
  // The same target means restore has just found it empty, so there is nothing to move; going on
  // with equal targets would end by deleting the token just written.
  if (legacy_target == target) return std::optional<std::string>();
  auto found = task.credentials.read(legacy_target);
  if (!found || !*found) return found;
  std::lock_guard lock(task.mutex);
  // The error makes restore call fail_account_storage, which sees the stale generation and leaves
  // the state alone.
  if (task.state.generation != generation) return UserError("账户恢复请求已取消");
  // Write first, delete last: an interruption between the steps leaves the token under at least
  // one target.
  TOVI_TRY(task.credentials.write(target, **found));
  TOVI_TRY(save_account_session_state(task.root, config, true));
  TOVI_TRY(task.credentials.remove(legacy_target));
  return found;
}

std::optional<AccountOutcome> restore(AccountWorker& worker) {
  AccountTask& task = *worker.task;
  const uint64_t generation = worker.generation;
  const AccountConfig& config = worker.config;
  const std::string target = account_credential_target(config, task.root);
  auto stored = task.credentials.read(target);
  // Only a successful read that found nothing looks for the legacy entry; a read error is reported
  // as a storage failure, not as signed out.
  if (stored && !*stored) stored = adopt_legacy_credential(task, generation, config, target);
  if (!stored) {
    fail_account_storage(task, generation, kStorageFailed);
    return std::nullopt;
  }
  if (!*stored) {
    {
      std::lock_guard lock(task.mutex);
      AccountState& state = task.state;
      if (state.generation != generation) return std::nullopt;
      state.can_restore_session = false;
      // If this save fails, control leaves the block and drops the lock first, because
      // fail_account_storage takes the same mutex.
      if (save_account_session_state(task.root, config, false)) {
        state.busy = false;
        state.state = "signed_out";
        state.message = "尚未登录";
        state.access_token.reset();
        state.account = nullptr;
        return std::nullopt;
      }
    }
    fail_account_storage(task, generation, kStorageFailed);
    return std::nullopt;
  }
  {
    std::lock_guard lock(task.mutex);
    if (task.state.generation != generation) return failed(AccountFailure::kCancelled);
    task.state.can_restore_session = true;
  }
  const FormPairs pairs = {
      {"client_id", config.client_id}, {"grant_type", "refresh_token"}, {"refresh_token", **stored}};
  auto reply = identity_request(task, generation, config, "/oidc/token", pairs, std::nullopt);
  if (auto* outcome = std::get_if<AccountOutcome>(&reply)) return *outcome;
  // The stored token is passed as the previous one, as a service that does not rotate refresh
  // tokens may leave it out of the reply.
  return store_account_tokens(task, generation, config, std::get<Json>(reply), *stored);
}

}  // namespace

std::optional<Json> account_from_userinfo(const Json& userinfo) {
  const Json* sub = find_member(userinfo, "sub");
  if (!sub || !sub->is_string()) return std::nullopt;
  const std::string& id = sub->get_ref<const std::string&>();
  // The id is refused when too long, since a shortened one could match another account; the
  // profile texts are cut instead, and a missing one becomes "".
  if (id.empty() || id.size() > kMaxSubBytes) return std::nullopt;
  const auto profile_text = [&](const char* key) {
    const Json* value = find_member(userinfo, key);
    if (!value || !value->is_string()) return std::string();
    return first_chars(value->get_ref<const std::string&>(), kProfileChars);
  };
  return Json{{"sub", id},
              {"name", profile_text("name")},
              {"email", profile_text("email")},
              {"picture", profile_text("picture")}};
}

// Call this without task.mutex held, since it locks it. Unlike the `show` outcomes of
// settle_failure, it also drops the account and access token, but can_restore_session stays as it
// was.
void fail_account_storage(AccountTask& task, uint64_t generation, const char* message) {
  std::lock_guard lock(task.mutex);
  AccountState& state = task.state;
  if (state.generation != generation) return;
  record_diagnostic_event(DiagnosticCode::kRequestFailed);
  state.busy = false;
  state.pending.reset();
  state.access_token.reset();
  state.account = nullptr;
  state.state = "storage_error";
  state.message = message;
}

std::optional<AccountOutcome> store_account_tokens(AccountTask& task, uint64_t generation, const AccountConfig& config,
                                                   const Json& reply,
                                                   const std::optional<std::string>& previous_refresh) {
  const auto access_token = nonempty_text(reply, "access_token");
  auto refresh_token = nonempty_text(reply, "refresh_token");
  if (!refresh_token) refresh_token = previous_refresh;
  // An oversized refresh token is refused whole, before anything is written.
  if (!access_token || !refresh_token || refresh_token->size() > kMaxRefreshTokenBytes)
    return failed(AccountFailure::kInvalidResponse);
  {
    std::unique_lock lock(task.mutex);
    if (task.state.generation != generation) return failed(AccountFailure::kCancelled);
    // Saved before the profile request, because the service may already have retired the old
    // refresh token: if /oidc/me then fails, a later restore can still use the new one.
    if (!task.credentials.write(account_credential_target(config, task.root), *refresh_token)) {
      // fail_account_storage takes the same mutex, so it must be released first.
      lock.unlock();
      fail_account_storage(task, generation, kStorageFailed);
      return std::nullopt;
    }
    task.state.can_restore_session = true;
    if (!save_account_session_state(task.root, config, true)) {
      lock.unlock();
      // One change of state: a reader never sees the general message first.
      fail_account_storage(task, generation, "本机账户恢复状态未能保存；凭据仍在系统安全存储，可重试恢复登录");
      return std::nullopt;
    }
  }
  auto userinfo = identity_request(task, generation, config, "/oidc/me", std::nullopt, *access_token);
  if (auto* outcome = std::get_if<AccountOutcome>(&userinfo)) return *outcome;
  auto account = account_from_userinfo(std::get<Json>(userinfo));
  if (!account) return failed(AccountFailure::kInvalidResponse);

  std::lock_guard lock(task.mutex);
  AccountState& state = task.state;
  // The lock was open during the profile request, so a sign-out or a newer request may have come
  // in since.
  if (state.generation != generation) return failed(AccountFailure::kCancelled);
  state.access_token = *access_token;
  state.verified_until = verified_until(reply);
  state.account = std::move(*account);
  state.state = "connected";
  state.message = "已登录";
  state.busy = false;
  state.pending.reset();
  return std::nullopt;
}

void account_login_flow(AccountWorker worker) {
  const auto outcome = worker.mode == AccountMode::kSignIn ? sign_in(worker) : restore(worker);
  if (outcome) settle_failure(*worker.task, worker.generation, *outcome);
  // Leaving closes .auth-session.lock and lets go of the task.
}

void account_sign_out(std::optional<AccountConfig> config, std::shared_ptr<AccountTask> task, uint64_t generation) {
  bool clean_up_failed = false;
  bool confirmed = true;
  if (config) {
    // Local first: once this holds, the machine is signed out whatever the
    // service says.
    auto cleaned = [&]() -> Result<std::optional<std::string>> {
      const std::string target = account_credential_target(*config, task->root);
      // One lock covers the read, the deletes and the save, so store_account_tokens cannot store a
      // token in the middle of them.
      std::lock_guard lock(task->mutex);
      if (task->state.generation != generation) return UserError("账户请求已过期");
      auto stored = task->credentials.read(target);
      if (!stored) return stored;
      TOVI_TRY(task->credentials.remove(target));
      auto legacy = load_legacy_auth_config(task->root, *config);
      if (!legacy) return std::move(legacy).error();
      if (*legacy) {
        const std::string legacy_target = account_credential_target(**legacy, task->root);
        if (legacy_target != target) TOVI_TRY(task->credentials.remove(legacy_target));
      }
      // Reached only when each removal succeeded; an earlier failure returns an error, which also
      // skips the revocation below.
      TOVI_TRY(save_account_session_state(task->root, *config, false));
      return stored;
    }();
    clean_up_failed = !cleaned;
    // The deleted token is handed out so that the service can be asked to revoke it, with the lock
    // released. With no token there is nothing to revoke and `confirmed` stays true.
    if (cleaned && *cleaned) {
      const FormPairs pairs = {{"client_id", config->client_id}, {"token", **cleaned}};
      auto revoked = identity_request(*task, generation, *config, "/oidc/token/revocation", pairs, std::nullopt);
      confirmed = std::holds_alternative<Json>(revoked);
    }
  }
  std::lock_guard lock(task->mutex);
  AccountState& state = task->state;
  // Also covers the stale return in the lambda, which set clean_up_failed, so no false storage
  // error is shown.
  if (state.generation != generation) return;
  state.restore_attempted = true;
  state.busy = false;
  if (clean_up_failed) {
    state.state = "storage_error";
    state.message = "系统安全凭据清理失败，请重试退出账户";
  } else {
    state.state = "signed_out";
    state.message = confirmed ? "已退出账户" : "已从本机退出；远程授权撤销未确认";
  }
}

}  // namespace tovi
