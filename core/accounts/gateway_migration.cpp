// The start-up move of gateway secrets that older versions kept in their
// configuration rows into the credential store. Only the library's own
// failures (tables, settings rows) stop the start-up; a credential store
// that cannot be reached marks the gateway and leaves its secret in place
// for the next start.
#include "core/accounts/accounts.h"
#include "core/accounts/gateway_credentials.h"
#include "core/accounts/gateway_registry.h"
#include "core/runtime/settings_store.h"

namespace tovi {
namespace {

// Moves the row's secret (or keeps the one already stored) and answers the
// row to write; a credential-store failure answers none.
std::optional<Json> move_legacy_secret(const Gateway& gateway, AppState& state, const Json& row) {
  const std::string key = gateway_credential_key(gateway);
  auto stored = read_gateway_credential(state.db, state.data_dir, key);
  if (!stored) return std::nullopt;
  Json credential = stored->value_or(Json());
  if (!*stored) {
    credential = credential_from_settings(row);
    if (!write_gateway_credential(state.db, state.data_dir, key, credential)) return std::nullopt;
  }
  Json moved = redact_gateway_setting(gateway.id, row);
  moved["hasCredential"] = credential_has_secret(credential);
  moved["credentialStorage"] = "system";
  moved["credentialError"] = "";
  return moved;
}

Status migrate_gateway(const Gateway& gateway, AppState& state) {
  TOVI_TRY(ensure_gateway_tables(gateway, state.db));
  auto read = read_setting_json(state.db, gateway.id, Json::object());
  if (!read) return std::move(read).error();
  Json& row = *read;

  if (has_legacy_gateway_secret(gateway.id, row)) {
    if (auto moved = move_legacy_secret(gateway, state, row)) return write_setting_json(state.db, gateway.id, *moved);
    row["credentialStorage"] = "migration_failed";
    row["credentialError"] = "系统安全凭据迁移失败，旧凭据已保留；请检查系统权限后重新连接";
    return write_setting_json(state.db, gateway.id, row);
  }
  if (row.is_object() && (row.contains("key") || row.contains("tokens")))
    return write_setting_json(state.db, gateway.id, redact_gateway_setting(gateway.id, row));
  if (json_member(row, "hasCredential") == true &&
      !confirm_gateway_credential_scope(state.db, state.data_dir, gateway_credential_key(gateway))) {
    row["credentialError"] = "系统安全凭据范围确认失败，原凭据已保留；请检查系统权限后重试连接";
    return write_setting_json(state.db, gateway.id, row);
  }
  return {};
}

}  // namespace

Status migrate_gateway_credentials(AppState& state) {
  auto gateways = list_gateways(state);
  if (!gateways) return std::move(gateways).error();
  for (const Gateway& gateway : *gateways) TOVI_TRY(migrate_gateway(gateway, state));
  return {};
}

}  // namespace tovi
