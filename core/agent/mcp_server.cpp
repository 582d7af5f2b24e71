/*
 * Answers MCP requests, JSON-RPC 2.0 messages, by turning tool calls into calls of the
 * application's router. Over stdio, serve_mcp_stdio opens the library, then input is cut into
 * lines, parsed, handed to the message handlers and answered with one line per reply. Another
 * transport can use the same handlers by passing its own name. The tool list does two jobs:
 * clients read it, and arguments are checked against its schemas before a tool runs. The
 * permission switches are loaded again with each request, so a change counts from the next one.
 * Searches are answered as pieces of text, other requests as a JSON value.
 */
#include "core/agent/mcp_server.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/agent/agent_config.h"
#include "core/runtime/json_rows.h"
#include "core/runtime/open_checks.h"
#include "core/runtime/version.h"
#include "shared/text.h"

namespace tovi {
namespace {

// Both texts reach the client as a failed tool result. A tool whose switch is off is not in the
// published list, so the argument check passes over it and the refusal in mcp_tools_call is what
// answers.
constexpr const char* kModifyRefused = "当前未授权 Agent 修改素材库（请在设置 → Agent 中开启）";
constexpr const char* kToolsRefused = "当前未授权 Agent 运行工具（请在设置 → Agent 中开启）";

// The id goes back just as it came, whatever its JSON type, because the client pairs replies with
// requests by it. tool_reply_text writes this same envelope by hand, so a change here has to be
// made there too.
Json result_reply(const Json& id, Json result) {
  return Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

// For failures of the protocol itself: unreadable JSON, an unknown method, a service that is
// switched off. A tool that fails is answered with a result instead, see tool_result.
Json error_reply(const Json& id, int code, const std::string& message) {
  return Json{{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

// The id stays null when none could be had from the text that failed to parse.
Json parse_error_reply(const Json& id = nullptr) { return error_reply(id, -32700, "Parse error"); }

Json typed(const char* type) { return Json{{"type", type}}; }

// `type` is set last, so it wins over a member of that name in `further`.
Json typed(const char* type, Json further) {
  further["type"] = type;
  return further;
}

// A tool that lists its members takes no others: the schema says so, and
// the check below refuses a member it does not name rather than let the
// call succeed with it ignored.
Json tool(const char* name, const char* description, Json properties, Json required = nullptr) {
  // Has to be read before the next line moves `properties` away. A tool with no properties leaves
  // its schema open: list_tags called with {"x": 1} runs and ignores x.
  const bool listed = !properties.empty();
  Json schema = {{"properties", std::move(properties)}, {"type", "object"}};
  if (listed) schema["additionalProperties"] = false;
  // Null means that nothing is required, and the word is then left out of the schema.
  if (!required.is_null()) schema["required"] = std::move(required);
  return Json{{"description", description}, {"inputSchema", std::move(schema)}, {"name", name}};
}

Json string_array() { return typed("array", {{"items", typed("string")}}); }

// A failure is still a JSON-RPC result, marked with isError and carrying the message as its text,
// so the calling model can read why the tool did not run. Success carries the answer printed as
// indented JSON inside one text member.
Json tool_result(Result<Json> outcome) {
  if (!outcome) {
    return Json{{"content", Json::array({{{"text", outcome.error().joined()}, {"type", "text"}}})}, {"isError", true}};
  }
  return Json{{"content", Json::array({{{"text", pretty_json(*outcome)}, {"type", "text"}}})}};
}

// ---------------------------------------------------------------------------
// Checking arguments against the published input schemas. Only the schema
// words the tool list uses are known here: type (object, array, string,
// integer), properties, additionalProperties (false), required, items, enum,
// minimum and maximum.

const char* type_name(const std::string& type) {
  // Asked only after has_type said no, which it does for these four types alone, so the empty text
  // does not show up in a message.
  if (type == "string") return "字符串";
  if (type == "integer") return "整数";
  if (type == "array") return "数组";
  if (type == "object") return "对象";
  return "";
}

bool has_type(const Json& value, const std::string& type) {
  if (type == "string") return value.is_string();
  // json_int decides what counts as an integer here, in the range check and where the tools read
  // their arguments, so the three agree.
  if (type == "integer") return json_int(value).has_value();
  if (type == "array") return value.is_array();
  if (type == "object") return value.is_object();
  // A type word not known here lets the value through.
  return true;
}

// The subject of a message, ready for its verb: "参数 limit " or "工具参数".
std::string named(const std::string& where) { return where.empty() ? "工具参数" : "参数 " + where + " "; }

// A bound the schema does not give is open on that side. With minimum 1 and maximum 5, a rating of
// 7 gives "参数 rating 必须在 1 到 5 之间".
std::optional<std::string> range_mismatch(const Json& schema, int64_t number, const std::string& where) {
  const auto low = json_int(json_member(schema, "minimum"));
  const auto high = json_int(json_member(schema, "maximum"));
  if ((!low || number >= *low) && (!high || number <= *high)) return std::nullopt;
  if (low && high) return named(where) + "必须在 " + std::to_string(*low) + " 到 " + std::to_string(*high) + " 之间";
  if (low) return named(where) + "不能小于 " + std::to_string(*low);
  // Only the upper bound can be left here: with neither bound the first test has returned, and the
  // cases with a lower one are answered above.
  return named(where) + "不能大于 " + std::to_string(*high);
}

// What is wrong with `value` under `schema`, named by its place in the
// arguments ("limit", "addTags[1]"); none when it fits.
std::optional<std::string> schema_mismatch(const Json& schema, const Json& value, const std::string& where) {
  // The checks stop at the first mismatch, so one message names one problem. The type comes first,
  // so that a value of the wrong kind is reported as that and not as a bad choice or range.
  const Json& type = json_member(schema, "type");
  if (type.is_string() && !has_type(value, type.get<std::string>()))
    return named(where) + "必须是" + type_name(type.get<std::string>());
  if (const Json& choices = json_member(schema, "enum"); choices.is_array()) {
    if (std::find(choices.begin(), choices.end(), value) == choices.end()) {
      std::string listed;
      for (const Json& choice : choices) listed += (listed.empty() ? "" : "、") + text_or_empty(choice);
      return named(where) + "必须是以下之一：" + listed;
    }
  }
  // Runs for whatever json_int can read; a schema without bounds lets the number pass.
  if (auto number = json_int(value)) {
    if (auto mismatch = range_mismatch(schema, *number, where)) return mismatch;
  }
  // The element's place is added to the name: addTags of ["a", 3] fails as "参数 addTags[1] 必须是字符串".
  // The test for `items` also guards the lookup below, since reading a missing key of a const
  // value with [] is undefined.
  if (value.is_array() && json_member(schema, "items").is_object()) {
    for (size_t i = 0; i < value.size(); ++i) {
      if (auto mismatch = schema_mismatch(schema["items"], value[i], where + "[" + std::to_string(i) + "]"))
        return mismatch;
    }
  }
  if (!value.is_object()) return std::nullopt;
  // Only presence is tested here. A required text given as null gets past this step and is refused
  // by the type check of its property below.
  if (const Json& required = json_member(schema, "required"); required.is_array()) {
    for (const Json& key : required) {
      if (key.is_string() && !value.contains(key.get<std::string>()))
        return "缺少必需参数 " + (where.empty() ? "" : where + ".") + key.get<std::string>();
    }
  }
  if (const Json& properties = json_member(schema, "properties"); properties.is_object()) {
    // Walks the schema's properties and not the given ones, so a member that was left out is
    // skipped and an unknown one is left to the next step.
    for (const auto& [key, property] : properties.items()) {
      auto it = value.find(key);
      if (it == value.end()) continue;
      if (auto mismatch = schema_mismatch(property, *it, where.empty() ? key : where + "." + key)) return mismatch;
    }
    // The message lists what would have been accepted: get_asset with {"id": 1, "x": 2} gives
    // "不支持参数 x，可用的参数：id". It comes after the checks of the known members, so a bad value among
    // those is reported first.
    if (json_member(schema, "additionalProperties") == false) {
      for (const auto& [key, member] : value.items()) {
        if (properties.contains(key)) continue;
        std::string names;
        for (const auto& [known, property] : properties.items()) names += (names.empty() ? "" : "、") + known;
        return "不支持参数 " + (where.empty() ? "" : where + ".") + key + "，可用的参数：" + names;
      }
    }
  }
  return std::nullopt;
}

// The arguments of a published tool checked against its input schema; a
// tool that is not published (unknown, or not permitted) is left to the
// call, which says why it does not run.
Status check_tool_arguments(bool allow_modify, bool allow_tools, const std::string& name, const Json& arguments) {
  // The list is built with the caller's own switches, so a call is held to the same schema a
  // client with these permissions was shown.
  for (const Json& listed : mcp_tools_list(allow_modify, allow_tools)) {
    if (listed["name"] != name) continue;
    // Arguments may be left out of a call: that is an empty object.
    static const Json kNoArguments = Json::object();
    // Leaving the arguments out does not get round the required ones: get_asset called without any
    // fails with "缺少必需参数 id".
    const Json& given = arguments.is_null() ? kNoArguments : arguments;
    if (auto mismatch = schema_mismatch(listed["inputSchema"], given, "")) return UserError(*mismatch);
    return {};
  }
  return {};
}

// The lookups that can refuse the call come ahead of the first change, because the changes are
// separate router calls and a later failure returns without undoing the earlier ones. Arguments
// that are left out change nothing.
Result<Json> update_asset(AppState& state, int64_t id, const Json& arguments) {
  // The router's changes pass over an id that names nothing, which would
  // answer success with nothing changed.
  auto found = call_router(state, "get", {id});
  if (!found) return std::move(found).error();
  if (found->is_null()) return UserError("素材 " + std::to_string(id) + " 不存在");
  // A project that does not exist fails the tool before anything changed.
  if (auto project = json_int(json_member(arguments, "projectId"))) {
    TOVI_ASSIGN_OR_RETURN(std::vector<int64_t> absent, absent_ids(state, "projects", Json::array({*project})));
    if (!absent.empty()) return absent_error("项目", absent);
  }
  const Json ids = Json::array({id});
  Json patch = Json::object();
  // A field that is left out stays out of the patch, while an empty text goes in as a value.
  for (const char* key : {"note", "prompt", "model"}) {
    if (json_member(arguments, key).is_string()) patch[key] = json_member(arguments, key);
  }
  if (!patch.empty()) TOVI_TRY(call_router(state, "update", {ids, patch}));
  if (auto rating = json_int(json_member(arguments, "rating"))) {
    // Brings the rating into 0 to 5: -3 becomes 0 and 9 becomes 5. The published schema already
    // refuses such values, so this matters only if its bounds change.
    const int64_t bounded = *rating < 1 ? 0 : std::min<int64_t>(*rating, 5);
    TOVI_TRY(call_router(state, "setRating", {ids, bounded}));
  }
  if (const Json& tags = json_member(arguments, "addTags"); tags.is_array()) {
    for (const Json& tag : tags) {
      if (!tag.is_string()) continue;
      // Tags are trimmed before they are added, so " red " is added as "red" and one of spaces
      // alone is dropped without an error.
      const std::string trimmed = trim_unicode_space(tag.get<std::string>());
      if (!trimmed.empty()) TOVI_TRY(call_router(state, "addTag", {ids, trimmed}));
    }
  }
  if (auto project = json_int(json_member(arguments, "projectId"))) {
    TOVI_TRY(call_router(state, "addToProject", {ids, *project}));
  }
  // Read again after the changes, so that the reply shows the asset as it now stands and not the
  // copy fetched at the start.
  return call_router(state, "get", {id});
}

Json dispatch_method(AppState& state, const Json& id, const std::string& method, const Json& params,
                     const std::string& transport) {
  // Loaded for each request and not kept for the session, so a switch turned off in the settings
  // takes effect on a connection already open.
  const LocalAgentConfig config = load_local_agent_switches(state);
  // Comes before the method is looked at, so even ping and initialize are refused while the
  // service is off. The code lies in the range JSON-RPC leaves to servers.
  if (!config.mcpEnabled) return error_reply(id, -32001, "MCP 服务已在 ToviDesign 设置中关闭");
  if (method == "ping") return result_reply(id, Json::object());
  if (method == "initialize") {
    const Json& info = json_member(params, "clientInfo");
    const Json& name = json_member(info, "name");
    const Json& version = json_member(info, "version");
    record_agent_client(state, name.is_string() ? name.get<std::string>() : "MCP Client",
                        version.is_string() ? version.get<std::string>() : "", transport, false);
    const Json& asked = json_member(params, "protocolVersion");
    // The version the client asks for is echoed without being compared to a list; 2024-11-05
    // stands in when it is missing, empty or not a text.
    const std::string protocol =
        asked.is_string() && !asked.get<std::string>().empty() ? asked.get<std::string>() : "2024-11-05";
    return result_reply(id, Json{{"capabilities", {{"tools", {{"listChanged", false}}}}},
                                 {"protocolVersion", protocol},
                                 {"serverInfo", {{"name", "ToviDesign"}, {"version", kAppVersion}}}});
  }
  if (method == "tools/list") {
    // Tools behind a switch that is off are left out here, and mcp_tools_call refuses them again
    // if a client calls them anyway.
    return result_reply(id, Json{{"tools", mcp_tools_list(config.allowModify, config.allowTools)}});
  }
  if (method == "tools/call") {
    const Json& name = json_member(params, "name");
    // Recorded before the tool runs, so a call that fails is recorded as well.
    record_agent_client(state, "MCP Agent", "", transport, true);
    // A name that is missing or not a text becomes the empty name, which matches no tool and ends
    // as an unknown one.
    auto outcome = mcp_tools_call(state, config.allowModify, config.allowTools,
                                  name.is_string() ? name.get<std::string>() : "", json_member(params, "arguments"));
    return result_reply(id, tool_result(std::move(outcome)));
  }
  // A method that is not a text arrives here as the empty name and gets this answer too.
  return error_reply(id, -32601, "Method not found: " + method);
}

// The reply to a tool call whose answer is text: the text laid out for
// people and escaped into the result's one text member piece by piece,
// each piece of the answer freed once it is turned, so that a search
// listing every hit is never a document nor held twice.
JsonText tool_reply_text(const Json& id, Result<JsonText> outcome) {
  // An error is short, so it takes the ordinary way through a JSON value.
  if (!outcome) return JsonText{{to_compact(result_reply(id, tool_result(std::move(outcome).error())))}};
  JsonText reply;
  // Opens the envelope up to the quote that starts the text member; the last piece closes that
  // quote and the brackets. Between them only escaped content may be added, or the reply stops
  // being valid JSON.
  reply.pieces.push_back("{\"id\":" + to_compact(id) + ",\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"");
  // Lives outside the callback because a piece can end in the middle of the document, and the
  // layout has to go on from there with the next one.
  JsonPrettyLayout layout;
  std::string laid_out;
  take_pieces(*outcome, [&](std::string_view piece) {
    laid_out.clear();
    append_pretty_json(layout, piece, laid_out);
    // A new string for each piece, since it is moved into the reply, while laid_out is cleared and
    // its memory used again.
    std::string escaped;
    // Half as much again leaves room for the backslashes that quotes and line breaks gain.
    escaped.reserve(laid_out.size() + laid_out.size() / 2);
    append_json_string_content(escaped, laid_out);
    reply.pieces.push_back(std::move(escaped));
    return true;
  });
  reply.pieces.push_back("\",\"type\":\"text\"}]}}");
  return reply;
}

// The search tool's call, answered as text; any other message as its
// value printed.
JsonText dispatch_method_text(AppState& state, const Json& id, const std::string& method, const Json& params,
                              const std::string& transport) {
  const Json& name = json_member(params, "name");
  if (method == "tools/call" && name.is_string() && name.get<std::string>() == "search_assets") {
    const LocalAgentConfig config = load_local_agent_switches(state);
    // With the service off this falls through to dispatch_method, which gives the refusal, so that
    // answer is made in one place.
    if (config.mcpEnabled) {
      record_agent_client(state, "MCP Agent", "", transport, true);
      const Json& arguments = json_member(params, "arguments");
      // This path does not go through mcp_tools_call, so it has to record the client and check the
      // arguments itself. A rule added for tool calls there is needed here as well.
      Status checked = check_tool_arguments(config.allowModify, config.allowTools, "search_assets", arguments);
      if (!checked) return tool_reply_text(id, std::move(checked).error());
      return tool_reply_text(id, call_router_text(state, "list", {search_assets_list_args(arguments)}));
    }
  }
  return JsonText{{to_compact(dispatch_method(state, id, method, params, transport))}};
}

// Writes one reply line and flushes it; the error of a failed write.
Status write_reply_line(JsonText& reply) {
  // A short write makes the callback return false, which is what marks the reply as not whole.
  const bool whole = take_pieces(
      reply, [](std::string_view piece) { return std::fwrite(piece.data(), 1, piece.size(), stdout) == piece.size(); });
  if (!whole) return UserError(std::string("写入标准输出失败：") + std::strerror(errno));
  // The line break ends the message for the client. The flush is needed because standard output to
  // a pipe is held back in a buffer, and the client would wait for a reply that has not left the
  // process.
  if (std::fputc('\n', stdout) == EOF || std::fflush(stdout) != 0)
    return UserError(std::string("写入标准输出失败：") + std::strerror(errno));
  return {};
}

// The reply to one stdio line, or none. Lines are read one at a time, so
// a costly one finds the floor free of all before it.
std::optional<JsonText> answer_line(AppState& state, JsonFloor& floor, std::string_view line) {
  // Handed to the reader so that a refused line can still be answered under its own id where one
  // was found; otherwise it stays null.
  Json refused_id;
  auto reading = read_json_at(line, JsonDoor{floor, std::chrono::milliseconds(0)}, &refused_id);
  if (!reading) return JsonText{{to_compact(parse_error_reply(refused_id))}};
  // Declared after the reading, so that it is freed before the reading
  // gives its share of the floor back.
  const Json document = std::move(reading->value);
  const Json* parsed = &document;
  // A batch gets the answer the HTTP transport gives it, rather than being
  // taken for one message without an id and left unanswered.
  if (parsed->is_array()) {
    // The replies of a batch go into one array, so its messages are handled as values, searches
    // included, and not as pieces of text.
    Json replies = Json::array();
    for (const Json& message : *parsed) {
      if (auto reply = handle_mcp_message(state, message, "stdio")) replies.push_back(std::move(*reply));
    }
    // An empty batch, or one of notifications alone, is answered with nothing rather than with an
    // empty array.
    if (replies.empty()) return std::nullopt;
    return JsonText{{to_compact(replies)}};
  }
  return handle_mcp_message_text(state, *parsed, "stdio");
}

}  // namespace

// Bytes that are not valid UTF-8 are replaced, because the strict mode of dump would throw on
// them. Characters beyond ASCII are printed as they are.
std::string pretty_json(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

// What is written here is enforced, not just shown: check_tool_arguments refuses members and
// values these schemas do not allow. A new argument has to be added here before the code that
// reads it can receive one.
Json mcp_tools_list(bool allow_modify, bool allow_tools) {
  Json tools = Json::array();
  // The default of 40 for `limit` is only information for the client; search_assets_list_args is
  // what applies it.
  tools.push_back(tool(
      "search_assets",
      "Search local ToviDesign library assets by keyword, visual description, kind, color hue, orientation, tag, or "
      "minimum rating.",
      {{"hue", typed("string", {{"description", "Color hue name (红/橙/黄/绿/青/蓝/紫/粉/黑/白/灰)"}})},
       {"kind", typed("string", {{"enum", {"image", "video", "audio"}}})},
       {"limit", typed("integer", {{"default", 40}})},
       {"orient", typed("string", {{"enum", {"h", "v", "s"}}})},
       {"project", typed("integer", {{"description", "Optional project id"}})},
       {"q", typed("string", {{"description", "Keyword, prompt text, or Chinese-CLIP visual description"}})},
       {"rating", typed("integer", {{"maximum", 5}, {"minimum", 1}})},
       {"tag", typed("string")}}));
  tools.push_back(tool("get_asset",
                       "Get full metadata, prompt, model, tags, projects, resolution, and file path for a ToviDesign "
                       "asset ID.",
                       {{"id", typed("integer")}}, {"id"}));
  tools.push_back(
      tool("list_projects", "List projects, sources, and library summary counts in ToviDesign.", Json::object()));
  tools.push_back(tool("list_tags", "List all tags used in ToviDesign.", Json::object()));
  tools.push_back(tool("list_boards", "List creative boards stored in ToviDesign.", Json::object()));
  // Board ids are texts, unlike the integer ids of assets and projects.
  tools.push_back(tool("get_zurar", "Get board details and placed asset references by board ID.",
                       {{"id", typed("string")}}, {"id"}));
  // Leaving a tool out only hides it; the refusal itself is in mcp_tools_call.
  if (allow_modify) {
    // Only the id is required, so a call can change a single field.
    tools.push_back(tool("update_asset",
                         "Update asset tags, rating, note, prompt, model, or move into a project. Deleting assets is "
                         "strictly disabled.",
                         {{"addTags", string_array()},
                          {"id", typed("integer")},
                          {"model", typed("string")},
                          {"note", typed("string")},
                          {"projectId", typed("integer")},
                          {"prompt", typed("string")},
                          {"rating", typed("integer", {{"maximum", 5}, {"minimum", 0}})}},
                         {"id"}));
    tools.push_back(tool("import_paths",
                         "Import local file or folder paths into ToviDesign library without deleting originals.",
                         {{"paths", string_array()}, {"projectId", typed("integer")}}, {"paths"}));
  }
  if (allow_tools) {
    // `options` names no members of its own, so whatever the tool understands passes the check.
    // The two members that protect the original are set in mcp_tools_call.
    tools.push_back(tool("run_tool",
                         "Run a built-in ToviDesign media tool (e.g. compress, convert, resize, palette) on an asset. "
                         "Always saves output as a new version/copy and never overwrites originals.",
                         {{"assetIds", typed("array", {{"items", typed("integer")}})},
                          {"options", typed("object")},
                          {"tool", typed("string", {{"description",
                                                     "Tool identifier, e.g. compress, convert, resize, palette, "
                                                     "privacy"}})}},
                         {"tool", "assetIds"}));
  }
  return tools;
}

// Fills in a value for each filter, so what was left out arrives as an empty text, or as 0 for the
// rating. A project id replaces the view of all assets, and the offset is fixed at 0, so a search
// returns the first hits only.
Json search_assets_list_args(const Json& arguments) {
  Json view = {{"type", "all"}};
  if (auto project = json_int(json_member(arguments, "project"))) view = Json{{"id", *project}, {"type", "project"}};
  Json args = {{"view", view}, {"offset", 0}};
  for (const char* key : {"q", "kind", "hue", "orient", "tag"}) args[key] = text_or_empty(json_member(arguments, key));
  args["rating"] = json_int(json_member(arguments, "rating")).value_or(0);
  auto limit = json_int(json_member(arguments, "limit"));
  // The schema sets no bounds on the limit, so it is bounded here: 500 becomes 200, 0 becomes 1,
  // and none given becomes 40.
  args["limit"] = limit ? std::clamp<int64_t>(*limit, 1, 200) : 40;
  return args;
}

Result<Json> mcp_tools_call(AppState& state, bool allow_modify, bool allow_tools, const std::string& name,
                            const Json& arguments) {
  // Has to come first: for a published tool it has settled types and required members before
  // anything is read. Names that are not published pass through and are refused further down.
  TOVI_TRY(check_tool_arguments(allow_modify, allow_tools, name, arguments));
  if (name == "search_assets") return call_router(state, "list", {search_assets_list_args(arguments)});
  if (name == "get_asset") {
    auto id = json_int(json_member(arguments, "id"));
    if (!id) return UserError("需要有效的整数 id");
    return call_router(state, "get", {*id});
  }
  if (name == "list_projects") return call_router(state, "stats", {});
  if (name == "list_tags") return call_router(state, "allTags", {});
  if (name == "list_boards") return call_router(state, "zurarList", {});
  if (name == "get_zurar") {
    const Json& id = json_member(arguments, "id");
    if (!id.is_string()) return UserError("需要画板 id");
    return call_router(state, "zurarGet", {id});
  }
  if (name == "update_asset") {
    // Reached with the switch off because the check above lets unpublished tools by; this is the
    // line that keeps the library from being changed.
    if (!allow_modify) return UserError(kModifyRefused);
    auto id = json_int(json_member(arguments, "id"));
    if (!id) return UserError("需要有效的素材 id");
    return update_asset(state, *id, arguments);
  }
  if (name == "import_paths") {
    if (!allow_modify) return UserError(kModifyRefused);
    const Json& paths = json_member(arguments, "paths");
    if (!paths.is_array()) return UserError("需要 paths 字符串数组");
    // Without a project the mode is "none"; with one, the options are replaced as a whole and
    // carry only the project id.
    Json options = {{"mode", "none"}};
    if (auto project = json_int(json_member(arguments, "projectId"))) options = Json{{"projectId", *project}};
    return call_router(state, "addPaths", {paths, options});
  }
  if (name == "run_tool") {
    if (!allow_tools) return UserError(kToolsRefused);
    const Json& tool_id = json_member(arguments, "tool");
    if (!tool_id.is_string()) return UserError("需要指定 tool 名称");
    const Json& asset_ids = json_member(arguments, "assetIds");
    if (!asset_ids.is_array()) return UserError("需要 assetIds 数组");
    // A copy, since the caller's arguments are const and two members are set on it below. Options
    // that are left out become an empty object.
    Json options = json_member(arguments, "options").is_object() ? json_member(arguments, "options") : Json::object();
    // Set after the client's options are copied, so they win: {"overwrite": true} still reaches
    // the tool as false. Setting them earlier would let a client have the original replaced.
    options["overwrite"] = false;
    options["keepOriginal"] = true;
    return call_router(state, "toolboxRun", {tool_id, asset_ids, options});
  }
  return UserError("未知工具：" + name);
}

namespace {

// A message that asks for an answer: its id and method. Notifications and
// what is not an object get none.
struct McpAsk {
  // Points into the message that was asked about, so that message has to outlive this value.
  const Json* id = nullptr;
  std::string method;
};

// The presence of the id decides, not its value: an id of null still counts as a request and is
// answered.
std::optional<McpAsk> mcp_ask(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto id = message.find("id");
  if (id == message.end()) return std::nullopt;
  const Json& method_value = json_member(message, "method");
  McpAsk ask{&*id, method_value.is_string() ? method_value.get<std::string>() : ""};
  // This notification gets no reply even when a client sends it with an id.
  if (ask.method == "notifications/initialized") return std::nullopt;
  return ask;
}

}  // namespace

std::optional<Json> handle_mcp_message(AppState& state, const Json& message, const std::string& transport) {
  auto ask = mcp_ask(message);
  if (!ask) return std::nullopt;
  return dispatch_method(state, *ask->id, ask->method, json_member(message, "params"), transport);
}

// Differs from handle_mcp_message in the form of the answer: the reply is already printed, and a
// search never becomes one JSON value.
std::optional<JsonText> handle_mcp_message_text(AppState& state, const Json& message, const std::string& transport) {
  auto ask = mcp_ask(message);
  if (!ask) return std::nullopt;
  return dispatch_method_text(state, *ask->id, ask->method, json_member(message, "params"), transport);
}

namespace {

// Reads in chunks that need not match lines, so `pending` keeps an unfinished line until the rest
// arrives. One floor serves the whole session.
Status serve_lines(AppState& state) {
  JsonFloor floor;
  char chunk[65536];
  std::string pending;
  bool at_end = false;
  while (!at_end) {
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0) {
      // A signal interrupted the read before any data came; this is not an error, so it is tried
      // again.
      if (errno == EINTR) continue;
      return UserError(std::string("读取标准输入失败：") + std::strerror(errno));
    }
    if (n == 0)
      at_end = true;
    else
      pending.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      const size_t lf = pending.find('\n', start);
      // Without a line break the rest waits for more input, except at the end, where it is taken
      // as the last line. For "a\nb" followed by the end of input, "a" is answered first and then
      // "b".
      if (lf == std::string::npos && !at_end) break;
      const size_t stop = lf == std::string::npos ? pending.size() : lf;
      // At the end of input with nothing left over. An empty line that does have its break goes on
      // and is skipped below.
      if (stop == start && lf == std::string::npos) break;
      // Read where it lies: a copy would double what a large line holds.
      std::string_view line(pending.data() + start, stop - start);
      start = lf == std::string::npos ? pending.size() : lf + 1;
      // Clients that end lines with CR LF are accepted.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Ends the whole session with an error, while a line that is valid text but bad JSON only
      // gets an error reply.
      if (!is_valid_utf8(line)) return UserError("标准输入不是有效的 UTF-8 文本");
      const std::string_view text = trim_unicode_space_view(line);
      if (text.empty()) continue;
      if (auto reply = answer_line(state, floor, text)) {
        TOVI_TRY(write_reply_line(*reply));
      }
    }
    // Done after the inner loop because the views of the lines point into `pending`, and erasing
    // earlier would shift the text under them. It also moves the remaining bytes once per read and
    // not once per line.
    pending.erase(0, start);
  }
  return {};
}

}  // namespace

// The library is opened before any input is read, so a failure to open ends the call without a
// single reply.
Status serve_mcp_stdio(LibraryOpener open_library) {
  auto opened = open_library();
  if (!opened) return std::move(opened).error();
  Status served = serve_lines(*opened);
  // The session ended in order: the record of the start's check may name
  // the files again, changed by nothing but this session's own commits.
  (void)renew_check_record(opened->db, opened->data_dir);
  // The outcome of the renewal is dropped, so the caller learns how the serving itself ended.
  return served;
}

}  // namespace tovi
