/*
 * Stores the sign-in state as key/value rows of local_auth_state, under keys built from a row
 * name, the configuration and the library root. Reading the session or the kept configuration
 * first goes through the import, which reads the two legacy files only while its marker row is
 * absent. Saving a session skips the import but sets the same marker. Every write runs in an
 * immediate transaction, so rows and marker change together or not at all.
 */
#include "core/accounts/auth_state_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/net/curl_request.h"
#include "shared/files.h"

namespace tovi {
namespace {

// Older versions never wrote more than this; anything larger is not theirs.
constexpr off_t kLegacyFileLimit = 16384;

Json session_row(const AccountConfig& config, const std::filesystem::path& root, bool has_session) {
  // The credential target ties the row to one configuration and root; session_flag refuses the row
  // when the target differs.
  return Json{{"credentialKey", account_credential_target(config, root)}, {"hasSession", has_session}, {"version", 1}};
}

Status put_row(Connection& conn, const std::string& key, const std::string& value) {
  auto stmt = prepare(conn, "INSERT OR REPLACE INTO local_auth_state VALUES(?,?)");
  if (!stmt) return std::move(stmt).error();
  return stmt->bind(1, key).bind(2, value).run();
}

Result<std::optional<std::string>> read_row(Connection& conn, const std::string& key) {
  auto stmt = prepare(conn, "SELECT value FROM local_auth_state WHERE key=?");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, key);
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  // No row and a NULL value both read as none, so callers handle a single empty case.
  if (!*row || stmt->is_null(0)) return std::optional<std::string>();
  return std::optional<std::string>(stmt->text(0));
}

// A session record's flag (the legacy file's or the row's): true only for
// version 1 of the current target.
bool session_flag(const Json& session, const std::string& target) {
  const Json* version = find_member(session, "version");
  const Json* key = find_member(session, "credentialKey");
  const Json* has = find_member(session, "hasSession");
  // The type is tested before the value is read: a version of "1" or 1.0 is refused, not
  // converted.
  if (!version || !version->is_number_integer() || version->get<int64_t>() != 1) return false;
  if (!key || !key->is_string() || key->get_ref<const std::string&>() != target) return false;
  return has && has->is_boolean() && has->get<bool>();
}

// The import's writes, inside the caller's transaction.
Status import_rows(Connection& conn, const std::filesystem::path& library, const AccountConfig& config,
                   const std::filesystem::path& root) {
  auto config_file = check_legacy_account_state(library, "auth-config.json");
  if (!config_file) return std::move(config_file).error();
  std::optional<AccountConfig> legacy_config;
  if (*config_file) legacy_config = auth_config_from_json(**config_file, config);

  auto session_file = check_legacy_account_state(library, "auth-session.json");
  if (!session_file) return std::move(session_file).error();
  // Without a session file, an accepted legacy configuration alone counts as a session. A file
  // that exists but is unusable arrives as JSON null, not as none, so it goes to session_flag and
  // does not fall back to the configuration.
  const bool has_session =
      *session_file ? session_flag(**session_file, account_credential_target(config, root)) : legacy_config.has_value();

  if (legacy_config)
    TOVI_TRY(put_row(conn, account_state_key("legacy-config", config, root),
                     to_compact(auth_config_to_json(*legacy_config))));
  TOVI_TRY(
      put_row(conn, account_state_key("session", config, root), to_compact(session_row(config, root, has_session))));
  // Written last: a failure above returns first, the caller's transaction rolls back, and the next
  // call imports again.
  auto marker = prepare(conn, "INSERT INTO local_auth_state VALUES(?,'1')");
  if (!marker) return std::move(marker).error();
  return marker->bind(1, account_state_key("legacy-imported", config, root)).run();
}

}  // namespace

Result<Connection> open_account_state_db(const std::filesystem::path& library) {
  const char* kFailed = "无法打开账户状态数据库，原凭据仍在系统安全存储";
  // Opened without SQLITE_OPEN_CREATE, so a missing library.db is an error and no empty database
  // appears in its place.
  auto conn = open_database((library / "library.db").string(), SQLITE_OPEN_READWRITE, 5000);
  if (!conn) return UserError::wrap(kFailed, conn.error());
  if (auto st = exec_batch(*conn, "PRAGMA synchronous=FULL;"); !st) return UserError::wrap(kFailed, st.error());
  return conn;
}

Result<std::optional<Json>> check_legacy_account_state(const std::filesystem::path& library, const std::string& name) {
  const std::filesystem::path path = library / name;
  struct stat info {};
  // lstat describes a link itself, not its target, so a link fails the regular-file test below.
  // Only ENOENT means absent; any other error stops the import before the marker is set.
  if (::lstat(path.c_str(), &info) != 0) {
    const int err = errno;
    if (err == ENOENT) return std::optional<Json>();
    return UserError::wrap("无法检查旧账户公开状态", os_error(err));
  }
  const std::optional<Json> unusable(Json(nullptr));
  // The limit is inclusive: 16384 bytes pass, 16385 do not.
  if (!S_ISREG(info.st_mode) || info.st_size > kLegacyFileLimit) return unusable;
  // The name may have been swapped since lstat: never through a link, never
  // blocking on a pipe, and the checks repeated on what was opened.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // With O_NOFOLLOW, ELOOP means the name is now a link, which gets the same answer as one found
    // by lstat. Other errors, including a file deleted since then, are reported as failures.
    if (err == ELOOP) return unusable;
    return os_error(err);
  }
  std::string bytes;
  struct stat opened {};
  // The error is kept in a local because close may overwrite errno.
  int err = ::fstat(fd, &opened) != 0 ? errno : 0;
  const bool regular = err == 0 && S_ISREG(opened.st_mode) && opened.st_size <= kLegacyFileLimit;
  if (regular) err = read_all_capped(fd, kLegacyFileLimit, bytes);
  ::close(fd);
  if (err != 0) return os_error(err);
  // The length is tested again on the bytes read, since the file can grow after fstat.
  if (!regular || bytes.size() > static_cast<size_t>(kLegacyFileLimit)) return unusable;
  auto parsed = parse_network_json(bytes);
  if (!parsed) return unusable;
  return std::optional<Json>(std::move(parsed).value());
}

Result<Connection> import_legacy_account_state(const std::filesystem::path& library, const AccountConfig& config) {
  auto conn = open_account_state_db(library);
  if (!conn) return conn;
  const std::filesystem::path root = account_root(library);
  {
    // The write lock is taken before the marker is read, so two connections cannot both find it
    // absent and import twice. The block ends the transaction before the connection is handed out.
    auto tx = begin_immediate(*conn);
    if (!tx) return std::move(tx).error();
    auto marker = read_row(*conn, account_state_key("legacy-imported", config, root));
    if (!marker) return std::move(marker).error();
    if (*marker && **marker != "1") return UserError("账户状态导入标记无效，已停止恢复登录");
    if (!*marker) TOVI_TRY(import_rows(*conn, library, config, root));
    // Dropping the transaction unfinished on any path above rolls it back.
    TOVI_TRY(tx->commit());
  }
  return conn;
}

Result<std::optional<AccountConfig>> load_legacy_auth_config(const std::filesystem::path& library,
                                                             const AccountConfig& config) {
  auto conn = import_legacy_account_state(library, config);
  if (!conn) return std::move(conn).error();
  auto row = read_row(*conn, account_state_key("legacy-config", config, account_root(library)));
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<AccountConfig>();
  auto value = parse_json(**row);
  if (!value) return std::optional<AccountConfig>();
  return auth_config_from_json(*value, config);
}

Result<bool> account_session_resumable(const std::filesystem::path& library, const AccountConfig& config) {
  auto conn = import_legacy_account_state(library, config);
  if (!conn) return std::move(conn).error();
  const std::filesystem::path root = account_root(library);
  auto row = read_row(*conn, account_state_key("session", config, root));
  if (!row) return std::move(row).error();
  if (!*row) return false;
  auto value = parse_json(**row);
  // Text that does not parse gives false, not an error, so a damaged row only prevents the resume.
  return value && session_flag(*value, account_credential_target(config, root));
}

Status save_account_session_state(const std::filesystem::path& library, const AccountConfig& config, bool has_session) {
  auto conn = open_account_state_db(library);
  if (!conn) return std::move(conn).error();
  const std::filesystem::path root = account_root(library);
  auto tx = begin_immediate(*conn);
  if (!tx) return std::move(tx).error();
  // Session row and marker share one transaction. If a sign-out stored false without the marker, a
  // later import could read the old session file and turn the flag back to true.
  TOVI_TRY(
      put_row(*conn, account_state_key("session", config, root), to_compact(session_row(config, root, has_session))));
  // Unlike the import, this may find the marker already there, hence the replace.
  auto marker = prepare(*conn, "INSERT OR REPLACE INTO local_auth_state VALUES(?,'1')");
  if (!marker) return std::move(marker).error();
  TOVI_TRY(marker->bind(1, account_state_key("legacy-imported", config, root)).run());
  return tx->commit();
}

}  // namespace tovi
