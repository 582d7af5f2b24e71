#include "core/agent/cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/agent/agent_config.h"
#include "core/agent/http_server.h"
#include "core/agent/mcp_server.h"
#include "core/runtime/open_checks.h"

namespace tovi {
namespace {

constexpr const char* kHelpText =
    "ToviDesign 1.0.58 命令行工具\n"
    "\n"
    "用法:\n"
    "  tovi mcp                 启动 stdio MCP 服务器\n"
    "  tovi search <关键词>     检索本地素材\n"
    "  tovi list [--limit N]    列出最近素材\n"
    "  tovi info <id>           查看指定素材详情\n"
    "  tovi stats               查看资料库统计\n"
    "  tovi projects            查看项目列表\n"
    "  tovi tags                查看标签列表\n"
    "  tovi add <路径...>       将本地文件或文件夹加入资料库\n";

Status write_stdout(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return UserError(std::string("写入标准输出失败：") + std::strerror(errno));
  return {};
}

Json all_view() { return Json{{"type", "all"}}; }

// An answer laid out for people, piece by piece as its text comes: a
// search listing every hit is never held twice, nor as a document.
Status write_pretty_text(Result<JsonText> answer) {
  if (!answer) return std::move(answer).error();
  JsonPrettyLayout layout;
  std::string out;
  Status written;
  take_pieces(*answer, [&](std::string_view piece) {
    out.clear();
    append_pretty_json(layout, piece, out);
    written = write_stdout(out);
    return written.ok();
  });
  TOVI_TRY(std::move(written));
  return write_stdout("\n");
}

}  // namespace

int64_t cli_list_limit(const std::vector<std::string>& args) {
  int64_t limit = 40;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] != "--limit" || i + 1 >= args.size()) continue;
    if (auto value = parse_decimal_i64(args[i + 1])) limit = std::clamp<int64_t>(*value, 1, 500);
    ++i;
  }
  return limit;
}

Result<CliCall> cli_router_call(const std::vector<std::string>& args) {
  const std::string& command = args.at(0);
  if (command == "search") {
    std::string query;
    for (size_t i = 1; i < args.size(); ++i) {
      if (i > 1) query += ' ';
      query += args[i];
    }
    return CliCall{"list", {Json{{"limit", 40}, {"offset", 0}, {"q", query}, {"view", all_view()}}}};
  }
  if (command == "list") {
    return CliCall{"list", {Json{{"limit", cli_list_limit(args)}, {"offset", 0}, {"view", all_view()}}}};
  }
  if (command == "info") {
    auto id = args.size() > 1 ? parse_decimal_i64(args[1]) : std::nullopt;
    if (!id) return UserError("用法: tovi info <id>");
    return CliCall{"get", {*id}};
  }
  if (command == "stats" || command == "projects") return CliCall{"stats", {}};
  if (command == "tags") return CliCall{"allTags", {}};
  if (command == "add") {
    if (args.size() < 2) return UserError("用法: tovi add <路径...>");
    Json paths = Json::array();
    for (size_t i = 1; i < args.size(); ++i) paths.push_back(args[i]);
    return CliCall{"addPaths", {paths, Json{{"mode", "none"}}}};
  }
  return UserError("未知命令 `" + command + "`，请运行 `tovi --help` 查看帮助");
}

namespace {

Status run_cli_call(AppState& state, const std::vector<std::string>& args, AddReporter report_add) {
  auto call = cli_router_call(args);
  if (!call) return std::move(call).error();
  if (call->method != "addPaths") return write_pretty_text(call_router_text(state, call->method, call->args));
  auto result = call_router(state, call->method, call->args);
  if (!result) return std::move(result).error();
  TOVI_TRY(write_stdout(pretty_json(*result) + "\n"));
  // Standard output stays the ids alone; what did not come in readable is
  // said beside it, one line per reason.
  if (report_add) {
    auto lines = report_add(state, arg_at(call->args, 0), *result);
    if (!lines) return std::move(lines).error();
    for (const std::string& line : *lines) std::fprintf(stderr, "%s\n", line.c_str());
  }
  return {};
}

}  // namespace

Status run_cli(const std::vector<std::string>& args, LibraryOpener open_library, AddReporter report_add) {
  if (args.empty() || args[0] == "-h" || args[0] == "help" || args[0] == "--help") return write_stdout(kHelpText);
  if (args[0] == "mcp") return serve_mcp_stdio(open_library);
  // Paths travel as JSON text: a name that is not UTF-8 could only reach
  // the library altered, so it is refused rather than changed.
  for (const auto& arg : args) {
    if (!is_valid_utf8(arg)) return UserError("命令行参数不是有效的 UTF-8 文本");
  }
  // The library comes first: without one, even an unknown sub-command
  // reports the library's error. A new folder gets its library here.
  auto opened = open_library();
  if (!opened) return std::move(opened).error();
  Status done = run_cli_call(*opened, args, report_add);
  // The record of the start's check may name the files again, changed by
  // nothing but this run's own commits.
  (void)renew_check_record(opened->db, opened->data_dir);
  return done;
}

}  // namespace tovi
