// The product account's per-library sign-in record: one AccountTask per
// library folder (the account methods keep the registry of them), its
// AccountState behind the task's mutex, the failure values of the account flows, and the status
// object every account method answers with. The identity requests, the
// callback listener and the sign-in flows act on a task.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/accounts/auth_config.h"
#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// Why an account step failed. A service error carries the identity
// service's own code ("invalid_grant"); the others carry none.
enum class AccountFailure {
  kOffline,
  kInvalidResponse,
  kCancelled,
  kCallbackUnavailable,
  kBrowserUnavailable,
  kServiceError,
};

struct AccountOutcome {
  AccountFailure failure = AccountFailure::kOffline;
  std::string code;  // only for kServiceError

  static AccountOutcome service_error(std::string code) { return {AccountFailure::kServiceError, std::move(code)}; }
  bool operator==(const AccountOutcome&) const = default;
};

// A step's value, or why it failed.
template <class T>
using AccountResult = std::variant<T, AccountOutcome>;

// Key and value texts in the caller's order.
using FormPairs = std::vector<std::pair<std::string, std::string>>;

// One request to the identity service: a form makes it a POST, no form a GET.
struct IdentityRequest {
  std::string url;
  std::optional<FormPairs> form;
  std::optional<std::string> bearer;
};

struct IdentityReply {
  uint16_t status = 0;
  Json body;  // null for an empty body

  bool operator==(const IdentityReply&) const = default;
};

// Answers true once the request should stop.
using CancelCheck = std::function<bool()>;
// How a task reaches the identity service (auth_http_request in every real
// run); the flows can be driven without a network by putting another here.
using IdentityTransport = std::function<AccountResult<IdentityReply>(const IdentityRequest&, const CancelCheck&)>;

// Read, write and delete of credential-store entries by target name.
struct AccountCredentialStore {
  std::function<Result<std::optional<std::string>>(const std::string& target)> read;
  std::function<Status(const std::string& target, std::string_view secret)> write;
  std::function<Status(const std::string& target)> remove;
};
// The three calls of the system credential store.
AccountCredentialStore system_account_credentials();

// Hands an address to the desktop's browser: true when one took it
// (open_external in every real run).
using BrowserOpener = std::function<Result<bool>(std::string_view address)>;

struct AccountState {
  std::optional<uint64_t> pending;  // expiry (Unix seconds) while a browser sign-in waits
  std::string state = "signed_out";
  std::string message;
  std::optional<AccountConfig> config;
  std::optional<std::string> access_token;  // memory only
  Json account;                             // null or {sub, name, email, picture}; memory only
  uint64_t generation = 0;                  // a worker acts only while its generation is current
  uint64_t verified_until = 0;
  bool config_from_environment = false;
  bool restore_attempted = false;
  bool can_restore_session = false;
  bool busy = false;
};

struct AccountTask {
  std::filesystem::path root;  // account_root of the library folder
  IdentityTransport transport;
  AccountCredentialStore credentials;
  BrowserOpener open_browser;
  // Guards `state`. Never held over a network request; the credential
  // store and the session row are written under it after a generation
  // check, so an overtaken worker can no longer store anything.
  std::mutex mutex;
  AccountState state;
};

// A task for `root` with the configuration decided now (choose_account_config).
std::shared_ptr<AccountTask> make_account_task(std::filesystem::path root, IdentityTransport transport,
                                               AccountCredentialStore credentials);

// True when the task's generation is no longer `generation`.
bool account_task_stale(AccountTask& task, uint64_t generation);

// The status object of the account methods; the caller holds the task's mutex.
Json account_status_json(const AccountState& state);

}  // namespace tovi
