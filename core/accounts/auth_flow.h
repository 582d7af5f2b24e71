// The account workers, each on a thread of its own: browser sign-in with
// PKCE and a loopback callback, the silent restore with the stored refresh
// token (also the periodic re-verification), and sign-out. Every step
// checks that the worker's generation is still the task's; a worker that
// has been overtaken (cancel, sign-out, a newer start) changes nothing. The
// refresh token lives only in the credential store; the access token and
// the account only in the task's memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/accounts/auth.h"
#include "core/runtime/lock_file.h"
#include "shared/json.h"

namespace tovi {

enum class AccountMode { kSignIn, kRestore };

// What start_account_task hands a sign-in or restore worker.
struct AccountWorker {
  AccountConfig config;
  std::shared_ptr<AccountTask> task;
  uint64_t generation = 0;
  AccountMode mode = AccountMode::kSignIn;
  // The built-in configuration lets the system pick the listener's port;
  // a configured one listens on its redirect's port.
  bool builtin_config = false;
  // .auth-session.lock, locked; closed when the worker ends, so the lock
  // covers the whole sign-in.
  LockFile lock;
};

// The worker's body; its outcome lands in the task's state.
void account_login_flow(AccountWorker worker);

// Keeps the tokens of a token reply: the refresh token in the credential
// store (the previous one when the reply brings none), the session row, then
// the profile and the access token in memory. None when the task is settled
// (connected, or a storage failure already recorded); else the outcome that
// ends the worker.
std::optional<AccountOutcome> store_account_tokens(AccountTask& task, uint64_t generation, const AccountConfig& config,
                                                   const Json& reply,
                                                   const std::optional<std::string>& previous_refresh);

// {sub, name, email, picture} of a userinfo reply; none when "sub" is not
// a text of 1 to 256 bytes. The other members are texts cut to 512
// characters, empty when missing or not text.
std::optional<Json> account_from_userinfo(const Json& userinfo);

// The credential store or the session row failed: the account is dropped
// and the state says so with `message`, in one change under the task's lock.
void fail_account_storage(AccountTask& task, uint64_t generation, const char* message);

// Sign-out: the credential (also one kept under an older configuration's
// target) and the session row are cleared first, then the refresh token is
// revoked at the service. Without a configuration there is nothing to clean.
void account_sign_out(std::optional<AccountConfig> config, std::shared_ptr<AccountTask> task, uint64_t generation);

}  // namespace tovi
