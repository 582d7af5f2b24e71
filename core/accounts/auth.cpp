/*
 * Builds a library's sign-in task and derives from its state what callers are told about it. A
 * task starts with the given transport and credential calls, the desktop's browser opener and the
 * configuration chosen at that moment. Afterwards the generation tells a running worker whether it
 * has been overtaken, and the status object is computed from the current state on each call.
 */
#include "core/accounts/auth.h"

#include "core/runtime/platform_keyring.h"
#include "shared/platform_desktop.h"

namespace tovi {

AccountCredentialStore system_account_credentials() {
  return {credential_store_read, credential_store_write, credential_store_delete};
}

std::shared_ptr<AccountTask> make_account_task(std::filesystem::path root, IdentityTransport transport,
                                               AccountCredentialStore credentials) {
  auto task = std::make_shared<AccountTask>();
  task->root = std::move(root);
  task->transport = std::move(transport);
  task->credentials = std::move(credentials);
  task->open_browser = open_external;
  AccountConfigChoice choice = choose_account_config();
  task->state.config = std::move(choice.config);
  task->state.config_from_environment = choice.from_environment;
  return task;
}

// Locks the mutex itself, so a caller already holding it must compare the generation directly. The
// answer can be outdated once the lock is released.
bool account_task_stale(AccountTask& task, uint64_t generation) {
  std::lock_guard lock(task.mutex);
  return task.state.generation != generation;
}

Json account_status_json(const AccountState& state) {
  const bool signed_in = !state.account.is_null() && state.state != "revoked" && state.state != "signed_out";
  // Stricter than signed_in, which needs no token: with verified_until 1000 this holds at second
  // 999 and ends at 1000.
  const bool online_verified =
      state.state == "connected" && state.access_token.has_value() && unix_now_secs() < state.verified_until;
  return Json{
      {"supported", true},
      {"configured", state.config.has_value()},
      {"managed", true},
      {"configurationEditable", false},
      {"configSource", state.config_from_environment ? "environment" : "built_in"},
      {"config", state.config ? auth_config_to_json(*state.config) : Json(nullptr)},
      {"state", state.state},
      {"message", state.message},
      {"busy", state.busy},
      {"account", state.account},
      {"signedIn", signed_in},
      {"onlineVerified", online_verified},
      {"canRestoreSession", state.can_restore_session},
      {"pending", state.pending ? Json{{"expiresAt", *state.pending}} : Json(nullptr)},
  };
}

}  // namespace tovi
