// The account methods of the page: start, watch, cancel and end the
// product account's sign-in. Each finds its library's AccountTask, acts on
// it and answers with the task's status object; the sign-in, restore and
// sign-out themselves run on workers of their own (auth_flow.h).
#pragma once

#include <memory>

#include "core/accounts/auth.h"
#include "core/accounts/auth_flow.h"
#include "core/runtime/method_table.h"

namespace tovi {

enum class AuthMethod {
  kStart,
  kStatus,
  kCancel,
  kLogout,
  kRefresh,
  kConfigure,
  kOpenAccountCenter,
};

// The seven account rows.
MethodRows account_methods();

// The handler of the seven rows (row.variant is an AuthMethod).
Result<Json> auth_method(AppState& state, const MethodRow& row, const JsonArgs& args);

// The process-wide registry: the one task of a library folder (compared
// component by component after account_root), made on first use with the
// real transport, credential store and browser, after the one-time import
// of older versions' state and a look at the session row (both under the
// registry's lock, so two first calls make one task). A failure there
// leaves no task, so the next call tries again. Tasks live until the
// process ends.
Result<std::shared_ptr<AccountTask>> account_task(const std::filesystem::path& library);

// One method on a given task: the status object, or the method's refusal.
Result<Json> run_auth_method(const std::shared_ptr<AccountTask>& task, AuthMethod method, const JsonArgs& args);

// Starts a sign-in or restore worker holding .auth-session.lock in the
// library folder. Refused while another descriptor (another process, or
// another worker of this one) holds that lock, and while the task is busy.
// A start that fails leaves the task as it was and the lock file closed.
Status start_account_task(const std::shared_ptr<AccountTask>& task, AccountMode mode);

}  // namespace tovi
