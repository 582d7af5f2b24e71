/*
 * Runs one toolbox tool on a chunk of inputs in a fresh work folder and sorts the result into the
 * caller's lists. run_toolbox_tool makes the folder, run_operation picks the branch by tool id or
 * group, and run_image_tool takes what remains; both hand back a ToolOutcome. Messages and exports
 * are appended directly, while files go through import_tool_outputs before the call leaves the
 * folder's scope. `inputs` must hold at least one entry, since its front is read unconditionally.
 */
#include "core/toolbox/toolbox_operations.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/runtime/media_kinds.h"
#include "core/toolbox/toolbox_captions.h"
#include "core/toolbox/toolbox_convert.h"
#include "core/toolbox/toolbox_heif.h"
#include "core/toolbox/toolbox_images.h"
#include "core/toolbox/toolbox_import.h"
#include "core/toolbox/toolbox_ocr.h"
#include "core/toolbox/toolbox_privacy.h"
#include "core/toolbox/toolbox_process.h"
#include "core/toolbox/toolbox_upscale.h"
#include "core/toolbox/toolbox_vision_run.h"
#include "shared/base64.h"
#include "shared/files.h"
#include "shared/paths.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMaskPrefix = "data:image/png;base64,";
// Counts base64 characters, not bytes: 6000000 characters decode to at most 4500000 bytes.
constexpr size_t kMaxMaskBase64 = 6000000;

// What an operation yields for a chunk: files to import, a message, or
// files exported for the user with a message.
struct ToolOutcome {
  // When empty, run_toolbox_tool finishes without an import.
  std::vector<fs::path> files;
  std::optional<std::string> message;
  // Reported to the caller as path texts and never passed to the import.
  std::vector<fs::path> exports;
};

// Goes by the extension alone, so a HEIC picture named .jpg is passed on undecoded.
bool is_heic(const fs::path& path) {
  const auto ext = lower_extension(path);
  return ext && (*ext == "heic" || *ext == "heif");
}

// The operations of tools whose engines this build does not have yet; the
// catalogue reports most of them unavailable, so a run rarely gets here.
UserError not_built() { return UserError("当前版本尚未提供此工具的处理组件"); }

// The erase tool's mask: a PNG data URL, written to work/mask.png.
Result<fs::path> write_erase_mask(const Json& options, const fs::path& work) {
  const Json& mask = json_member(options, "mask");
  if (!mask.is_string() || !mask.get<std::string>().starts_with(kMaskPrefix)) return UserError("请先涂抹擦除区域");
  // The view points into the string held by `options`. get_ref matters here: get<std::string>()
  // would return a temporary copy that dies with the statement and leaves the view dangling.
  const std::string_view encoded = std::string_view(mask.get_ref<const std::string&>()).substr(kMaskPrefix.size());
  // Tested before decoding, so an oversized mask is refused without the cost of decoding it.
  if (encoded.size() > kMaxMaskBase64) return UserError("蒙版过大");
  const auto bytes = base64_decode_strict(encoded);
  if (!bytes) return UserError("蒙版数据无效");
  const fs::path path = work / "mask.png";
  TOVI_TRY(write_file_atomic(path, *bytes));
  return path;
}

// The inputs as the image operation reads them: HEIC and HEIF files
// decoded to PNG in the work folder.
Result<std::vector<fs::path>> readable_inputs(AppState& state, const std::vector<ToolInput>& inputs,
                                              const fs::path& work, bool decode) {
  // Keeps the order of `inputs`, one path for each, so the front path always belongs to the first
  // input.
  std::vector<fs::path> paths;
  for (const ToolInput& input : inputs) {
    fs::path path(input.path);
    if (decode && is_heic(path)) {
      // The token keeps several HEIC inputs of one chunk from overwriting each other in the shared
      // folder.
      const fs::path decoded = work / ("decoded-" + unique_token() + ".png");
      TOVI_TRY(decode_heic(state, path, decoded, work));
      path = decoded;
    }
    paths.push_back(std::move(path));
  }
  return paths;
}

Result<ToolOutcome> run_image_tool(AppState& state, const std::string& tool_id, const std::vector<ToolInput>& inputs,
                                   const Json& options, const fs::path& work) {
  // The privacy tool is exempt from decoding because strip_metadata works on the user's own file,
  // in its own format; a decoded PNG would be a different picture file.
  auto readable = readable_inputs(state, inputs, work, tool_id != "privacy");
  if (!readable) return std::move(readable).error();
  const std::vector<fs::path>& paths = *readable;
  // The original path, which differs from paths.front() when the first input was decoded.
  const fs::path selected(inputs.front().path);

  std::string ext = "png";
  // These two keep the source's extension: photo.heic gives output.heic, even though compress then
  // reads its pixels from the decoded PNG. Without an extension the name ends in a bare dot.
  if (tool_id == "privacy" || tool_id == "compress") ext = lower_extension(selected).value_or("");
  if (tool_id == "convert") {
    const Json& format = json_member(options, "format");
    ext = format.is_string() ? format.get<std::string>() : "png";
  }
  const fs::path output = work / ("output." + ext);

  // Assumes that the branch writes `output`; branches that end without a file return an outcome of
  // their own instead.
  ToolOutcome outcome{.files = {output}, .message = std::nullopt, .exports = {}};
  if (tool_id == "compress" || tool_id == "convert") {
    auto smaller = encode_image_copy(state, tool_id, selected, paths.front(), output, options, work);
    if (!smaller) return std::move(smaller).error();
    // A false result is not an error: the run succeeds with a message and nothing to import.
    if (!*smaller) return ToolOutcome{.files = {}, .message = "原文件已经较小，未生成更大的副本", .exports = {}};
  } else if (tool_id == "resize") {
    TOVI_TRY(transform_image(state, "resize", paths.front(), output, options));
  } else if (tool_id == "crop") {
    // Any other focus, or none, gets the plain crop.
    if (json_member(options, "focus") == "subject")
      TOVI_TRY(subject_crop(state, paths.front(), output, options, work));
    else
      TOVI_TRY(transform_image(state, "crop", paths.front(), output, options));
  } else if (tool_id == "collage") {
    TOVI_TRY(render_collage(state, paths, output, options));
  } else if (tool_id == "cutout") {
    TOVI_TRY(run_vision_tool(state, "cutout", paths.front(), output, options, work, std::nullopt));
  } else if (tool_id == "erase") {
    auto mask = write_erase_mask(options, work);
    if (!mask) return std::move(mask).error();
    TOVI_TRY(run_vision_tool(state, "erase", paths.front(), output, options, work, *mask));
  } else if (tool_id == "privacy") {
    const Json& scope = json_member(options, "scope");
    // A missing or non-text scope means "all".
    TOVI_TRY(strip_metadata(selected, output, scope.is_string() ? scope.get<std::string>() : "all"));
  } else if (tool_id == "ocr") {
    auto text = ocr_image(state, paths.front(), work);
    if (!text) return std::move(text).error();
    return ToolOutcome{.files = {}, .message = std::move(*text), .exports = {}};
  } else if (tool_id == "upscale") {
    TOVI_TRY(run_realesrgan(state, paths.front(), output, options, work));
  } else {
    return not_built();
  }
  return outcome;
}

Result<ToolOutcome> run_operation(AppState& state, const ToolDescriptor& tool, const std::vector<ToolInput>& inputs,
                                  const Json& options, const fs::path& work) {
  const std::string tool_id(tool.id);
  // caption and palette are matched by id before the group is looked at, so they keep their own
  // branches whatever group the catalogue puts them in.
  if (tool_id == "caption") {
    auto exported = export_srt_captions(state, inputs.front());
    if (!exported) return std::move(exported).error();
    return ToolOutcome{.files = {}, .message = std::move(exported->message), .exports = {exported->file}};
  }
  if (tool_id == "palette") {
    fs::path image(inputs.front().path);
    if (is_heic(image)) {
      // palette does not pass through readable_inputs, so it decodes for itself. A fixed name is
      // enough because only the first input is read.
      const fs::path decoded = work / "palette-heic.png";
      TOVI_TRY(decode_heic(state, image, decoded, work));
      image = decoded;
    }
    auto palette = extract_palette(state, image);
    if (!palette) return std::move(palette).error();
    return ToolOutcome{.files = {}, .message = palette->message, .exports = {palette->ase, palette->gpl}};
  }
  // The group is compared as literal text. If the catalogue renamed it, these tools would fall
  // through to run_image_tool and end in not_built for each id unknown there.
  if (tool.group == "视频与音频") {
    auto output = run_video_tool(state, tool_id, fs::path(inputs.front().path), work, options);
    if (!output) return std::move(output).error();
    return ToolOutcome{.files = {*output}, .message = std::nullopt, .exports = {}};
  }
  return run_image_tool(state, tool_id, inputs, options, work);
}

}  // namespace

Status run_toolbox_tool(AppState& state, const ToolDescriptor& tool, const std::vector<ToolInput>& inputs,
                        const Json& options, ToolRunLists& lists) {
  // A folder of its own for each run, because names such as output.png and mask.png are fixed and
  // two runs sharing a folder would overwrite each other.
  const fs::path work = state.data_dir / (".tool-" + unique_token());
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) return os_error(ec.value(), "无法创建文件夹：" + path_text(work));
  // Has to stay a named local: its lifetime then spans the operation and the import, whereas an
  // unnamed temporary would be destroyed at the end of this statement.
  const WorkFolder folder{work};

  auto outcome = run_operation(state, tool, inputs, options, work);
  // A failed operation returns here, before any of the lists has been touched.
  if (!outcome) return std::move(outcome).error();
  const std::string& first_name = inputs.front().name;
  // The message is headed by the first input's name only, even when the chunk holds several
  // inputs.
  if (outcome->message) lists.messages.push_back(first_name + "\n" + *outcome->message);
  for (const fs::path& file : outcome->exports) lists.exports.push_back(path_text(file));
  if (outcome->files.empty()) return {};
  return import_tool_outputs(state, tool, inputs, outcome->files, lists.created);
}

}  // namespace tovi
