#include "core/toolbox/toolbox_runs.h"

#include <charconv>
#include <cmath>
#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "core/runtime/db.h"
#include "core/runtime/file_index.h"
#include "core/runtime/jobs.h"
#include "core/runtime/media_kinds.h"
#include "core/toolbox/tool_catalog.h"
#include "core/toolbox/toolbox_capabilities.h"
#include "core/toolbox/toolbox_images.h"
#include "core/toolbox/toolbox_operations.h"
#include "shared/paths.h"

namespace tovi {
namespace {

constexpr size_t kMaxSelection = 1000;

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

Result<std::vector<ToolInput>> resolve_tool_inputs(AppState& state, const Json& selection) {
  if (!selection.is_array()) return UserError("需要选中素材");
  if (selection.empty() || selection.size() > kMaxSelection) return UserError("每次可选择 1–1000 项");
  std::vector<ToolInput> inputs;
  std::set<int64_t> seen;
  for (const Json& element : selection) {
    const auto id = json_int(element);
    if (!id) return UserError("素材 ID 无效");
    if (!seen.insert(*id).second) continue;
    auto query = prepare(state.db, "SELECT id,path,name,kind FROM assets WHERE id=? AND missing=0");
    if (!query) return UserError::wrap("所选素材不存在或离线", query.error());
    query->bind(1, *id);
    auto row = query->step();
    if (!row) return UserError::wrap("所选素材不存在或离线", row.error());
    if (!*row) return UserError::wrap("所选素材不存在或离线", UserError("素材 ID " + std::to_string(*id)));
    ToolInput input{.id = query->int64(0), .path = {}, .name = query->text(2), .kind = query->text(3)};
    auto path = resolve_asset_path(state, *id);
    if (!path) return std::move(path).error();
    input.path = path_text(*path);
    if (auto kind = asset_kind_for_extension(*path)) input.kind = *kind;
    inputs.push_back(std::move(input));
  }
  return inputs;
}

Result<double> read_number_option(const Json& options, const char* key, double fallback, double min, double max) {
  const Json& given = json_member(options, key);
  double value = fallback;
  if (given.is_number()) {
    value = given.get<double>();
  } else if (given.is_string()) {
    const std::string text = given.get<std::string>();
    if (text.empty()) return UserError("cannot parse float from empty string");
    // A leading "+" is a sign like any other; from_chars takes only "-".
    const bool plus = text.front() == '+' && text.size() > 1 && text[1] != '-' && text[1] != '+';
    const char* first = text.data() + (plus ? 1 : 0);
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
    if (end != last) return UserError("invalid float literal");
    if (ec == std::errc::result_out_of_range)
      value = std::numeric_limits<double>::infinity();
    else if (ec != std::errc())
      return UserError("invalid float literal");
  } else if (!given.is_null()) {
    return UserError("请输入数值");
  }
  if (!std::isfinite(value) || value < min || value > max)
    return UserError(std::string("参数 ") + key + " 必须在 " + number_text(min) + " 和 " + number_text(max) + " 之间");
  return value;
}

int64_t round_length(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);  // halves away from zero
  if (rounded >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (rounded <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(rounded);
}

std::string number_text(double value) {
  char buf[64];
  // to_chars, unlike printf, never takes a decimal comma from the locale.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

Result<int64_t> count_asset_versions(Connection& db, int64_t asset_id) {
  auto query = prepare(db, "SELECT count(*) FROM asset_versions WHERE asset_id=?");
  if (!query) return std::move(query).error();
  query->bind(1, asset_id);
  auto row = query->step();
  if (!row) return std::move(row).error();
  return *row ? query->int64(0) : 0;
}

Result<int64_t> next_version_number(Connection& db, int64_t asset_id) {
  auto query = prepare(db, "SELECT coalesce(max(ver_no),0)+1 FROM asset_versions WHERE asset_id=?");
  if (!query) return std::move(query).error();
  query->bind(1, asset_id);
  auto row = query->step();
  if (!row) return std::move(row).error();
  return *row ? query->int64(0) : 1;
}

}  // namespace tovi
