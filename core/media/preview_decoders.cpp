#include "core/media/preview_decoders.h"

#include "core/media/image_orientation.h"

namespace tovi {
namespace {

Result<Json> no_heic_info(AppState&, const std::filesystem::path&) { return UserError("HEIC 图片信息组件尚不可用"); }

Status no_heic_preview(AppState&, const std::filesystem::path&, const std::filesystem::path&) {
  return UserError("HEIC 预览解码组件尚不可用");
}

Status no_jxl_preview(AppState&, const std::filesystem::path&, const std::filesystem::path&) {
  return UserError("JPEG XL 预览解码组件尚不可用");
}

PreviewDecoders g_decoders{no_heic_info, no_heic_preview, no_jxl_preview};

}  // namespace

void install_preview_decoders(const PreviewDecoders& decoders) { g_decoders = decoders; }

const PreviewDecoders& preview_decoders() { return g_decoders; }

std::optional<Json> heic_probe_facts(AppState& state, const std::filesystem::path& source) {
  auto info = g_decoders.heic_info(state, source);
  if (!info) return std::nullopt;
  const Json& i = *info;
  Json stream = {{"codec_type", "video"}, {"codec_name", "hevc"}, {"width", i["width"]},
                 {"height", i["height"]}, {"alpha", i["alpha"]},  {"bits_per_raw_sample", i["bits"]}};
  // The helper gives the size the picture shows, turned; the facts keep the
  // coded one, as for every other file, and the stored size follows the
  // rotation read from the file.
  if (const auto primary = heif_file_primary(source); primary && primary->coded_width > 0) {
    stream["width"] = primary->coded_width;
    stream["height"] = primary->coded_height;
  }
  return Json{{"streams", Json::array({std::move(stream)})}, {"format", Json{{"format_name", "heif"}}}};
}

}  // namespace tovi
