/*
 * Turns single rows of the settings table into text or JSON and back, one prepared statement per
 * call, and separately keeps a process-wide list of guarded key families in memory. JSON reads are
 * layered: read_setting_json takes the text from read_setting_text and hands it to
 * parse_setting_json. No function here opens a transaction, so a caller that reads, changes and
 * writes back a value must hold one itself if nothing may come between. The guard list is not
 * consulted by the readers and writers; callers ask for it through guarded_setting_keys.
 */
#include "core/runtime/settings_store.h"

#include <algorithm>
#include <mutex>

namespace tovi {
namespace {

struct GuardRegistry {
  std::mutex lock;
  std::vector<GuardedSettingKeys> families;
};

// The registry is made on the first call, so it exists however early an owner registers.
GuardRegistry& guard_registry() {
  static GuardRegistry registry;
  return registry;
}

}  // namespace

Result<std::optional<std::string>> read_setting_text(Connection& db, const std::string& key) {
  auto read = prepare(db, "SELECT value FROM settings WHERE key=?");
  if (!read) return std::move(read).error();
  read->bind(1, key);
  auto row = read->step();
  if (!row) return std::move(row).error();
  // A column may be read only when step found a row, hence the order of the two tests.
  if (!*row || read->is_null(0)) return std::optional<std::string>();
  return std::optional<std::string>(read->text(0));
}

std::optional<Json> parse_setting_json(const std::string& text) {
  auto value = parse_json(text);
  if (!value) return std::nullopt;
  return std::move(value).value();
}

Result<Json> read_setting_json(Connection& db, const std::string& key, const Json& fallback) {
  auto text = read_setting_text(db, key);
  if (!text) return std::move(text).error();
  if (!*text) return fallback;
  auto value = parse_setting_json(**text);
  // Stored text `null` is valid JSON, so it is returned as a JSON null and does not give way to
  // the fallback.
  return value ? std::move(*value) : fallback;
}

Status write_setting_json(Connection& db, const std::string& key, const Json& value) {
  // `excluded` is the row the INSERT tried to add. ON CONFLICT(key) needs a unique constraint on
  // key, and VALUES without column names needs the table to have exactly two columns, key first.
  auto write = prepare(db, "INSERT INTO settings VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  if (!write) return std::move(write).error();
  write->bind(1, key).bind(2, to_compact(value));
  return write->run();
}

Status replace_setting_json(Connection& db, const std::string& key, const Json& value) {
  // REPLACE deletes the conflicting row and inserts a new one, where write_setting_json changes
  // the existing row.
  auto write = prepare(db, "INSERT OR REPLACE INTO settings VALUES(?,?)");
  if (!write) return std::move(write).error();
  write->bind(1, key).bind(2, to_compact(value));
  return write->run();
}

// Text stored this way is not JSON-encoded: a value such as 1.2.3 is no JSON, so read_setting_json
// would answer its fallback. Read it back with read_setting_text.
Status replace_setting_text(Connection& db, const std::string& key, std::string_view text) {
  auto write = prepare(db, "INSERT OR REPLACE INTO settings VALUES(?,?)");
  if (!write) return std::move(write).error();
  write->bind(1, key).bind(2, text);
  return write->run();
}

Result<int64_t> update_setting_json_if_ticket(Connection& db, const std::string& key, const std::string& ticket,
                                              const Json& value) {
  // With {"ticket":"a"} stored, ticket "b" changes 0 rows, as does a row without the member, since
  // NULL equals nothing. Stored text that is not JSON makes json_extract fail, which is returned
  // as an error and not as 0. The new value replaces the ticket too, so it must carry one itself
  // if later calls are to match.
  auto write = prepare(db, "UPDATE settings SET value=? WHERE key=? AND json_extract(value,'$.ticket')=?");
  if (!write) return std::move(write).error();
  write->bind(1, to_compact(value)).bind(2, key).bind(3, ticket);
  TOVI_TRY(write->run());
  return static_cast<int64_t>(sqlite3_changes64(db.get()));
}

Result<int64_t> delete_setting(Connection& db, const std::string& key) {
  auto remove = prepare(db, "DELETE FROM settings WHERE key=?");
  if (!remove) return std::move(remove).error();
  remove->bind(1, key);
  TOVI_TRY(remove->run());
  return static_cast<int64_t>(sqlite3_changes64(db.get()));
}

// The first statement's two GLOBs accept "c12" but not "c" (no digit) or "c1x" (a non-digit after
// the c). json_type gives SQL NULL only for an absent member, so one holding JSON null is removed
// as well. CASE tests json_valid first because json_remove fails on malformed text. A second run
// straight after the first returns 0.
Result<int64_t> scrub_setting_secrets(Connection& db) {
  int64_t changed = 0;
  // Every settings row that holds or ever held a secret: the gateway
  // configurations (built-in ids, custom ids c<digits>) and the prompt
  // service's state kept their API keys and OAuth tokens in "key" and
  // "tokens" before the keyring took them; the local API's "token" was
  // kept in localAgent. Text that is not JSON cannot be told safe. The
  // keys are those of is_reserved_gateway_id (core/accounts, above this
  // layer); the gateway registry's tests keep the two lists equal.
  TOVI_TRY(
      exec_batch(db,
                 "UPDATE settings SET value=CASE WHEN json_valid(value) "
                 "THEN json_remove(value,'$.key','$.tokens','$.hasCredential','$.credentialStorage') ELSE '{}' END "
                 "WHERE (key IN ('neowow','libtv','workrally','prompt_mcp') "
                 "OR (key GLOB 'c[0-9]*' AND substr(key,2) NOT GLOB '*[^0-9]*')) "
                 "AND (NOT json_valid(value) OR json_type(value,'$.key') IS NOT NULL "
                 "OR json_type(value,'$.tokens') IS NOT NULL OR json_type(value,'$.hasCredential') IS NOT NULL "
                 "OR json_type(value,'$.credentialStorage') IS NOT NULL)"));
  // sqlite3_changes64 reports only the latest completed write on the connection, so each count is
  // taken before the next statement runs. If a later statement fails, the earlier ones stay
  // applied unless the caller's transaction rolls back.
  changed += sqlite3_changes64(db.get());
  TOVI_TRY(exec_batch(
      db,
      "UPDATE settings SET value=CASE WHEN json_valid(value) THEN json_remove(value,'$.token') ELSE '{}' END "
      "WHERE key='localAgent' AND (NOT json_valid(value) OR json_type(value,'$.token') IS NOT NULL)"));
  changed += sqlite3_changes64(db.get());
  TOVI_TRY(exec_batch(db, "DELETE FROM settings WHERE key='hfToken'"));
  changed += sqlite3_changes64(db.get());
  return changed;
}

void register_guarded_setting_keys(GuardedSettingKeys keys) {
  GuardRegistry& registry = guard_registry();
  std::lock_guard<std::mutex> guard(registry.lock);
  // Families are told apart by the address of `matches` alone; a second registration with another
  // refusal or other secret members is ignored. A null `matches` is turned away because the lookup
  // calls it unchecked.
  const bool known = std::any_of(registry.families.begin(), registry.families.end(),
                                 [&](const GuardedSettingKeys& family) { return family.matches == keys.matches; });
  if (!known && keys.matches) registry.families.push_back(std::move(keys));
}

std::optional<GuardedSettingKeys> guarded_setting_keys(std::string_view key) {
  GuardRegistry& registry = guard_registry();
  std::lock_guard<std::mutex> guard(registry.lock);
  for (const GuardedSettingKeys& family : registry.families) {
    // The family is returned as a copy, usable after the lock is released. `matches` runs under
    // that lock, which is not recursive, so it must not call back into the registry.
    if (family.matches(key)) return family;
  }
  return std::nullopt;
}

}  // namespace tovi
