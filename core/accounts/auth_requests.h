// Requests of the account flows to the identity service (token, userinfo,
// revocation): identity_request turns a reply into a JSON value or the
// service's error code, auth_http_request carries one request through the
// system's curl (HTTPS only, the request on standard input, stopped as soon
// as the sign-in is cancelled). Also the form encoding of token requests
// and authorization URLs, and the SHA-256 of the account code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/accounts/auth.h"
#include "shared/json.h"

namespace tovi {

// What the reader keeps of curl's standard output: the largest body curl
// accepts and room for the status line after it.
inline constexpr size_t kIdentityBodyLimit = 1048576;
inline constexpr size_t kIdentityOutputLimit = 1048592;

// endpoint + path through the task's transport, stopped once the task's
// generation moves on. A 2xx reply whose body is not an object with an
// "error" member is the result; any other reply fails with the body's
// "error" (1 to 80 ASCII letters, digits or "_") or "authorization_error".
AccountResult<Json> identity_request(AccountTask& task, uint64_t generation, const AccountConfig& config,
                                     std::string_view path, const std::optional<FormPairs>& form,
                                     const std::optional<std::string>& bearer);

// One run of curl: Offline when it cannot be started or fails, Cancelled
// when `cancelled` answers true before or during the run, InvalidResponse
// for a bearer token with a line break or output that is not a status
// line after one JSON document (or nothing).
AccountResult<IdentityReply> auth_http_request(const IdentityRequest& request, const CancelCheck& cancelled);

// A check for identity_request's transport: the task has moved past `generation`.
CancelCheck account_cancel_check(AccountTask& task, uint64_t generation);

// Each pair as percent_encode(key) "=" percent_encode(value), in order;
// joined by "&" they are a form body (a space becomes "%20").
std::vector<std::string> form_urlencode_pairs(const FormPairs& pairs);
std::string form_urlencode(const FormPairs& pairs);

}  // namespace tovi
