#include "core/toolbox/toolbox_heif.h"

#include "shared/platform_desktop.h"
#include "core/toolbox/toolbox_process.h"
#include "shared/platform_texts.h"

namespace tovi {

Result<std::filesystem::path> probe_heif_helper(AppState& state) {
  // Only the installation's copy: a helper of another version elsewhere
  // would not speak the same protocol.
  const auto candidate = native_tool_path(state.resources_dir, "tovi-heif");
  if (!is_native_executable(candidate)) return UserError(kHeifHelperMissing);
  auto info = run_tool_process(candidate, {"--runtime-info"}, 5, 65536);
  if (!info) return std::move(info).error();
  auto parsed = parse_json(*info);
  if (!parsed) return std::move(parsed).error();
  const Json& doc = *parsed;
  const auto flag = [&](const char* key) { return doc.is_object() && json_member(doc, key) == true; };
  if (!doc.is_object() || json_int(json_member(doc, "protocolVersion")) != 1 ||
      json_member(doc, "version") != "1.23.7" || !flag("hevcEncoder") || !flag("hevcDecoder") || !flag("cpu") ||
      !flag("alpha"))
    return UserError("HEIC 编解码组件不完整或版本不兼容");
  return candidate;
}

Status decode_heic(AppState& state, const std::filesystem::path&, const std::filesystem::path&,
                   const std::filesystem::path&) {
  TOVI_TRY(probe_heif_helper(state));
  return UserError("当前版本尚未提供 HEIC 解码");
}

Status encode_heic(AppState& state, const std::filesystem::path&, const std::filesystem::path&, const Json&,
                   const std::filesystem::path&) {
  TOVI_TRY(probe_heif_helper(state));
  return UserError("当前版本尚未提供 HEIC 编码");
}

}  // namespace tovi
