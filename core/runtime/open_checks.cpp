#include "core/runtime/open_checks.h"

#include <initializer_list>
#include <string_view>

#include "core/runtime/migrations.h"

namespace tovi {
namespace {

// Fills each "{}" of a message with the next value, in order.
std::string fill(std::string_view message, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  size_t pos = 0;
  for (size_t hole; (hole = message.find("{}", pos)) != std::string_view::npos && value != values.end();
       pos = hole + 2, ++value) {
    out.append(message, pos, hole - pos);
    out.append(*value);
  }
  out.append(message, pos);
  return out;
}

// SQLite keeps user_version as a signed 32-bit number in the file header.
Result<int32_t> read_user_version(Connection& conn) {
  auto version = query_int(conn, "PRAGMA user_version");
  if (!version) return std::move(version).error();
  return static_cast<int32_t>(*version);
}

// Only "ok" rows pass; the first other row is SQLite's description of the
// damage, and a check that says nothing proves nothing.
Status run_quick_check(Connection& conn) {
  auto stmt = prepare(conn, "PRAGMA quick_check");
  if (!stmt) return std::move(stmt).error();
  bool any_row = false;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    any_row = true;
    const std::string text = stmt->text(0);
    if (text != "ok") return UserError(fill("资料库完整性检查失败，已停止启动以保留原库：{}", {text}));
  }
  if (!any_row) return UserError("资料库完整性检查没有返回结果");
  return {};
}

// The first of `names` that is not a table of the schema, or empty text.
Result<std::string> first_missing_table(Connection& conn, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto present = schema_has_table(conn, name);
    if (!present) return std::move(present).error();
    if (!*present) return std::string(name);
  }
  return std::string();
}

// Each version promises the tables of every version up to it; they are
// checked oldest first, so a library lacking a base table is reported as
// such even when later tables are missing too.
Status check_required_tables(Connection& conn, int32_t version) {
  const std::string v = std::to_string(version);

  auto missing = first_missing_table(conn, {"settings", "assets", "projects", "asset_versions"});
  if (!missing) return std::move(missing).error();
  if (!missing->empty()) return UserError(fill("资料库版本 {} 缺少必要表 {}，已停止自动初始化", {v, *missing}));
  if (version < 2) return {};

  missing = first_missing_table(conn, {"file_operations", "media_files", "file_locations", "asset_files"});
  if (!missing) return std::move(missing).error();
  if (!missing->empty()) return UserError(fill("资料库版本 {} 缺少存储表 {}，已停止自动初始化", {v, *missing}));
  if (version < 3) return {};

  missing = first_missing_table(conn, {"local_auth_state"});
  if (!missing) return std::move(missing).error();
  if (!missing->empty()) return UserError("资料库缺少本机认证状态表，已停止自动初始化");
  if (version < 4) return {};

  missing = first_missing_table(conn, {"recording_sessions"});
  if (!missing) return std::move(missing).error();
  if (!missing->empty()) return UserError("资料库缺少采集恢复状态表，已停止自动初始化");
  if (version < 5) return {};

  auto columns = media_checksum_columns_present(conn);
  if (!columns) return std::move(columns).error();
  if (*columns != 2) return UserError("资料库缺少媒体校验状态，已停止启动");
  if (version < 6) return {};

  missing = first_missing_table(conn, {"model_service_config", "model_service_requests", "tovi_model_versions",
                                       "tovi_model_selection", "tovi_model_jobs", "tovi_model_store_identity",
                                       "tovi_model_removals", "tovi_clip_vectors"});
  if (!missing) return std::move(missing).error();
  if (!missing->empty()) return UserError(fill("资料库缺少模型管理表 {}，已停止自动初始化", {*missing}));
  return {};
}

}  // namespace

Result<bool> schema_has_table(Connection& conn, const std::string& name) {
  auto stmt = prepare(conn, "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type='table' AND name=?)");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, name);
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  return *row && stmt->int64(0) != 0;
}

Result<int64_t> media_checksum_columns_present(Connection& conn) {
  return query_int(conn,
                   "SELECT count(*) FROM pragma_table_info('media_files') "
                   "WHERE name IN ('observed_mtime', 'hash_checked_at')");
}

Status check_library_integrity(Connection& conn) {
  // Inside a transaction the check could see the caller's uncommitted schema.
  if (in_transaction(conn)) return UserError("资料库启动检查不能在事务中执行");

  auto version = read_user_version(conn);
  if (!version) return std::move(version).error();
  // Compared as unsigned so that negative versions count as unknown too.
  if (static_cast<uint32_t>(*version) > static_cast<uint32_t>(kLibrarySchemaVersion))
    return UserError("此资料库由更新版本或不受支持的版本创建，请用对应版本打开");

  TOVI_TRY(run_quick_check(conn));
  // Version 0 is a new library or one from before the numbered migrations:
  // the schema step creates whatever it lacks.
  if (*version == 0) return {};
  return check_required_tables(conn, *version);
}

Status check_library_version(Connection& conn, const std::filesystem::path& data_dir) {
  TOVI_TRY(check_library_integrity(conn));
  // The upgrade snapshot of an older library into data_dir belongs here,
  // after the check and before the schema step changes anything.
  return {};
}

}  // namespace tovi
