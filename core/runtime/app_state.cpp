#include "core/runtime/app_state.h"

#include <cstdlib>
#include <system_error>

#include "shared/paths.h"

namespace tovi {

// A variable set to an empty string counts as set; only an absent one fails.
Result<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return UserError(std::string("环境变量 ") + name + " 未设置");
  return std::string(value);
}

namespace {

Result<AppState> open_state_with(bool read_only, int busy_seconds, int extra_flags) {
  auto data = env_text("TOVI_DATA_DIR");
  if (!data) return std::move(data).error();
  auto resources = env_text("TOVI_RESOURCES");
  if (!resources) return std::move(resources).error();
  AppState state;
  state.data_dir = *data;
  state.resources_dir = *resources;
  const std::filesystem::path file = state.data_dir / "library.db";
  // These opens never create the library, and SQLite's own words for a
  // missing file would not tell the user which folder or what to do.
  std::error_code ec;
  if (!std::filesystem::exists(file, ec))
    return UserError("资料库文件夹 " + to_valid_utf8(*data) +
                     " 中还没有资料库：请先运行 tovi-core --cli list 或启动 ToviDesign 来创建它");
  const int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | extra_flags;
  // The timeout is handed on in milliseconds: 20 seconds become 20000.
  auto conn = open_database(file.string(), flags, busy_seconds * 1000);
  if (!conn) return UserError::wrap("无法打开资料库：" + path_text(file), conn.error());
  state.db = std::move(conn).value();
  return state;
}

Result<AppState> open_state_rw_with(int extra_flags) {
  auto state = open_state_with(false, 20, extra_flags);
  if (!state) return state;
  // SQLite keeps this setting per connection, not in the database file, so every open through here
  // sets it again.
  TOVI_TRY(exec_batch(state->db, "PRAGMA synchronous=NORMAL;"));
  return state;
}

}  // namespace

Result<AppState> open_state(bool read_only, int busy_seconds) { return open_state_with(read_only, busy_seconds, 0); }

Result<AppState> open_state_rw() { return open_state_rw_with(0); }

Result<AppState> open_state_rw_one_thread() { return open_state_rw_with(SQLITE_OPEN_NOMUTEX); }

}  // namespace tovi
