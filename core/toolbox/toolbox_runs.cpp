#include "core/toolbox/toolbox_runs.h"

#include <algorithm>
#include <map>
#include <vector>

#include "core/runtime/jobs.h"
#include "core/toolbox/tool_catalog.h"
#include "core/toolbox/tool_inputs.h"
#include "core/toolbox/tool_option_readers.h"
#include "core/toolbox/toolbox_capabilities.h"
#include "core/toolbox/toolbox_operations.h"

namespace tovi {
namespace {

bool kind_accepted(std::string_view kinds, const std::string& kind) {
  for (;;) {
    const auto comma = kinds.find(',');
    if (kinds.substr(0, comma) == kind) return true;
    if (comma == std::string_view::npos) return false;
    kinds.remove_prefix(comma + 1);
  }
}

// The option words the tool offers: the chosen value (a string, else the
// key's default) must be offered and available.
Status check_offered_options(AppState& state, const std::string& tool_id, const Json& options) {
  static const std::pair<const char*, const char*> kDefaults[] = {
      {"format", "png"}, {"audio", "m4a"}, {"focus", "centre"}, {"scope", "all"}};
  const Json offered = tool_options(state, tool_id);
  for (const auto& [key, fallback] : kDefaults) {
    const Json* values = find_member(offered, key);
    if (!values || !values->is_array()) continue;
    const Json& given = json_member(options, key);
    const std::string chosen = given.is_string() ? given.get<std::string>() : fallback;
    const Json* match = nullptr;
    std::string words;
    for (const Json& value : *values) {
      if (json_member(value, "value") == chosen) {
        match = &value;
        break;
      }
      words += (words.empty() ? "" : "、") + text_or_empty(json_member(value, "value"));
    }
    if (!match)
      return UserError::wrap("未知的工具选项", UserError(std::string("选项 ") + key + " 的值 " + chosen +
                                                         " 不在可选值 " + words + " 之中"));
    if (json_member(*match, "available") != true) {
      const Json& reason = json_member(*match, "reason");
      return UserError(reason.is_string() ? reason.get<std::string>() : "此导出格式不可用");
    }
  }
  return {};
}

// The option names each tool reads. Every run takes the two promises an
// agent's run adds (it never overwrites, it keeps the original).
const std::vector<std::string_view>& tool_option_names(const std::string& tool_id) {
  static const std::map<std::string_view, std::vector<std::string_view>> kNames = {
      {"compress", {"quality"}},
      {"convert", {"format", "quality"}},
      {"resize", {"mode", "size", "height"}},
      {"crop", {"focus", "crop", "rotate", "flip", "x", "y", "width", "height"}},
      {"collage", {"layout", "cell"}},
      {"privacy", {"scope"}},
      {"cutout", {"bg"}},
      {"upscale", {"scale", "model"}},
      {"erase", {"mask", "bg"}},
      {"video", {"start", "end", "crf"}},
      {"trim", {"start", "end", "crf"}},
      {"gif", {"start", "end"}},
      {"audio", {"start", "end", "audio"}},
      {"frame", {"start", "end"}},
      {"live", {"start", "end"}},
  };
  static const std::vector<std::string_view> kNone;
  const auto it = kNames.find(tool_id);
  return it == kNames.end() ? kNone : it->second;
}

// Option names the tool does not read are refused, and the words of its
// text options checked, before any asset is touched: a misspelt name or
// value would otherwise run every chunk with a default, or fail each one.
Status check_option_names(const ToolDescriptor& tool, const Json& options) {
  if (!options.is_object()) return {};
  const std::string tool_id(tool.id);
  const auto& names = tool_option_names(tool_id);
  for (const auto& [key, value] : options.items()) {
    if (key == "overwrite" || key == "keepOriginal") continue;
    if (std::find(names.begin(), names.end(), key) != names.end()) continue;
    std::string listed;
    for (const std::string_view name : names) listed += (listed.empty() ? "" : "、") + std::string(name);
    const std::string offered = listed.empty() ? "此工具没有可设置的选项" : "可用的选项：" + listed;
    return UserError::wrap("不支持的选项", UserError(std::string(tool.name) + "没有选项 " + key + "，" + offered));
  }
  if (tool_id == "resize") TOVI_TRY(read_text_option(options, "mode", "edge", {"edge", "dimensions", "percent"}));
  if (tool_id == "crop") {
    if (json_member(options, "focus") == "subject")
      TOVI_TRY(read_text_option(options, "crop", "none", {"wide", "portrait", "square"}));
    else
      TOVI_TRY(read_text_option(options, "crop", "none", {"none", "wide", "square", "portrait", "custom"}));
    TOVI_TRY(read_text_option(options, "rotate", "0", {"0", "90", "180", "270"}));
    TOVI_TRY(read_text_option(options, "flip", "none", {"none", "horizontal", "vertical"}));
  }
  if (tool_id == "collage") TOVI_TRY(read_text_option(options, "layout", "grid", {"row", "column", "grid"}));
  if (tool_id == "cutout" || tool_id == "erase")
    TOVI_TRY(read_text_option(options, "bg", "transparent", {"transparent", "black", "white"}));
  return {};
}

// The errors entry of a failed chunk: "name：message: cause…".
std::string error_entry(const std::string& name, const UserError& error) { return name + "：" + error.joined(); }

Json strings_json(const std::vector<std::string>& texts) {
  Json list = Json::array();
  for (const auto& text : texts) list.push_back(text);
  return list;
}

Json result_json(const ToolRunLists& lists) {
  Json created = Json::array();
  for (const int64_t id : lists.created) created.push_back(id);
  return Json{{"created", std::move(created)},
              {"messages", strings_json(lists.messages)},
              {"errors", strings_json(lists.errors)},
              {"exports", strings_json(lists.exports)}};
}

}  // namespace

Result<Json> run_tool_batch(AppState& state, const std::string& tool_id, const Json& selection, const Json& options) {
  const ToolDescriptor* tool = find_tool(tool_id);
  if (!tool) return UserError("未知工具");
  auto disabled = is_tool_disabled(state, tool_id);
  if (!disabled) return std::move(disabled).error();
  if (*disabled) return UserError("工具已关闭");
  const Json summary = tool_requirements(state, tool_id);
  const Json& reason = json_member(summary, "reason");
  if (reason.is_string() && !reason.get<std::string>().empty()) return UserError(reason.get<std::string>());
  TOVI_TRY(check_offered_options(state, tool_id, options));
  TOVI_TRY(check_option_names(*tool, options));
  auto inputs = resolve_tool_inputs(state, selection);
  if (!inputs) return std::move(inputs).error();
  for (const ToolInput& input : *inputs)
    if (!kind_accepted(tool->kinds, input.kind)) return UserError("选区包含该工具不支持的素材");
  if (tool_id == "erase" && inputs->size() != 1) return UserError("一次只处理一张图片");

  // One chunk for a collage, one asset a chunk for every other tool, so
  // progress, cancellation and failures have the grain of one asset.
  const size_t chunk_size = tool_id == "collage" ? inputs->size() : 1;
  const size_t chunks = inputs->size() / chunk_size;
  ToolRunLists lists;
  for (size_t i = 0; i < chunks; ++i) {
    const std::vector<ToolInput> chunk(inputs->begin() + static_cast<std::ptrdiff_t>(i * chunk_size),
                                       inputs->begin() + static_cast<std::ptrdiff_t>((i + 1) * chunk_size));
    auto cancelled = job_checkpoint(state, i, chunks);
    if (!cancelled) {
      // Chunks before this one are committed: their results are answered,
      // with the failed checkpoint as the run's last error.
      if (i == 0) return std::move(cancelled).error();
      lists.errors.push_back(error_entry(chunk.front().name, cancelled.error()));
      break;
    }
    if (*cancelled) break;
    if (auto ran = run_toolbox_tool(state, *tool, chunk, options, lists); !ran)
      lists.errors.push_back(error_entry(chunk.front().name, ran.error()));
  }
  return result_json(lists);
}

}  // namespace tovi
