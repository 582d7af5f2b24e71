// The public part of the account's sign-in state in library.db: the
// session row that says a stored session may be resumed, the configuration
// imported from older versions, and the marker of that one-time import of
// the two JSON files older versions kept in the library folder. No token is
// ever written here. The account flows call these; each opens its own
// connection.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/accounts/auth_config.h"
#include "core/runtime/db.h"
#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// The account flows' own read-write connection to the library's existing
// library.db: busy timeout 5 s, synchronous FULL, so that a committed
// session row is on disk before the caller goes on.
Result<Connection> open_account_state_db(const std::filesystem::path& library);

// One legacy file of the library folder: none when it does not exist;
// JSON null when it is a link, not a regular file, over 16,384 bytes or not
// JSON; else its JSON value.
Result<std::optional<Json>> check_legacy_account_state(const std::filesystem::path& library, const std::string& name);

// Imports "auth-config.json" and "auth-session.json" once per library and
// account target, in one immediate transaction, and hands back the open
// connection. A marker other than "1" fails and imports nothing.
Result<Connection> import_legacy_account_state(const std::filesystem::path& library, const AccountConfig& config);

// The configuration the import kept for the current tenant and client, if any.
Result<std::optional<AccountConfig>> load_legacy_auth_config(const std::filesystem::path& library,
                                                             const AccountConfig& config);

// Runs the one-time import, then reads the session row: true when it is
// version 1 of the current credential target and says a session exists. A
// missing row or one that is not JSON counts as no session.
Result<bool> account_session_resumable(const std::filesystem::path& library, const AccountConfig& config);

// Records whether a session may be resumed, and sets the import marker so
// that legacy files can never overwrite newer state.
Status save_account_session_state(const std::filesystem::path& library, const AccountConfig& config, bool has_session);

}  // namespace tovi
