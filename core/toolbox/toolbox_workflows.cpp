/*
 * Keeps named sequences of tool steps as JSON records in the tool_flows table and works out
 * whether each can run at the moment. save_flow checks and inserts a record, and import_flow
 * passes a picked file through it, so both follow the same rules. load_flow reads a record back
 * for export_flow. Availability is not stored: list_flows has flow_step_requirements work it out
 * on each call, since tool switches and capabilities can change after saving.
 */
#include "core/toolbox/toolbox_workflows.h"

#include <unistd.h>

#include <atomic>
#include <string_view>
#include <system_error>

#include "core/toolbox/tool_catalog.h"
#include "core/toolbox/tool_state.h"
#include "core/toolbox/toolbox_capabilities.h"
#include "core/toolbox/toolbox_process.h"
#include "shared/files.h"
#include "shared/platform_desktop.h"
#include "shared/text.h"

namespace tovi {
namespace fs = std::filesystem;
namespace {

// The catalogue tools a flow may run: those that need no drawing, no
// reading and no extra file of the user's in between.
constexpr std::string_view kFlowTools[] = {"compress", "convert", "resize", "crop", "collage", "privacy", "cutout",
                                           "upscale",  "video",   "trim",   "gif",  "audio",   "frame",   "live"};

// Counted in characters, not bytes, and used for tag steps as well as flow names. The messages in
// save_flow spell out this limit and the step limit, so they have to change together.
constexpr size_t kMaxNameChars = 100;
constexpr size_t kMaxSteps = 20;
constexpr uintmax_t kMaxFlowFileBytes = 262143;

// Distinct ids for saves within one millisecond; the first save ends in "-1".
std::atomic<uint64_t> g_flow_id_counter{1};

// Checks the type and its value only. A tool step's "options" are saved as they came and are
// judged later, through check_tool_option.
bool step_is_valid(const Json& step) {
  const Json& type = json_member(step, "type");
  if (!type.is_string()) return false;
  // The string check above must come first, as get_ref fails on another JSON type.
  const std::string& kind = type.get_ref<const std::string&>();
  const Json& value = json_member(step, "value");
  if (kind == "tool") return is_one_of(value, kFlowTools);
  if (kind == "tag") {
    if (!value.is_string()) return false;
    // Measured after trimming, so a tag of nothing but spaces is refused.
    const size_t chars = char_count(trim_unicode_space(value.get<std::string>()));
    return chars >= 1 && chars <= kMaxNameChars;
  }
  if (kind == "rating") {
    const auto rating = json_int(value);
    // Both ends count, so a rating of 0 is a valid step.
    return rating && *rating >= 0 && *rating <= 5;
  }
  if (kind == "project") {
    const auto project = json_int(value);
    return project && *project >= 1;
  }
  // An export step needs no value; a type not handled so far is refused here.
  return kind == "export";
}

std::string new_flow_id() {
  // The process id separates two processes that save in the same millisecond, the counter two
  // saves within one process.
  return std::to_string(now_ms()) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(g_flow_id_counter.fetch_add(1));
}

}  // namespace

Result<Json> list_flows(AppState& state, const Json& options) {
  // Only a JSON true counts; an absent member or a number such as 1 means no picker.
  const bool picker = json_member(options, "nativePicker") == true;
  Json list = Json::array();
  {
    TOVI_ASSIGN_OR_RETURN(auto rows, prepare(state.db, "SELECT data FROM tool_flows ORDER BY name"));
    TOVI_TRY(for_each_row(rows, [&](Stmt& row) -> Status {
      // A record that does not parse ends the whole listing with its error.
      TOVI_ASSIGN_OR_RETURN(Json flow, parse_json(row.text(0)));
      Json summary = flow_step_requirements(state, flow, picker);
      // Adding members to JSON that is not an object would fail, so such a record is listed
      // without them. The additions go into the reply only, not into the table.
      if (flow.is_object()) {
        flow["available"] = summary["available"];
        flow["reason"] = summary["reason"];
        flow["requirements"] = summary["requirements"];
      }
      list.push_back(std::move(flow));
      return {};
    }));
  }
  Json projects = Json::array();
  {
    TOVI_ASSIGN_OR_RETURN(auto rows, prepare(state.db, "SELECT id,name FROM projects ORDER BY name"));
    TOVI_TRY(for_each_row(rows, [&](Stmt& row) {
      projects.push_back(Json{{"id", row.int64(0)}, {"name", row.text(1)}});
    }));
  }
  auto undo = get_tool_state(state, "undo");
  if (!undo) return std::move(undo).error();
  // "undo" tells only whether something is there to undo: an empty array or another type gives
  // false.
  return Json{
      {"list", std::move(list)}, {"projects", std::move(projects)}, {"undo", undo->is_array() && !undo->empty()}};
}

// Deleting an id that does not exist matches no row, which SQL does not treat as an error, so the
// call can be repeated.
Result<Json> remove_flow(AppState& state, const std::string& id) {
  auto remove = prepare(state.db, "DELETE FROM tool_flows WHERE id=?");
  if (!remove) return std::move(remove).error();
  remove->bind(1, id);
  TOVI_TRY(remove->run());
  return Json(nullptr);
}

Result<Json> import_flow(AppState& state, const JsonArgs& args) {
  auto flow = pick_json_file(args, 0, kMaxFlowFileBytes, "动作文件过大");
  if (!flow) return std::move(flow).error();
  // The outer result holds a failure, the inner one is empty when no file was chosen; that returns
  // null and saves nothing.
  if (!*flow) return Json(nullptr);
  // An id in the file is ignored because save_flow makes a new one, so importing the same file
  // twice gives two flows.
  return save_flow(state, **flow);
}

Result<Json> export_flow(AppState& state, const JsonArgs& args) {
  // Loaded before the picker opens, so an unknown id fails without asking for a path.
  auto flow = load_flow(state, text_or_empty(arg_at(args, 0)));
  if (!flow) return std::move(flow).error();
  auto picked = pick_path("save", {}, host_choice(args, 1));
  if (!picked) return std::move(picked).error();
  if (!*picked) return Json(nullptr);
  // With the replace handler, invalid UTF-8 becomes a replacement character; the default handler
  // would throw.
  const std::string text = flow->dump(2, ' ', false, Json::error_handler_t::replace);
  TOVI_TRY(write_file_atomic(**picked, text));
  return Json(true);
}

// A database failure and an absent row give the user the same message, but a failure keeps its
// cause wrapped inside.
Result<Json> load_flow(AppState& state, const std::string& id) {
  auto read = prepare(state.db, "SELECT data FROM tool_flows WHERE id=?");
  if (!read) return UserError::wrap("动作不存在", read.error());
  read->bind(1, id);
  auto data = query_one(*read, [](Stmt& row) { return row.text(0); });
  if (!data) return UserError::wrap("动作不存在", data.error());
  if (!*data) return UserError("动作不存在");
  return parse_json(**data);
}

// Always inserts under a new id, so saving a changed flow adds a second one beside the first.
Result<Json> save_flow(AppState& state, const Json& flow) {
  const std::string name = trim_unicode_space(member_text(flow, "name"));
  const size_t name_chars = char_count(name);
  if (name_chars == 0 || name_chars > kMaxNameChars) return UserError("请输入动作名称（最多 100 字）");
  const Json& steps = json_member(flow, "steps");
  if (!steps.is_array()) return UserError("缺少动作步骤");
  if (steps.empty() || steps.size() > kMaxSteps) return UserError("支持 1–20 个步骤");
  for (const Json& step : steps)
    if (!step_is_valid(step)) return UserError("不支持的动作步骤：" + to_compact(json_member(step, "type")));
  // Built afresh from three members, so anything else at the top level of `flow` is dropped.
  Json record{{"id", new_flow_id()}, {"name", name}, {"steps", steps}};
  // No columns are named, so the values must follow the table's order. The name is stored beside
  // the JSON because list_flows sorts by that column.
  auto insert = prepare(state.db, "INSERT INTO tool_flows VALUES(?,?,?)");
  if (!insert) return std::move(insert).error();
  insert->bind(1, record["id"].get<std::string>()).bind(2, name).bind(3, to_compact(record));
  TOVI_TRY(insert->run());
  return record;
}

// An exact, case-sensitive match; a value that is not a string is simply not in the list.
bool is_one_of(const Json& value, std::span<const std::string_view> names) {
  if (!value.is_string()) return false;
  for (const std::string_view name : names)
    if (value.get_ref<const std::string&>() == name) return true;
  return false;
}

// Adds the tool's own requirements first, then one record for its on/off switch.
void append_tool_needs(AppState& state, Json& list, const std::string& tool_id, const Json& options,
                       const std::string& label, const std::string& reason) {
  Json needs = check_tool_option(state, tool_id, options);
  for (Json& record : needs["requirements"]) list.push_back(std::move(record));
  auto disabled = is_tool_disabled(state, tool_id);
  // If the switch cannot be read, the tool counts as unavailable.
  list.push_back(Json{
      {"id", "toolEnabled:" + tool_id}, {"label", label}, {"available", disabled && !*disabled}, {"reason", reason}});
}

// Only tool and export steps need anything; tag, rating and project steps add no record. A tool
// used in two steps is checked twice, since its options may differ.
Json flow_step_requirements(AppState& state, const Json& flow, bool picker_available) {
  Json list = Json::array();
  const Json& steps = json_member(flow, "steps");
  for (const Json& step : args_of(steps)) {
    // Stored or passed flows may hold malformed steps, which are passed over here rather than
    // reported.
    if (!step.is_object()) continue;
    const std::string type = member_text(step, "type");
    if (type == "tool") {
      const std::string tool_id = member_text(step, "value");
      append_tool_needs(state, list, tool_id, json_member(step, "options"), "动作中的工具开关",
                        "动作中的工具 " + tool_id + " 已关闭，请先在工具中心启用");
    } else if (type == "export") {
      list.push_back(requirement_record("filePicker", "文件选择器", picker_available, kFilePickerMissing));
    }
  }
  return requirement_summary(std::move(list));
}

}  // namespace tovi
