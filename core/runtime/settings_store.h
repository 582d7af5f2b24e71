// The one accessor of the library's `settings` table (key, value): reading a
// stored value as text or as JSON, and writing or removing a row. Every
// feature reads and writes its settings through here. Also the registry of
// keys that the generic settings methods (`setting`, `setSetting`) must
// guard: the features that own such keys register them at start-up, so
// that those methods need not know the owners.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/db.h"
#include "shared/json.h"

namespace tovi {

// The stored text of `key`; none when there is no row or its value is NULL.
Result<std::optional<std::string>> read_setting_text(Connection& db, const std::string& key);

// The stored text as JSON; none when it is not valid JSON.
std::optional<Json> parse_setting_json(const std::string& text);

// The value of a settings row; `fallback` without a row, for NULL and for
// text that is no JSON. Only SQL failures are errors.
Result<Json> read_setting_json(Connection& db, const std::string& key, const Json& fallback);

// Keeps the value's compact JSON under `key`, updating the row in place when
// it exists (INSERT ... ON CONFLICT DO UPDATE).
Status write_setting_json(Connection& db, const std::string& key, const Json& value);

// Keeps the value's compact JSON under `key`, replacing the row as a whole
// (INSERT OR REPLACE).
Status replace_setting_json(Connection& db, const std::string& key, const Json& value);

// Keeps `text` as it is under `key`, replacing the row as a whole (INSERT OR
// REPLACE): for values stored as plain text, such as stamps and versions.
Status replace_setting_text(Connection& db, const std::string& key, std::string_view text);

// Replaces the value of the row `key` with the value's compact JSON only
// while the stored JSON's "ticket" member is the text `ticket`. The test and
// the write are one statement, so a job whose ticket a newer job took
// changes nothing. The number of rows changed (0 or 1).
Result<int64_t> update_setting_json_if_ticket(Connection& db, const std::string& key, const std::string& ticket,
                                              const Json& value);

// The number of rows removed.
Result<int64_t> delete_setting(Connection& db, const std::string& key);

// Takes every secret out of a copy of the library that may leave this
// machine: the gateway rows (the built-in ids and "c" followed by digits)
// and the prompt service's row lose "key", "tokens", "hasCredential" and
// "credentialStorage", the local API's row loses its "token", a row of
// those keys whose text is no JSON becomes {}, and "hfToken" goes. The
// number of rows changed or removed.
Result<int64_t> scrub_setting_secrets(Connection& db);

// A family of settings keys that a feature manages itself, and how the
// generic `setting` and `setSetting` methods treat them.
struct GuardedSettingKeys {
  // True for the keys of the family.
  bool (*matches)(std::string_view key) = nullptr;
  // What `setSetting` answers instead of writing one of them.
  std::string refusal = {};
  // `setting` answers the caller's default without reading the row.
  bool never_read = false;
  // Members an object value loses before `setting` answers it.
  std::vector<std::string> secret_members = {};
};

// Called by the owners at start-up, before any method runs. A family whose
// `matches` is already registered is not added twice.
void register_guarded_setting_keys(GuardedSettingKeys keys);

// The registered family of `key` (the first registered that matches);
// none when no owner guards it.
std::optional<GuardedSettingKeys> guarded_setting_keys(std::string_view key);

}  // namespace tovi
