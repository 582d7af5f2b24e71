#include "core/toolbox/toolbox.h"

#include "core/runtime/diagnostics.h"
#include "core/toolbox/toolbox_capabilities.h"
#include "core/toolbox/toolbox_plugins.h"
#include "core/toolbox/toolbox_process.h"
#include "core/toolbox/toolbox_runs.h"
#include "core/toolbox/toolbox_upscale.h"
#include "core/toolbox/toolbox_vision.h"
#include "core/toolbox/toolbox_vision_install.h"
#include "core/toolbox/toolbox_workflows.h"

namespace tovi {
namespace {

constexpr ToolDescriptor kCatalogue[] = {
    {"compress", "图片", "图片压缩", "PNG 无损优化，JPEG 和 WebP 支持质量调节。", "image"},
    {"convert", "图片", "格式转换", "导出 JPEG、WebP、HEIC、AVIF、PNG 或 TIFF。", "image"},
    {"resize", "图片", "图片缩放", "按最长边、百分比或指定宽高调整。", "image"},
    {"crop", "图片", "裁剪 / 旋转 / 翻转", "自由或比例裁剪、对准主体、旋转和镜像。", "image"},
    {"collage", "图片", "拼图", "多张图片横排、竖排或网格合成新素材。", "image"},
    {"ocr", "图片", "复制图中文字", "使用本机系统文字识别并选段复制。", "image"},
    {"privacy", "图片", "清除 EXIF / 位置", "无损清除 JPEG、PNG、WebP 的隐私元数据，保留图像方向和色彩配置。", "image"},
    {"cutout", "AI", "去背景", "本机 CPU 运行 BiRefNet lite，提取前景并保存透明或纯色背景副本。", "image"},
    {"upscale", "AI", "AI 高清放大", "用本机 Real-ESRGAN 进行 2×、4× 超分。", "image"},
    {"erase", "AI", "AI 橡皮擦", "本机 CPU 运行社区 LaMa ONNX 模型，修复涂抹区域并保存副本。", "image"},
    {"video", "视频与音频", "视频压缩", "将视频压缩为 H.264 MP4。", "video"},
    {"trim", "视频与音频", "视频截取", "按起止秒数导出指定片段。", "video"},
    {"gif", "视频与音频", "转 GIF", "导出带调色板的循环 GIF。", "video"},
    {"audio", "视频与音频", "提取音频", "将第一条音轨导出为 AAC 或 WAV。", "video"},
    {"frame", "视频与音频", "截取画面", "按指定时间点导出 PNG。", "video"},
    {"live", "视频与音频", "生成 Live Photo", "生成带匹配标识和关键帧时间轨的照片与视频。", "video"},
    {"caption", "视频与音频", "导出本机 SRT 字幕", "从已有本机语音转写导出独立 SRT 文件；不覆盖源音视频。", "video,audio"},
    {"palette", "图片", "提取调色板", "提取最多8种主要颜色，导出 ASE / GPL 色板和 HEX 色值。", "image"},
};

// Run before every toolbox method, so no migration is needed for them.
constexpr const char* kToolboxTables =
    "CREATE TABLE IF NOT EXISTS tool_disabled(id TEXT PRIMARY KEY);\n"
    " CREATE TABLE IF NOT EXISTS tool_results(asset_id INTEGER,input_id INTEGER,tool TEXT,created_at INTEGER,"
    "PRIMARY KEY(asset_id,input_id));";

Json split_kinds(std::string_view kinds) {
  Json list = Json::array();
  for (;;) {
    const auto comma = kinds.find(',');
    list.push_back(std::string(kinds.substr(0, comma)));
    if (comma == std::string_view::npos) return list;
    kinds.remove_prefix(comma + 1);
  }
}

// The setup record shown beside a tool: the model's status, the upscaler's
// setup, or null.
Json tool_setup(AppState& state, const std::string& tool_id) {
  if (tool_id == "cutout" || tool_id == "erase") return vision_model_status(state, tool_id);
  if (tool_id != "upscale") return nullptr;
  auto backend = resolve_upscale_backend(state);
  return backend ? describe_upscale_backend(*backend) : Json(nullptr);
}

Result<Json> list_tools(AppState& state, const Json& options) {
  const bool native_picker = options.is_object() && json_member(options, "nativePicker") == true;
  const bool configure_available = requirement_record("filePicker", "文件选择器", native_picker, kFilePickerMissing)["available"];
  Json entries = Json::array();
  for (const ToolDescriptor& tool : kCatalogue) {
    const std::string id(tool.id);
    Json setup = tool_setup(state, id);
    Json summary = tool_requirements(state, id);
    auto disabled = is_tool_disabled(state, id);
    if (!disabled) return std::move(disabled).error();
    const bool available = summary["available"].is_boolean() && summary["available"].get<bool>();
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

Result<Json> toggle_tool(AppState& state, const Json& id_arg, const Json& enable) {
  if (!id_arg.is_string() || !find_tool(id_arg.get<std::string>())) return UserError("未知工具");
  const std::string id = id_arg.get<std::string>();
  if (enable == true) {
    // Only a tool that can run may be switched on; switching off is always allowed.
    TOVI_TRY(require_available(tool_requirements(state, id)));
    auto remove = prepare(state.db, "DELETE FROM tool_disabled WHERE id=?");
    if (!remove) return std::move(remove).error();
    remove->bind(1, id);
    TOVI_TRY(remove->run());
  } else {
    auto insert = prepare(state.db, "INSERT OR IGNORE INTO tool_disabled VALUES(?)");
    if (!insert) return std::move(insert).error();
    insert->bind(1, id);
    TOVI_TRY(insert->run());
  }
  return Json(true);
}

enum class ToolboxMethod { kList, kRun, kToggle, kModelInstall, kUpscaleConfigure, kWorkflows, kPlugins };

MethodOutcome toolbox_method(AppState& state, const MethodRow& row, const JsonArgs& args) {
  if (auto tables = exec_batch(state.db, kToolboxTables); !tables) return MethodOutcome::err(std::move(tables).error());
  const Json& first = arg_at(args, 0);
  const Json& second = arg_at(args, 1);
  switch (static_cast<ToolboxMethod>(row.variant)) {
    case ToolboxMethod::kList:
      return MethodOutcome::from(list_tools(state, first));
    case ToolboxMethod::kRun:
      return MethodOutcome::from(run_tool_batch(state, text_or_empty(first), second, arg_at(args, 2)));
    case ToolboxMethod::kToggle:
      return MethodOutcome::from(toggle_tool(state, first, second));
    case ToolboxMethod::kModelInstall:
      return MethodOutcome::from(install_vision_model(state, text_or_empty(first), second));
    case ToolboxMethod::kUpscaleConfigure:
      return MethodOutcome::from(configure_upscale(state, first.is_boolean() && first.get<bool>(), second));
    case ToolboxMethod::kWorkflows:
      return MethodOutcome::from(toolbox_workflows_handle(state, std::string(row.name), args));
    case ToolboxMethod::kPlugins:
      return MethodOutcome::from(tool_plugins_command(state, std::string(row.name), args));
  }
  return MethodOutcome::not_mine();
}

constexpr int as_variant(ToolboxMethod method) { return static_cast<int>(method); }

// The toolbox names this build has a row for; every other name beginning
// with "toolbox" is answered by the families below.
constexpr MethodRow kRows[] = {
    {.name = "toolboxList", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kList)},
    {.name = "toolboxRun", .run = toolbox_method, .failure_code = DiagnosticCode::kToolboxFailed,
     .variant = as_variant(ToolboxMethod::kRun)},
    {.name = "toolboxToggle", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kToggle)},
    {.name = "toolboxModelInstall", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kModelInstall)},
    {.name = "toolboxUpscaleConfigure", .run = toolbox_method,
     .variant = as_variant(ToolboxMethod::kUpscaleConfigure)},
    {.name = "toolboxFlowRun", .run = toolbox_method, .failure_code = DiagnosticCode::kToolboxFailed,
     .variant = as_variant(ToolboxMethod::kWorkflows)},
    {.name = "toolboxLivePreview", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kWorkflows)},
    {.name = "toolboxModelImport", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kWorkflows)},
    {.name = "toolboxPluginRun", .run = toolbox_method, .failure_code = DiagnosticCode::kToolboxFailed,
     .variant = as_variant(ToolboxMethod::kPlugins)},
    // Saved flows and extensions.
    {.name = "toolboxFlows", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kWorkflows)},
    {.name = "toolboxFlowSave", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kWorkflows)},
    {.name = "toolboxFlowUndo", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kWorkflows)},
    {.name = "toolboxFlowRemove", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kWorkflows)},
    {.name = "toolboxFlowImport", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kWorkflows)},
    {.name = "toolboxFlowExport", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kWorkflows)},
    {.name = "toolboxPlugins", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kPlugins)},
    {.name = "toolboxPluginImport", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kPlugins)},
    {.name = "toolboxPluginToggle", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kPlugins)},
    {.name = "toolboxPluginRemove", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kPlugins)},
    // Format extensions, the EPUB reader and Live Photo pairs.
    {.name = "toolboxFormats", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kWorkflows)},
    {.name = "toolboxFormatToggle", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kWorkflows)},
    {.name = "toolboxPreview", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kWorkflows)},
    {.name = "toolboxReaderPosition", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kWorkflows)},
    {.name = "toolboxLiveInspect", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kWorkflows)},
    {.name = "toolboxLivePreviewRead", .run = toolbox_method, .variant = as_variant(ToolboxMethod::kWorkflows)},
};

constexpr std::string_view kUnknownOperation = "未知工具中心操作 ";
constexpr std::string_view kUnknownPluginOperation = "未知插件操作";

}  // namespace

const ToolDescriptor* find_tool(std::string_view id) {
  for (const ToolDescriptor& tool : kCatalogue)
    if (tool.id == id) return &tool;
  return nullptr;
}

MethodRows toolbox_methods() { return kRows; }

std::vector<MethodFamily> toolbox_method_families() {
  return {{.prefix = "toolbox", .unknown_message = kUnknownOperation, .name_follows = true},
          {.prefix = "toolboxPlugin", .unknown_message = kUnknownPluginOperation}};
}

MethodOutcome run_toolbox_job(AppState& state, const std::string& method, const JsonArgs& args) {
  if (const MethodRow* row = find_row(kRows, method)) return row->run(state, *row, args);
  if (method.starts_with("toolboxPlugin")) return MethodOutcome::err(UserError(std::string(kUnknownPluginOperation)));
  if (method.starts_with("toolbox")) return MethodOutcome::err(UserError(std::string(kUnknownOperation) + method));
  return MethodOutcome::not_mine();
}

Result<bool> is_tool_disabled(AppState& state, const std::string& tool_id) {
  auto query = prepare(state.db, "SELECT EXISTS(SELECT 1 FROM tool_disabled WHERE id=?)");
  if (!query) return std::move(query).error();
  query->bind(1, tool_id);
  auto row = query->step();
  if (!row) return std::move(row).error();
  return *row && query->int64(0) != 0;
}

Json tool_status(AppState& state, const std::string& tool_id) {
  Json status = tool_requirements(state, tool_id);
  status["setup"] = tool_setup(state, tool_id);
  return status;
}

}  // namespace tovi
