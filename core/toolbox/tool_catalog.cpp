/*
 * Answers which tools exist, what one id stands for and whether a tool is switched off. The first
 * two answers come from a constant table and cannot fail, while the switch is read from the
 * database on each call. The two sources are not cross-checked, so an id outside the table with no
 * tool_disabled row counts as switched on.
 */
#include "core/toolbox/tool_catalog.h"

#include "core/runtime/db.h"

namespace tovi {
namespace {

// Ids must stay unique, since find_tool stops at the first match. They are also the keys of
// tool_disabled, so renaming one here would lose its stored switch.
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
    {"caption", "视频与音频", "导出本机 SRT 字幕", "从已有本机语音转写导出独立 SRT 文件；不覆盖源音视频。",
     "video,audio"},
    {"palette", "图片", "提取调色板", "提取最多8种主要颜色，导出 ASE / GPL 色板和 HEX 色值。", "image"},
};

}  // namespace

// The span points into static storage and stays valid for the whole run.
std::span<const ToolDescriptor> tool_catalogue() { return kCatalogue; }

const ToolDescriptor* find_tool(std::string_view id) {
  // Iterating by reference is essential: the returned address must be that of the table entry, not
  // of a loop copy. Case counts, so "OCR" finds nothing.
  for (const ToolDescriptor& tool : kCatalogue)
    if (tool.id == id) return &tool;
  return nullptr;
}

Result<bool> is_tool_disabled(AppState& state, const std::string& tool_id) {
  TOVI_ASSIGN_OR_RETURN(auto query, prepare(state.db, "SELECT EXISTS(SELECT 1 FROM tool_disabled WHERE id=?)"));
  query.bind(1, tool_id);
  // EXISTS yields one row holding 0 or 1, so a missing row in the table reads as false.
  TOVI_ASSIGN_OR_RETURN(auto exists, query_one(query, [](Stmt& row) { return row.int64(0) != 0; }));
  return exists.value_or(false);
}

}  // namespace tovi
