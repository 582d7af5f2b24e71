#include "core/agent/client_connect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>

#include <toml++/toml.h>

#include "core/agent/agent_config.h"
#include "shared/files.h"
#include "shared/paths.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

struct ClientFile {
  const char* client;
  const char* relative_path;
  bool toml;
};

constexpr ClientFile kClientFiles[] = {
    {"codex", ".codex/config.toml", true},
    {"cursor", ".cursor/mcp.json", false},
    {"windsurf", ".codeium/windsurf/mcp_config.json", false},
    {"workbuddy", ".workbuddy/mcp.json", false},
    {"antigravity", ".gemini/antigravity/mcp_config.json", false},
};

// The two variables the started program needs to find this library, as
// absolute paths: the shim and the client start it from anywhere.
struct LibraryEnv {
  std::string data_dir;
  std::string resources_dir;
};

LibraryEnv library_env(const AppState& state) {
  std::error_code ec;
  fs::path data = fs::absolute(state.data_dir, ec);
  if (ec) data = state.data_dir;
  fs::path resources = fs::absolute(state.resources_dir, ec);
  if (ec) resources = state.resources_dir;
  return {data.lexically_normal().string(), resources.lexically_normal().string()};
}

// The file's content; none when it does not exist; an error when it exists
// but cannot be read (a folder in its place, no permission, ...).
Result<std::optional<std::string>> read_existing(const fs::path& path, const std::string& shown) {
  // Non-blocking open: a pipe in the file's place must not hang the service.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return os_error(errno, "无法读取客户端配置文件：" + shown);
  }
  struct stat info {};
  int err = 0;
  if (::fstat(fd, &info) != 0)
    err = errno;
  else if (S_ISDIR(info.st_mode))
    err = EISDIR;
  else if (!S_ISREG(info.st_mode))
    err = EINVAL;
  if (err != 0) {
    ::close(fd);
    return os_error(err, "无法读取客户端配置文件：" + shown);
  }
  std::string content;
  // Read whole, however large: the file is the user's own.
  err = read_all_capped(fd, std::numeric_limits<size_t>::max() - 1, content);
  ::close(fd);
  if (err != 0) return os_error(err, "无法读取客户端配置文件：" + shown);
  return std::optional<std::string>(std::move(content));
}

// The file that is really written: the target of a link (a configuration
// kept in a dotfiles folder stays there), else the path itself.
fs::path real_target(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(path, ec)) return path;
  fs::path resolved = fs::weakly_canonical(path, ec);
  return ec ? path : resolved;
}

bool only_white_space(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

// The server entry as TOML: strings, arrays and tables are all it holds.
// Tables below the entry itself are written inline, as `env = { ... }`.
toml::table toml_table_of(const Json& object) {
  toml::table table;
  for (const auto& [key, value] : object.items()) {
    if (value.is_object()) {
      toml::table inner = toml_table_of(value);
      inner.is_inline(true);
      table.insert_or_assign(key, std::move(inner));
    } else if (value.is_array()) {
      toml::array list;
      for (const Json& element : value) list.push_back(text_or_empty(element));
      table.insert_or_assign(key, std::move(list));
    } else {
      table.insert_or_assign(key, text_or_empty(value));
    }
  }
  return table;
}

}  // namespace

std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

bool is_dir_on_path(const fs::path& shim, std::string_view path_value) {
  const auto components = [](const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path) {
      if (!part.empty() && part != "/") parts.push_back(part.string());
    }
    return std::pair{path.is_absolute(), parts};
  };
  const auto wanted = components(shim.parent_path());
  for (;;) {
    const size_t colon = path_value.find(':');
    const std::string_view entry = path_value.substr(0, colon);
    if (!entry.empty() && components(fs::path(std::string(entry))) == wanted) return true;
    if (colon == std::string_view::npos) return false;
    path_value.remove_prefix(colon + 1);
  }
}

Result<std::string> merge_json_client_config(const std::optional<std::string>& existing, const Json& entry,
                                             const std::string& shown_path) {
  Json config = Json::object();
  if (existing && !only_white_space(*existing)) {
    if (!is_valid_utf8(*existing)) return UserError("客户端配置文件不是有效的 UTF-8 文本：" + shown_path);
    auto parsed = parse_json(*existing);
    if (!parsed) return UserError::wrap("客户端配置文件不是有效的 JSON：" + shown_path, parsed.error());
    if (!parsed->is_object()) return UserError("客户端配置文件的顶层不是 JSON 对象：" + shown_path);
    config = std::move(parsed).value();
  }
  if (!config.contains("mcpServers")) config["mcpServers"] = Json::object();
  if (!config["mcpServers"].is_object()) return UserError("客户端配置文件的 mcpServers 不是 JSON 对象：" + shown_path);
  config["mcpServers"]["tovidesign"] = entry;
  return config.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

Result<std::string> merge_codex_config(const std::optional<std::string>& existing, const Json& entry,
                                       const std::string& shown_path) {
  toml::table config;
  if (existing) {
    if (!is_valid_utf8(*existing)) return UserError("客户端配置文件不是有效的 UTF-8 文本：" + shown_path);
    try {
      config = toml::parse(*existing);
    } catch (const toml::parse_error& e) {
      const auto& where = e.source().begin;
      return UserError("客户端配置文件不是有效的 TOML：" + shown_path,
                       {std::string(e.description()) + "（第 " + std::to_string(where.line) + " 行，第 " +
                        std::to_string(where.column) + " 列）"});
    }
  }
  // Whether the file spelled the servers as [mcp_servers.x] tables, dotted
  // keys or an inline table, they are one table once parsed: replacing the
  // entry there never declares a table twice.
  toml::node* servers = config.get("mcp_servers");
  if (!servers) servers = &config.insert_or_assign("mcp_servers", toml::table{}).first->second;
  if (!servers->is_table()) return UserError("客户端配置文件的 mcp_servers 不是表：" + shown_path);
  servers->as_table()->insert_or_assign("tovidesign", toml_table_of(entry));
  std::ostringstream text;
  text << config << "\n";
  return text.str();
}

Result<Json> install_cli(AppState& state) {
  auto shim = cli_shim_path();
  if (!shim) return std::move(shim).error();
  auto program = gui_executable_path();
  if (!program) return std::move(program).error();
  std::error_code ec;
  fs::create_directories(shim->parent_path(), ec);
  if (ec) return os_error(ec.value(), "无法创建目录：" + path_text(shim->parent_path()));
  // The shim carries the library with it: a shell that runs `tovi` knows
  // nothing of TOVI_DATA_DIR. Single quotes keep every path literal.
  const LibraryEnv env = library_env(state);
  const std::string content =
      "#!/bin/sh\n"
      "export TOVI_DATA_DIR=" +
      shell_single_quote(env.data_dir) +
      "\n"
      "export TOVI_RESOURCES=" +
      shell_single_quote(env.resources_dir) +
      "\n"
      "exec " +
      shell_single_quote(program->string()) + " --cli \"$@\"\n";
  TOVI_TRY(write_file_atomic(*shim, content, {.mode = static_cast<mode_t>(0755)}));
  const char* path_value = std::getenv("PATH");
  return Json{{"inPath", path_value != nullptr && is_dir_on_path(*shim, path_value)},
              {"installed", true},
              {"path", path_text(*shim)}};
}

Result<Json> uninstall_cli() {
  auto shim = cli_shim_path();
  if (!shim) return std::move(shim).error();
  std::error_code ec;
  if (fs::exists(*shim, ec)) {
    if (!fs::remove(*shim, ec) || ec) return os_error(ec.value(), "无法删除命令行工具：" + path_text(*shim));
  }
  return Json{{"installed", false}, {"path", path_text(*shim)}};
}

Result<Json> connect_client(AppState& state, const Json& payload) {
  const std::string client =
      payload.is_object() && payload.contains("client") ? text_or_empty(payload["client"]) : std::string();
  auto home = agent_home_dir();
  if (!home) return std::move(home).error();
  auto program = gui_executable_path();
  if (!program) return std::move(program).error();

  const ClientFile* file = nullptr;
  for (const auto& candidate : kClientFiles) {
    if (client == candidate.client) file = &candidate;
  }
  if (!file) return UserError("暂不支持自动写入客户端：" + client);
  const fs::path path = *home / file->relative_path;
  const std::string shown = path_text(path);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return os_error(ec.value(), "无法创建目录：" + path_text(path.parent_path()));

  // Every mode gets the entry that starts the program over standard input
  // and output: it needs no access token, so no secret lands in a file of
  // another program, and it carries the library's two variables.
  const LibraryEnv env = library_env(state);
  const fs::path target = real_target(path);
  auto existing = read_existing(target, shown);
  if (!existing) return std::move(existing).error();

  const Json entry = {
      {"args", Json::array({"--mcp"})},
      {"command", path_text(*program)},
      {"env", {{"TOVI_DATA_DIR", to_valid_utf8(env.data_dir)}, {"TOVI_RESOURCES", to_valid_utf8(env.resources_dir)}}}};
  auto merged =
      file->toml ? merge_codex_config(*existing, entry, shown) : merge_json_client_config(*existing, entry, shown);
  if (!merged) return std::move(merged).error();
  const std::string content = std::move(merged).value();
  // The user's file as it was stays beside it, in case our rewrite of it
  // (reformatted JSON or TOML, TOML comments dropped) is not what they wanted.
  if (*existing) {
    fs::path backup = target;
    backup += ".bak";
    struct stat original {};
    mode_t mode = 0600;
    if (::stat(target.c_str(), &original) == 0) mode = original.st_mode & 07777;
    TOVI_TRY(write_file_atomic(backup, **existing, {.mode = mode}));
  }
  TOVI_TRY(write_file_atomic(target, content));
  return Json{{"ok", true}, {"path", shown}};
}

}  // namespace tovi
