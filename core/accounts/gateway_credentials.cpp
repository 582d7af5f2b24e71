#include "core/accounts/gateway_credentials.h"

#include <algorithm>
#include <mutex>

#include "core/runtime/credential_parts.h"
#include "shared/hash.h"
#include "shared/paths.h"
#include "shared/platform_files.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

// The record remembers at most this many other spellings of the folder.
constexpr size_t kMaxLegacyRoots = 8;
constexpr size_t kMaxLegacyRootBytes = 4096;

// Reads, writes and deletes of gateway credentials take this lock from
// start to end: the scope record and the parts under several targets
// change together and must not interleave with another thread's change.
std::mutex& gateway_credential_lock() {
  static std::mutex lock;
  return lock;
}

std::string scope_record_key(const GatewayCredentialRoots& roots) { return "gateway-scope:" + roots.target; }

Json scope_record(const GatewayCredentialRoots& roots, bool revoked) {
  Json legacy_roots = Json::array();
  for (size_t i = 0; i < roots.legacy.size() && i < kMaxLegacyRoots; ++i) legacy_roots.push_back(roots.legacy[i].path);
  return {{"canonicalKey", roots.target}, {"legacyRoots", legacy_roots}, {"revoked", revoked}, {"version", 1}};
}

bool has_legacy_target(const GatewayCredentialRoots& roots, const std::string& target) {
  return std::any_of(roots.legacy.begin(), roots.legacy.end(),
                     [&](const LegacyCredentialRoot& legacy) { return legacy.target == target; });
}

// Appends `path` when it names the canonical folder under another target.
void add_legacy_root(GatewayCredentialRoots& roots, const std::string& path, std::string_view key) {
  const std::string target = gateway_credential_target(path, key);
  if (target == roots.target || has_legacy_target(roots, target)) return;
  auto resolved = canonical_path(path);
  if (!resolved || *resolved != roots.root) return;
  roots.legacy.push_back({path, target});
}

// The roots with the spellings the scope record remembers, and the record.
struct ResolvedScope {
  GatewayCredentialRoots roots;
  std::optional<Json> record;
};

Result<ResolvedScope> resolve_scope(Connection& db, const fs::path& folder, std::string_view key) {
  auto roots = gateway_credential_library_root(folder, key);
  if (!roots) return std::move(roots).error();
  auto record = read_gateway_scope_record(db, *roots);
  if (!record) return std::move(record).error();
  legacy_credential_roots(*roots, key, *record);
  return ResolvedScope{std::move(roots).value(), std::move(record).value()};
}

// Copies under older spellings go only once nothing can roll back the
// change that made the canonical copy current.
Status remove_legacy_copies(Connection& db, const GatewayCredentialRoots& roots) {
  if (in_transaction(db)) return {};
  for (const LegacyCredentialRoot& legacy : roots.legacy) TOVI_TRY(delete_gateway_credential_parts(legacy.target));
  return {};
}

Result<std::optional<Json>> read_locked(Connection& db, const fs::path& folder, std::string_view key) {
  auto scope = resolve_scope(db, folder, key);
  if (!scope) return std::move(scope).error();
  const GatewayCredentialRoots& roots = scope->roots;
  const std::optional<Json>& record = scope->record;
  if (record && json_member(*record, "revoked") == true) return std::optional<Json>();

  auto stored = read_gateway_credential_parts(roots.target);
  if (!stored) return std::move(stored).error();
  if (*stored) {
    // A read writes the record only when it changes. Writing it on every
    // read would wait for the database's write lock while holding the
    // credential lock, which a writer in a transaction waits for in turn.
    if (record != scope_record(roots, false)) TOVI_TRY(write_gateway_scope_record(db, roots, false));
    TOVI_TRY(remove_legacy_copies(db, roots));
    return stored;
  }
  // With a record, this library already settled on its target: a copy
  // that turns up later under an old spelling is not adopted.
  if (!record) {
    for (const LegacyCredentialRoot& legacy : roots.legacy) {
      auto found = read_gateway_credential_parts(legacy.target);
      if (!found) return std::move(found).error();
      if (!*found) continue;
      TOVI_TRY(write_gateway_credential_parts(roots.target, **found));
      TOVI_TRY(write_gateway_scope_record(db, roots, false));
      TOVI_TRY(remove_legacy_copies(db, roots));
      return found;
    }
    TOVI_TRY(write_gateway_scope_record(db, roots, false));
  }
  return std::optional<Json>();
}

}  // namespace

std::string gateway_credential_target(const fs::path& folder, std::string_view key) {
  std::string text = path_text(folder);
  text += '\n';
  text += key;
  return "ToviDesign.Gateway." + sha256_hex(text);
}

Result<GatewayCredentialRoots> gateway_credential_library_root(const fs::path& folder, std::string_view key) {
  if (!folder.is_absolute()) return UserError("网关凭据必须属于明确的资料库目录");
  auto canonical = canonical_path(folder);
  if (!canonical) return UserError::wrap("无法确认网关凭据所属资料库", canonical.error());
  std::error_code ec;
  if (!fs::is_directory(*canonical, ec)) return UserError("网关凭据所属资料库不是目录");
  GatewayCredentialRoots roots{gateway_credential_target(*canonical, key), *canonical, {}};
  // A library reached through a link (or spelled with a trailing slash)
  // hashes to another target: that copy belongs to the same library.
  for (const fs::path& candidate : {folder, *canonical}) add_legacy_root(roots, path_text(candidate), key);
  return roots;
}

Result<std::optional<Json>> read_gateway_scope_record(Connection& db, const GatewayCredentialRoots& roots) {
  auto read = prepare(db, "SELECT value FROM local_auth_state WHERE key=?");
  if (!read) return std::move(read).error();
  read->bind(1, scope_record_key(roots));
  auto row = read->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<Json>();
  const std::string text = read->text(0);
  if (text.size() > kGatewayScopeRecordMaxBytes) return UserError("网关凭据范围记录过大");
  auto record = parse_json(text);
  if (!record) return std::move(record).error();
  const Json& version = json_member(*record, "version");
  const bool valid = version.is_number_integer() && json_int(version) == 1 &&
                     json_member(*record, "canonicalKey") == roots.target &&
                     json_member(*record, "revoked").is_boolean();
  if (!valid) return UserError("网关凭据范围记录无效");
  return std::optional<Json>(std::move(record).value());
}

Status write_gateway_scope_record(Connection& db, const GatewayCredentialRoots& roots, bool revoked) {
  const Json record = scope_record(roots, revoked);
  auto write = prepare(db, "INSERT OR REPLACE INTO local_auth_state VALUES(?,?)");
  if (!write) return std::move(write).error();
  write->bind(1, scope_record_key(roots)).bind(2, to_compact(record));
  return write->run();
}

void legacy_credential_roots(GatewayCredentialRoots& roots, std::string_view key, const std::optional<Json>& record) {
  if (!record) return;
  const Json& remembered = json_member(*record, "legacyRoots");
  if (!remembered.is_array()) return;
  // Entries skipped below still count toward the eight.
  for (size_t i = 0; i < remembered.size() && i < kMaxLegacyRoots; ++i) {
    const Json& entry = remembered[i];
    if (!entry.is_string()) continue;
    const std::string& path = entry.get_ref<const std::string&>();
    if (path.size() > kMaxLegacyRootBytes || !fs::path(path).is_absolute()) continue;
    add_legacy_root(roots, path, key);
  }
}

Result<std::optional<Json>> read_gateway_credential(Connection& db, const fs::path& folder, std::string_view key) {
  std::lock_guard<std::mutex> guard(gateway_credential_lock());
  return read_locked(db, folder, key);
}

Status write_gateway_credential(Connection& db, const fs::path& folder, std::string_view key, const Json& credential) {
  std::lock_guard<std::mutex> guard(gateway_credential_lock());
  auto scope = resolve_scope(db, folder, key);
  if (!scope) return std::move(scope).error();
  TOVI_TRY(write_gateway_credential_parts(scope->roots.target, credential));
  TOVI_TRY(write_gateway_scope_record(db, scope->roots, false));
  return remove_legacy_copies(db, scope->roots);
}

Status delete_gateway_credential(Connection& db, const fs::path& folder, std::string_view key) {
  std::lock_guard<std::mutex> guard(gateway_credential_lock());
  if (in_transaction(db)) return UserError("网关退出必须在设置事务提交后执行");
  auto scope = resolve_scope(db, folder, key);
  if (!scope) return std::move(scope).error();
  // The record goes first: a delete that fails half-way still reads as
  // signed out.
  TOVI_TRY(write_gateway_scope_record(db, scope->roots, true));
  TOVI_TRY(delete_gateway_credential_parts(scope->roots.target));
  for (const LegacyCredentialRoot& legacy : scope->roots.legacy)
    TOVI_TRY(delete_gateway_credential_parts(legacy.target));
  return {};
}

Status confirm_gateway_credential_scope(Connection& db, const fs::path& folder, std::string_view key) {
  auto roots = gateway_credential_library_root(folder, key);
  if (!roots) return std::move(roots).error();
  auto record = read_gateway_scope_record(db, *roots);
  if (!record) return std::move(record).error();
  if (*record) return {};
  auto read = read_gateway_credential(db, folder, key);
  if (!read) return std::move(read).error();
  return {};
}

}  // namespace tovi
