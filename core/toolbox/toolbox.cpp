/*
 * Builds the tool list, stores the on/off choice for tools, and routes toolbox method names to the
 * modules that do the work. Each row of `kRows` pairs a name with `toolbox_method` and a variant
 * number; that function switches on the number and hands the arguments on. `toolbox_methods` gives
 * out the same table that `run_toolbox_job` searches, so both routes reach the same handlers. A
 * toolbox name without a row gets an error chosen by its prefix, and a name outside the toolbox
 * gets no answer from the job runner.
 */
#include "core/toolbox/toolbox.h"

#include "core/runtime/diagnostics.h"
#include "core/toolbox/tool_catalog.h"
#include "core/toolbox/toolbox_capabilities.h"
#include "core/toolbox/toolbox_epub.h"
#include "core/toolbox/toolbox_flow_runs.h"
#include "core/toolbox/toolbox_formats.h"
#include "core/toolbox/toolbox_live.h"
#include "core/toolbox/toolbox_plugins.h"
#include "core/toolbox/toolbox_process.h"
#include "core/toolbox/toolbox_runs.h"
#include "core/toolbox/toolbox_upscale.h"
#include "core/toolbox/toolbox_vision_install.h"
#include "core/toolbox/toolbox_workflows.h"

namespace tovi {
namespace {

// Cuts the text at each comma and keeps empty pieces: "image,video" gives ["image","video"], and
// an empty text gives [""], not an empty array.
Json split_kinds(std::string_view kinds) {
  Json list = Json::array();
  for (;;) {
    const auto comma = kinds.find(',');
    // With no comma left, `comma` is npos and substr takes the whole rest, so the last piece needs
    // no case of its own.
    list.push_back(std::string(kinds.substr(0, comma)));
    if (comma == std::string_view::npos) return list;
    kinds.remove_prefix(comma + 1);
  }
}

// Makes one entry for each catalogue tool, in catalogue order. A missing component only marks its
// tool unavailable, but a switch that can't be read ends the whole listing with that error.
Result<Json> list_tools(AppState& state, const Json& options) {
  // Only JSON true counts as having a picker; options that are not an object mean false.
  const bool native_picker = options.is_object() && json_member(options, "nativePicker") == true;
  // The picker belongs to the request and not to a tool, so it is worked out once and repeated in
  // every entry.
  const bool configure_available =
      requirement_record("filePicker", "文件选择器", native_picker, kFilePickerMissing)["available"];
  Json entries = Json::array();
  for (const ToolDescriptor& tool : tool_catalogue()) {
    const std::string id(tool.id);
    Json setup = tool_setup(state, id);
    Json summary = tool_requirements(state, id);
    auto disabled = is_tool_disabled(state, id);
    if (!disabled) return std::move(disabled).error();
    // The type test comes first so that get<bool> is reached only for a boolean.
    const bool available = summary["available"].is_boolean() && summary["available"].get<bool>();
    // `userEnabled` is the user's choice alone, while `enabled` also needs the components. A tool
    // left on whose encoder is missing has `userEnabled` true but `enabled` and `available` false.
    // `required` repeats the text of `reason`.
    entries.push_back(Json{{"id", id},
                           {"group", tool.group},
                           {"name", tool.name},
                           {"description", tool.description},
                           {"kinds", split_kinds(tool.kinds)},
                           {"setup", std::move(setup)},
                           {"userEnabled", !*disabled},
                           {"enabled", !*disabled && available},
                           {"available", summary["available"]},
                           {"reason", summary["reason"]},
                           {"required", summary["reason"]},
                           {"requirements", summary["requirements"]},
                           {"configureAvailable", configure_available},
                           {"options", tool_options(state, id)}});
  }
  return entries;
}

// Checks the id against the catalogue before touching the database, so an unknown id never becomes
// a row. A tool is off when it has a row in `tool_disabled`. Anything but JSON true in `enable`
// switches the tool off.
Result<Json> toggle_tool(AppState& state, const Json& id_arg, const Json& enable) {
  // The string test must stand first: `||` then skips get<std::string>() for other JSON types.
  if (!id_arg.is_string() || !find_tool(id_arg.get<std::string>())) return UserError("未知工具");
  const std::string id = id_arg.get<std::string>();
  if (enable == true) {
    // Only a tool that can run may be switched on; switching off is always allowed.
    TOVI_TRY(require_available(tool_requirements(state, id)));
    // Deleting a row that isn't there still succeeds, so switching on a tool that is already on is
    // no error.
    auto remove = prepare(state.db, "DELETE FROM tool_disabled WHERE id=?");
    if (!remove) return std::move(remove).error();
    remove->bind(1, id);
    TOVI_TRY(remove->run());
  } else {
    // IGNORE lets a repeated switch-off succeed where the id would clash with a row already
    // stored.
    auto insert = prepare(state.db, "INSERT OR IGNORE INTO tool_disabled VALUES(?)");
    if (!insert) return std::move(insert).error();
    insert->bind(1, id);
    TOVI_TRY(insert->run());
  }
  // True means the change was stored, not that the tool is on: switching off returns it too.
  return Json(true);
}

// One value a row: the row's variant picks the case, so that no handler
// looks at the method name again.
enum class ToolboxMethod {
  // Values follow the order of declaration from 0, so kToggle is 2. Rows take theirs through
  // `as_variant`, so a new enumerator may go anywhere, but it needs both a row in `kRows` and a
  // case in `toolbox_method`.
  kList,
  kRun,
  kToggle,
  kModelInstall,
  kModelImport,
  kUpscaleConfigure,
  kFlows,
  kFlowSave,
  kFlowRun,
  kFlowUndo,
  kFlowRemove,
  kFlowImport,
  kFlowExport,
  kPlugins,
  kPluginImport,
  kPluginToggle,
  kPluginRemove,
  kPluginRun,
  kFormats,
  kFormatToggle,
  kPreview,
  kReaderPosition,
  kLiveInspect,
  kLivePreview,
  kLivePreviewRead,
};

// Handlers given `args` whole pick out their own arguments; for the others the positions are fixed
// here, so a change in a method's argument order must be made in its case.
Result<Json> toolbox_method(AppState& state, const MethodRow& row, const JsonArgs& args) {
  const Json& first = arg_at(args, 0);
  const Json& second = arg_at(args, 1);
  // There is no default case, so compilers that check enum switches can warn about an enumerator
  // left out.
  switch (static_cast<ToolboxMethod>(row.variant)) {
    case ToolboxMethod::kList:
      return list_tools(state, first);
    case ToolboxMethod::kRun:
      return run_tool_batch(state, text_or_empty(first), second, arg_at(args, 2));
    case ToolboxMethod::kToggle:
      return toggle_tool(state, first, second);
    case ToolboxMethod::kModelInstall:
      return install_vision_model(state, text_or_empty(first), second);
    // Answers with a fixed error and reads no argument. Keeping the row gives the caller this
    // explanation in place of the general unknown-operation message.
    case ToolboxMethod::kModelImport:
      return UserError("LaMa 模型导入需要 macOS Core ML 和 toolbox-lama 组件，当前平台不可用");
    case ToolboxMethod::kUpscaleConfigure:
      // A first argument that is not a boolean counts as false and raises no error.
      return configure_upscale(state, first.is_boolean() && first.get<bool>(), second);
    case ToolboxMethod::kFlows:
      return list_flows(state, first);
    case ToolboxMethod::kFlowSave:
      return save_flow(state, first);
    case ToolboxMethod::kFlowRun:
      return run_flow(state, text_or_empty(first), second, arg_at(args, 2));
    case ToolboxMethod::kFlowUndo:
      // Takes no argument from the caller, so the run to undo has to come from the stored state.
      return undo_flow_run(state);
    case ToolboxMethod::kFlowRemove:
      return remove_flow(state, text_or_empty(first));
    case ToolboxMethod::kFlowImport:
      return import_flow(state, args);
    case ToolboxMethod::kFlowExport:
      return export_flow(state, args);
    case ToolboxMethod::kPlugins:
      return list_plugins(state, first);
    case ToolboxMethod::kPluginImport:
      return import_plugin(state, args);
    case ToolboxMethod::kPluginToggle:
      return toggle_plugin(state, args);
    case ToolboxMethod::kPluginRemove:
      return remove_plugin(state, text_or_empty(first));
    case ToolboxMethod::kPluginRun:
      return run_plugin(state, args);
    case ToolboxMethod::kFormats:
      return list_formats(state, first);
    case ToolboxMethod::kFormatToggle:
      return toggle_format(state, args);
    case ToolboxMethod::kPreview:
      return preview_format(state, args);
    case ToolboxMethod::kReaderPosition:
      return save_reader_position(state, args);
    case ToolboxMethod::kLiveInspect:
      return live_inspect(state, args);
    case ToolboxMethod::kLivePreview:
      return live_preview(state, args);
    case ToolboxMethod::kLivePreviewRead:
      return read_live_preview(state, text_or_empty(first));
  }
  // Every case returns, so this is reached only when a row carries a number that matches no
  // enumerator.
  return unknown_method_error(row.name);
}

// Being constexpr, it can be used in the constant table below. `toolbox_method` casts the number
// back: kToggle goes in as 2 and comes out as kToggle.
constexpr int as_variant(ToolboxMethod method) { return static_cast<int>(method); }

// The toolbox names this build has a row for; every other name beginning
// with "toolbox" is answered by the families below.
constexpr MethodRow kRows[] = {
    {.name = "toolboxList", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kList)},
    {.name = "toolboxRun",
     .run = toolbox_method,
     .failure_code = DiagnosticCode::kToolboxFailed,
     .job = true,
     .variant = as_variant(ToolboxMethod::kRun)},
    {.name = "toolboxToggle", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kToggle)},
    {.name = "toolboxModelInstall",
     .run = toolbox_method,
     .job = true,
     .variant = as_variant(ToolboxMethod::kModelInstall)},
    {.name = "toolboxUpscaleConfigure", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kUpscaleConfigure)},
    {.name = "toolboxFlowRun",
     .run = toolbox_method,
     .failure_code = DiagnosticCode::kToolboxFailed,
     .job = true,
     .variant = as_variant(ToolboxMethod::kFlowRun)},
    {.name = "toolboxLivePreview",
     .run = toolbox_method,
     .job = true,
     .variant = as_variant(ToolboxMethod::kLivePreview)},
    {.name = "toolboxModelImport", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kModelImport)},
    {.name = "toolboxPluginRun",
     .run = toolbox_method,
     .failure_code = DiagnosticCode::kToolboxFailed,
     .job = true,
     .variant = as_variant(ToolboxMethod::kPluginRun)},
    // Saved flows and extensions.
    {.name = "toolboxFlows", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kFlows)},
    {.name = "toolboxFlowSave", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kFlowSave)},
    {.name = "toolboxFlowUndo", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kFlowUndo)},
    {.name = "toolboxFlowRemove", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kFlowRemove)},
    {.name = "toolboxFlowImport", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kFlowImport)},
    {.name = "toolboxFlowExport", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kFlowExport)},
    {.name = "toolboxPlugins", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kPlugins)},
    {.name = "toolboxPluginImport", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kPluginImport)},
    {.name = "toolboxPluginToggle", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kPluginToggle)},
    {.name = "toolboxPluginRemove", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kPluginRemove)},
    // Format extensions, the EPUB reader and Live Photo pairs.
    {.name = "toolboxFormats", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kFormats)},
    {.name = "toolboxFormatToggle", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kFormatToggle)},
    {.name = "toolboxPreview", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kPreview)},
    {.name = "toolboxReaderPosition", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kReaderPosition)},
    {.name = "toolboxLiveInspect", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kLiveInspect)},
    {.name = "toolboxLivePreviewRead", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kLivePreviewRead)},
};

// Ends in a space because the method name is appended: "toolboxFoo" gives "未知工具中心操作 toolboxFoo".
// The plugin text below stands alone and has no such space.
constexpr std::string_view kUnknownOperation = "未知工具中心操作 ";
constexpr std::string_view kUnknownPluginOperation = "未知插件操作";

}  // namespace

// The table has static storage, so it lasts as long as the program.
MethodRows toolbox_methods() { return kRows; }

// The texts are the ones `run_toolbox_job` uses, so keep prefixes and messages in step with it.
// `name_follows` goes with the message that ends in a space.
std::vector<MethodFamily> toolbox_method_families() {
  return {{.prefix = "toolbox", .unknown_message = kUnknownOperation, .name_follows = true},
          {.prefix = "toolboxPlugin", .unknown_message = kUnknownPluginOperation}};
}

// Gives the row's own result, an error for an unknown toolbox name, or nullopt. It doesn't look at
// the row's `job` flag, so any name in `kRows` will run here.
std::optional<Result<Json>> run_toolbox_job(AppState& state, const std::string& method, const JsonArgs& args) {
  if (const MethodRow* row = find_row(kRows, method)) return row->run(state, *row, args);
  // The longer prefix must be tested first: "toolboxPluginFoo" also begins with "toolbox" and
  // would otherwise get the general message.
  if (method.starts_with("toolboxPlugin")) return UserError(std::string(kUnknownPluginOperation));
  if (method.starts_with("toolbox")) return UserError(std::string(kUnknownOperation) + method);
  // An empty optional is not a failure: it tells the caller that the name doesn't belong to the
  // toolbox.
  return std::nullopt;
}

}  // namespace tovi
