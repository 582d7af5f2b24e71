/*
 * Keeps extension manifests in the tool_plugins table and runs what they declare. Import validates
 * a manifest completely before its row is written. Listing, toggling and running parse the stored
 * text again and ask plugin_contribution_status what each contribution needs, so availability
 * follows the present host and is not stored. A run needs a row with enabled=1, then a
 * contribution with the given id, then a passed requirement check, and only then branches by kind
 * to a tool batch, an inspection or an external open. A cancelled file picker answers JSON null
 * instead of an error.
 */
#include "core/toolbox/toolbox_plugins.h"

#include <set>
#include <system_error>
#include <vector>

#include "core/runtime/json_rows.h"
#include "core/toolbox/tool_catalog.h"
#include "core/toolbox/tool_inputs.h"
#include "core/toolbox/toolbox_capabilities.h"
#include "core/toolbox/toolbox_process.h"
#include "core/toolbox/toolbox_runs.h"
#include "core/toolbox/toolbox_workflows.h"
#include "shared/platform_desktop.h"
#include "shared/platform_texts.h"
#include "shared/text.h"

namespace tovi {
namespace fs = std::filesystem;
namespace {

constexpr uintmax_t kMaxManifestBytes = 262144;
// Compared with char_count results, not byte sizes, so a title or name in Chinese gets the same
// length as one in ASCII.
constexpr size_t kMaxTextChars = 100;
// The refusal text in validate_manifest spells out this limit as 1–32; change both together.
constexpr size_t kMaxContributions = 32;
// Equal to the number of names in kInspectorFields, so a list without repeats always fits. Adding
// a column there calls for raising this too.
constexpr size_t kMaxFields = 13;
constexpr size_t kMaxExtensions = 20;
constexpr size_t kMaxExtensionChars = 11;
// Fields times assets: with all 13 fields, 19 assets give 247 values and pass, while 20 give 260
// and are refused.
constexpr size_t kMaxInspectorValues = 256;
// The SQL in inspect fetches up to 4097 characters, one more than this, so that an overlong text
// can be told from one that just fits. Keep the two numbers one apart.
constexpr size_t kMaxShownChars = 4096;

// Column names of `assets`; nothing else from a manifest reaches SQL text.
constexpr std::string_view kInspectorFields[] = {"ext",   "fps",   "name",  "kind",   "note",   "size",    "width",
                                                 "codec", "model", "color", "height", "prompt", "duration"};

// Extensions whose files start a program when opened: a format entry only
// ever hands data files to a viewer.
constexpr std::string_view kLauncherExtensions[] = {
    "desktop", "sh",  "bash", "zsh",  "csh",        "ksh",  "fish",    "run",  "bin", "appimage", "exe", "com",
    "bat",     "cmd", "ps1",  "psm1", "vbs",        "vbe",  "wsf",     "wsh",  "js",  "mjs",      "cjs", "jse",
    "py",      "pyc", "pyw",  "pyz",  "pl",         "rb",   "php",     "jar",  "msi", "scr",      "lnk", "so",
    "elf",     "out", "deb",  "rpm",  "flatpakref", "snap", "command", "tool", "tcl", "lua",      "awk"};

// Only a JSON true switches a flag on; the number 1 or the text "true" reads as off.
bool flag(const Json& options, const char* key) { return json_member(options, key) == true; }

// The gate between manifest text and SQL: inspect joins names into its query only after they pass
// here.
bool is_inspector_field(const Json& field) { return is_one_of(field, kInspectorFields); }

// Takes the extension without its dot, so "png" passes while ".png" and "tar.gz" fail on the dot.
bool is_valid_extension(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > kMaxExtensionChars) return false;
  for (const char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  // The launcher list is lower case, so the text is folded first; otherwise "EXE" would slip past
  // "exe".
  const std::string lower = ascii_lower(text);
  for (const std::string_view launcher : kLauncherExtensions)
    if (lower == launcher) return false;
  return true;
}

// A non-empty array of at most `max` elements that all pass `valid`.
template <class Valid>
bool list_of(const Json& list, size_t max, Valid valid) {
  // Callers check is_array first, because iterating a JSON object would visit its values as if
  // they were elements.
  if (list.empty() || list.size() > max) return false;
  for (const Json& element : list)
    if (!valid(element)) return false;
  return true;
}

// Checks id, title and kind in that order and returns the first failure. `seen` is shared by the
// contributions of one manifest, so a repeated id makes the insert fail; run_plugin depends on
// that uniqueness, as it takes the first match.
Status validate_contribution(const Json& contribution, std::set<std::string>& seen) {
  const std::string id = member_text(contribution, "id");
  if (!is_valid_plugin_id(id) || !seen.insert(id).second) return UserError("插件功能 ID 无效或重复");
  const Json& title = json_member(contribution, "title");
  // The type test has to come first: get<std::string> throws on a value that is no string.
  if (!title.is_string() || title.get<std::string>().empty() || char_count(title.get<std::string>()) > kMaxTextChars)
    return UserError("功能缺少名称");
  const Json& kind = json_member(contribution, "kind");
  if (kind == "tool") {
    const Json& tool = json_member(contribution, "tool");
    if (!tool.is_string() || !find_tool(tool.get<std::string>())) return UserError("未知内置工具");
    // Options may be absent or null; if given they must be an object. Their contents are not
    // examined here.
    const Json* options = find_member(contribution, "options");
    if (options && !options->is_null() && !options->is_object()) return UserError("工具参数无效");
    return {};
  }
  // Both kinds share one field list and one check; they differ only in how inspect shapes its
  // answer.
  if (kind == "panel" || kind == "window") {
    const Json& fields = json_member(contribution, "fields");
    if (!fields.is_array()) return UserError("缺少检查字段");
    if (!list_of(fields, kMaxFields, is_inspector_field)) return UserError("含有不支持的检查字段");
    return {};
  }
  if (kind == "format") {
    const Json& extensions = json_member(contribution, "extensions");
    if (!extensions.is_array()) return UserError("缺少后缀列表");
    if (!list_of(extensions, kMaxExtensions, is_valid_extension)) return UserError("后缀无效");
    return {};
  }
  // A missing kind ends here as well, so each contribution that gets imported has one of the four
  // kinds handled above.
  return UserError("未知的扩展类型");
}

Status validate_manifest(const Json& manifest) {
  // 1.0 is no JSON integer and is refused like 2.
  if (json_member(manifest, "format") != "tovidesign-extension" || json_int(json_member(manifest, "version")) != 1)
    return UserError("请选择 ToviDesign 原生扩展 v1 清单");
  // The name is measured after trimming, so one made of blanks counts 0 and is refused.
  // import_plugin trims it again for the name column.
  const size_t name_chars = char_count(trim_unicode_space(member_text(manifest, "name")));
  if (!is_valid_plugin_id(member_text(manifest, "id")) || name_chars == 0 || name_chars > kMaxTextChars)
    return UserError("插件 ID 或名称无效");
  const Json& contributes = json_member(manifest, "contributes");
  if (!contributes.is_array()) return UserError("缺少 contributes 列表");
  if (contributes.empty() || contributes.size() > kMaxContributions) return UserError("插件需声明 1–32 个功能");
  // The set is new for each manifest: contribution ids must be unique within one extension, not
  // across extensions.
  std::set<std::string> seen;
  for (const Json& contribution : contributes) TOVI_TRY(validate_contribution(contribution, seen));
  return {};
}

// The stored manifest text of `id`; `sql` selects its one column.
Result<std::string> stored_manifest(AppState& state, const char* sql, const std::string& id) {
  // The query must hold exactly one placeholder, the id. Callers put further conditions into the
  // text, as run_plugin does with enabled=1.
  TOVI_ASSIGN_OR_RETURN(auto read, prepare(state.db, sql));
  read.bind(1, id);
  TOVI_ASSIGN_OR_RETURN(auto text, query_one(read, [](Stmt& row) { return row.text(0); }));
  // An absent row becomes an error here, so callers need not tell "no row" from "empty text".
  if (!text) return missing_error("扩展 " + id);
  return std::move(*text);
}

// Opens the chosen file with the default application of its extension.
// Only data files: anything that could start a program is refused, since
// the manifest came from outside.
Result<Json> open_with_default_app(const Json& contribution, const JsonArgs& args) {
  std::vector<std::string> extensions;
  // The stored manifest is not validated again on this path, so elements that are no strings are
  // passed over before get would throw.
  for (const Json& extension : args_of(json_member(contribution, "extensions")))
    if (extension.is_string()) extensions.push_back(extension.get<std::string>());
  auto picked = pick_path("file", extensions, host_choice(args, 3));
  if (!picked) return std::move(picked).error();
  // The picker succeeded but nothing was chosen: a cancel, answered with null.
  if (!*picked) return Json(nullptr);
  const fs::path& path = **picked;
  // Judges the chosen file itself. The extension check at import covers only what the manifest
  // declares, so this test has to stay ahead of open_external.
  if (is_program_like_file(path)) return UserError("所选文件是程序、脚本或启动器，扩展不会打开它");
  const std::string dotted = path.extension().string();
  // Drops the dot and folds case, so ".PDF" becomes "pdf". A name without extension, one ending in
  // a bare dot, or bytes that are not UTF-8 give an empty string.
  const std::string extension =
      dotted.size() > 1 && is_valid_utf8(dotted) ? ascii_lower(std::string_view(dotted).substr(1)) : std::string();
  if (!default_app_for_extension(extension)) return UserError(kFileDefaultAppMissing);
  auto opened = open_external(path.string());
  if (!opened) return std::move(opened).error();
  // Two separate outcomes: an error was forwarded above, while a plain false means the call worked
  // but no application was launched.
  if (!*opened) return UserError(kDefaultAppLaunchFailed);
  return Json{{"mode", "external-open"}, {"message", kOpenedWithDefaultApp}};
}

// The chosen fields of each selected asset, for the page or a window.
Result<Json> inspect(AppState& state, const Json& contribution, const Json& selection, bool window) {
  // The selection is resolved first, because the size limit below needs the number of assets.
  auto inputs = resolve_tool_inputs(state, selection);
  if (!inputs) return std::move(inputs).error();
  std::vector<std::string> fields;
  for (const Json& field : args_of(json_member(contribution, "fields"))) {
    // Checked again although import did so: the names become SQL text, and a column name cannot be
    // bound as a parameter.
    if (!is_inspector_field(field)) return UserError("检查字段无效");
    fields.push_back(field.get<std::string>());
  }
  if (fields.size() * inputs->size() > kMaxInspectorValues) return UserError("检查预览最多256个字段，请缩小选区");
  std::string sql = "SELECT ";
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string& f = fields[i];
    if (i > 0) sql += ",";
    // Cuts texts inside the database so that a huge prompt is never loaded whole, and lets numbers
    // and NULL through unchanged. The alias keeps the plain column name, by which the rows are
    // read below.
    sql += "CASE WHEN typeof(" + f + ")='text' THEN substr(" + f + ",1,4097) ELSE " + f + " END AS " + f;
  }
  sql += " FROM assets WHERE id=?";
  Json rows = Json::array();
  for (const ToolInput& input : *inputs) {
    // One query per asset keeps the rows in the order of the selection; an asset without a row
    // simply adds none.
    auto found = query_json_rows(state, sql, {Json(input.id)});
    if (!found) return std::move(found).error();
    for (Json& row : *found) rows.push_back(std::move(row));
  }
  // The page gets one object per asset. The window branch below flattens the same rows into label
  // and value pairs.
  if (!window) return Json{{"rows", std::move(rows)}};
  Json shown = Json::array();
  bool truncated = false;
  for (size_t r = 0; r < rows.size(); ++r) {
    for (const std::string& field : fields) {
      // A single asset needs no number, so its label is "name"; with two or more, the second
      // asset's becomes "2 · name".
      const std::string label = rows.size() < 2 ? field : std::to_string(r + 1) + " · " + field;
      Json value = json_member(rows[r], field.c_str());
      // A value of 4096 characters stays whole. One of 4097 is cut to 4095 plus the ellipsis,
      // which makes 4096 again, and sets the flag for the whole answer.
      if (value.is_string() && char_count(value.get<std::string>()) > kMaxShownChars) {
        value = first_chars(value.get<std::string>(), kMaxShownChars - 1) + "…";
        truncated = true;
      }
      shown.push_back(Json{{"label", label}, {"value", std::move(value)}});
    }
  }
  return Json{{"kind", "inspector"},
              {"view", "native-window"},
              {"title", json_member(contribution, "title")},
              {"rows", std::move(shown)},
              {"truncated", truncated}};
}

}  // namespace

// Adds the computed state to a parsed copy of each manifest; the stored rows are not changed by
// listing.
Result<Json> list_plugins(AppState& state, const Json& options) {
  const bool picker = flag(options, "nativePicker");
  const bool inspector = flag(options, "nativeInspector");
  TOVI_ASSIGN_OR_RETURN(auto rows, prepare(state.db, "SELECT manifest,enabled FROM tool_plugins ORDER BY name"));
  Json list = Json::array();
  TOVI_TRY(for_each_row(rows, [&](Stmt& row) -> Status {
    auto manifest = parse_json(row.text(0));
    if (!manifest) return std::move(manifest).error();
    // A row edited from outside into something that is no manifest is
    // skipped rather than shown half-made.
    if (!manifest->is_object()) return {};
    // The user's own switch, reported apart from the effective state: a switched-on extension with
    // nothing runnable shows userEnabled true but enabled false.
    const bool user_enabled = row.int64(1) != 0;
    bool available = false;
    // The contains test matters because operator[] on a mutable object would insert a null
    // "contributes" into the answer.
    Json* contributes = manifest->contains("contributes") ? &(*manifest)["contributes"] : nullptr;
    if (contributes && contributes->is_array()) {
      for (Json& contribution : *contributes) {
        // Setting a named member on an element that is no object would throw, so such elements
        // stay as they are.
        if (!contribution.is_object()) continue;
        Json summary = plugin_contribution_status(state, contribution, picker, inspector);
        // One runnable contribution makes the whole extension available; the others still carry
        // their own reason.
        available = available || summary["available"] == true;
        contribution["available"] = summary["available"];
        contribution["reason"] = summary["reason"];
        contribution["requirements"] = summary["requirements"];
        if (json_member(contribution, "kind") == "format") {
          contribution["mode"] = "external-open";
          contribution["description"] = kExtensionOpenDescription;
        }
      }
    }
    (*manifest)["userEnabled"] = user_enabled;
    (*manifest)["available"] = available;
    (*manifest)["enabled"] = user_enabled && available;
    (*manifest)["reason"] = available ? "" : "此扩展的功能均缺少当前平台所需组件，请查看各功能说明";
    list.push_back(std::move(*manifest));
    return {};
  }));
  return list;
}

// Nothing is written until the whole manifest has passed validation, so a refused file leaves an
// already stored version in place.
Result<Json> import_plugin(AppState& state, const JsonArgs& args) {
  auto manifest = pick_json_file(args, 0, kMaxManifestBytes, "清单文件过大");
  if (!manifest) return std::move(manifest).error();
  if (!*manifest) return Json(nullptr);
  TOVI_TRY(validate_manifest(**manifest));
  // On a known id only name and manifest are replaced; enabled is not in the update list, so a
  // reimport keeps the user's switch.
  auto store = prepare(state.db,
                       "INSERT INTO tool_plugins(id,name,manifest) VALUES(?,?,?) ON CONFLICT(id) DO UPDATE SET "
                       "name=excluded.name,manifest=excluded.manifest");
  if (!store) return std::move(store).error();
  store->bind(1, member_text(**manifest, "id"))
      .bind(2, trim_unicode_space(member_text(**manifest, "name")))
      .bind(3, to_compact(**manifest));
  TOVI_TRY(store->run());
  return std::move(**manifest);
}

// Switching on reads the manifest and looks for a runnable contribution, so an unknown id fails.
// Switching off skips all that, which lets an extension be turned off even when its manifest no
// longer parses.
Result<Json> toggle_plugin(AppState& state, const JsonArgs& args) {
  const std::string id = text_or_empty(arg_at(args, 0));
  const bool enable = arg_at(args, 1) == true;
  if (enable) {
    auto text = stored_manifest(state, "SELECT manifest FROM tool_plugins WHERE id=?", id);
    if (!text) return std::move(text).error();
    auto manifest = parse_json(*text);
    if (!manifest) return std::move(manifest).error();
    const Json& options = arg_at(args, 2);
    bool available = false;
    // Stops at the first contribution that can run, as one is enough.
    for (const Json& contribution : args_of(json_member(*manifest, "contributes"))) {
      if (plugin_contribution_status(state, contribution, flag(options, "nativePicker"),
                                     flag(options, "nativeInspector"))["available"] == true) {
        available = true;
        break;
      }
    }
    if (!available) return UserError("此扩展缺少当前平台所需组件，暂时无法启用");
  }
  auto update = prepare(state.db, "UPDATE tool_plugins SET enabled=? WHERE id=?");
  if (!update) return std::move(update).error();
  update->bind(1, enable ? 1 : 0).bind(2, id);
  TOVI_TRY(update->run());
  return Json(true);
}

// Answers true whether or not a row matched, so removing the same id twice is no error.
Result<Json> remove_plugin(AppState& state, const std::string& id) {
  auto remove = prepare(state.db, "DELETE FROM tool_plugins WHERE id=?");
  if (!remove) return std::move(remove).error();
  remove->bind(1, id);
  TOVI_TRY(remove->run());
  return Json(true);
}

// Each step narrows the request: enabled row, parsed manifest, matching contribution, met
// requirements, then the branch by kind.
Result<Json> run_plugin(AppState& state, const JsonArgs& args) {
  auto text = stored_manifest(state, "SELECT manifest FROM tool_plugins WHERE id=? AND enabled=1",
                              text_or_empty(arg_at(args, 0)));
  // The enabled=1 condition makes a disabled and an unknown extension look alike; both get this
  // message with the lookup error wrapped inside.
  if (!text) return UserError::wrap("插件未启用", text.error());
  auto manifest = parse_json(*text);
  if (!manifest) return std::move(manifest).error();
  const Json* contribution = nullptr;
  const Json& contributes = json_member(*manifest, "contributes");
  // The array test sits in the loop condition, so a contributes member of another type gives no
  // rounds and ends in the "not found" error below.
  for (size_t i = 0; contributes.is_array() && i < contributes.size(); ++i) {
    if (json_member(contributes[i], "id") == arg_at(args, 1)) {
      contribution = &contributes[i];
      break;
    }
  }
  if (!contribution) return UserError("插件功能不存在");
  // A null is the host's picker cancelled: the host has one.
  const bool picker = host_choice(args, 3) != nullptr;
  // Requirements are checked at each run because a tool may have been switched off, or the host
  // may offer less, since the extension was enabled.
  TOVI_TRY(require_available(
      plugin_contribution_status(state, *contribution, picker, flag(arg_at(args, 4), "nativeInspector"))));
  const Json& kind = json_member(*contribution, "kind");
  if (kind == "tool")
    return run_tool_batch(state, member_text(*contribution, "tool"), arg_at(args, 2),
                          json_member(*contribution, "options"));
  if (kind == "format") return open_with_default_app(*contribution, args);
  if (kind == "panel" || kind == "window") return inspect(state, *contribution, arg_at(args, 2), kind == "window");
  // Requirements already turn away unknown kinds, as their record is marked unavailable; this
  // return closes the remaining path.
  return UserError("不支持的扩展功能");
}

// Each kind appends its requirement records to the list and requirement_summary folds them. A
// panel appends none, since it needs nothing from the host.
Json plugin_contribution_status(AppState& state, const Json& contribution, bool native_picker, bool native_inspector) {
  Json list = Json::array();
  const Json& kind = json_member(contribution, "kind");
  if (kind == "tool") {
    const std::string tool_id = member_text(contribution, "tool");
    append_tool_needs(state, list, tool_id, json_member(contribution, "options"), "内置工具开关",
                      "内置工具 " + tool_id + " 已关闭，请先在工具中心启用");
  } else if (kind == "format") {
    list.push_back(requirement_record("filePicker", "文件选择器", native_picker, kFilePickerMissing));
    // One extension with a default application is enough here. The file picked later is tested by
    // its own extension, so a run can still be refused.
    list.push_back(Json{{"id", "defaultApplication"},
                        {"label", kDefaultApplicationLabel},
                        {"available", any_extension_has_default_app(json_member(contribution, "extensions"))},
                        {"reason", kExtensionDefaultAppMissing}});
  } else if (kind == "window") {
    list.push_back(Json{{"id", "nativeInspector"},
                        {"label", "原生独立检查窗口"},
                        {"available", native_inspector},
                        {"reason", kNativeInspectorMissing}});
  } else if (kind != "panel") {
    // A stored kind that is missing or unknown becomes an unmet requirement with a reason, which
    // keeps this function free of an error path.
    list.push_back(Json{
        {"id", "knownContribution"}, {"label", "已知功能"}, {"available", false}, {"reason", "未知的扩展功能类型"}});
  }
  return requirement_summary(std::move(list));
}

bool is_valid_plugin_id(std::string_view text) {
  if (text.empty() || text.size() > 96) return false;
  for (const char c : text) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool any_extension_has_default_app(const Json& extensions) {
  for (const Json& extension : args_of(extensions))
    if (extension.is_string() && default_app_for_extension(extension.get<std::string>())) return true;
  return false;
}

}  // namespace tovi
