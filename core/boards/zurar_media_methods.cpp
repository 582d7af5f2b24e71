/*
 * Answers the page's media calls: each goes through media_method, which picks a handler by the
 * variant in its table row and turns the handler's typed result into Json. Added, picked and
 * pasted files end in add_zurar_file, pasted bytes after they were written to a file of their own.
 * Exports and packages ask for a target through a dialog and write only once one is chosen. The
 * PDF calls look the stored document up by its negative reference before they render a page or run
 * the text helper.
 */
#include "core/boards/zurar_media_methods.h"

#include <cmath>
#include <limits>

#include "core/boards/zurar_dialog.h"
#include "core/boards/zurar_document.h"
#include "core/boards/zurar_files.h"
#include "core/boards/zurar_package.h"
#include "core/boards/zurar_pdf.h"
#include "core/boards/zurar_pdf_export.h"
#include "core/boards/zurar_pdf_text.h"
#include "core/boards/zurar_store.h"
#include "shared/base64.h"
#include "shared/files.h"
#include "shared/text.h"

namespace tovi {
namespace fs = std::filesystem;
namespace {

constexpr size_t kMaxImageElements = 134217728;
constexpr size_t kMaxImageText = 188743680;
constexpr int64_t kMaxExportSide = 16384;
constexpr int64_t kMaxExportPixels = 80000000;
constexpr size_t kMaxRenderedPage = 32u << 20;

// Adds the paths in order; paths without a board kind (and, for stickers,
// anything but images) are passed over. The first failure ends the loop;
// what was added before it stays.
Result<Json> add_paths(AppState& state, const std::vector<std::string>& paths, bool images_only) {
  // One flat array for the whole list: the facts of each path are appended in turn, so the answer
  // follows the order of the paths but does not tell which were passed over.
  Json facts = Json::array();
  for (const std::string& path : paths) {
    const auto kind = zurar_media_kind(path);
    if (!kind || (images_only && *kind != "image")) continue;
    auto added = add_zurar_file(state, path);
    if (!added) return std::move(added).error();
    for (Json& fact : *added) facts.push_back(std::move(fact));
  }
  return facts;
}

Result<Json> add_files(AppState& state, const Json& list) {
  if (!list.is_array()) return UserError("需要文件列表");
  std::vector<std::string> paths;
  for (const Json& element : list) paths.push_back(text_or_empty(element));
  return add_paths(state, paths, false);
}

// The dialog answers one text with the chosen paths separated by NUL bytes, and an empty text when
// nothing was chosen; that case adds no path and answers an empty array.
Result<Json> pick_files(AppState& state, bool stickers) {
  auto chosen = stickers ? pick_files_dialog(state, ZurarDialog::kOpenImages, "选择图片贴纸")
                         : pick_files_dialog(state, ZurarDialog::kOpenMany, "选择要加入画板的素材");
  if (!chosen) return std::move(chosen).error();
  std::vector<std::string> paths;
  if (!chosen->empty()) {
    size_t start = 0;
    for (;;) {
      // For "a", NUL, "b" the first search stops at 1 and yields "a", then start becomes 2. The
      // next search finds nothing, and substr clamps the huge count to the end, which yields "b"
      // and ends the loop.
      const size_t end = chosen->find('\0', start);
      paths.push_back(chosen->substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return add_paths(state, paths, stickers);
}

// The MIME text decides only the file's extension, and it is checked before the possibly large
// image is decoded. The file gets a new stem in the clipboard folder, so an earlier paste is not
// replaced. It must be written in full before add_zurar_file is given its path.
Result<Json> paste_image(AppState& state, const JsonArgs& args) {
  const std::string mime = text_or_empty(arg_at(args, 1));
  const char* ext = mime == "image/png"    ? "png"
                    : mime == "image/jpeg" ? "jpg"
                    : mime == "image/webp" ? "webp"
                    : mime == "image/gif"  ? "gif"
                                           : nullptr;
  if (!ext) return UserError("不支持的图片格式");
  auto bytes = decode_pasted_image(arg_at(args, 0));
  if (!bytes) return std::move(bytes).error();
  if (bytes->empty()) return UserError("空图片");
  const fs::path folder = state.data_dir / "zurar-media" / "clipboard";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return os_error(ec.value(), "无法创建文件夹");
  const fs::path file = folder / (zurar_unique_stem() + "." + ext);
  TOVI_TRY(write_zurar_file(file, *bytes));
  return add_zurar_file(state, file);
}

bool starts_with(std::string_view bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && bytes.substr(0, prefix.size()) == prefix;
}

// The checks on the image come after the dialog: the page hands over the
// finished image, and nothing is written when it is not what it claims.
Result<bool> export_image(AppState& state, const JsonArgs& args) {
  const std::string format = text_or_empty(arg_at(args, 1));
  if (format != "png" && format != "pdf") return UserError("导出格式无效");
  const auto width = json_int(arg_at(args, 3));
  if (!width) return UserError("导出宽度无效");
  const auto height = json_int(arg_at(args, 4));
  if (!height) return UserError("导出高度无效");
  // Both sides are bounded first, so the product is at most 16384 * 16384 and cannot overflow. The
  // area is then a limit of its own: 16384 x 4882 is 79986688 pixels and passes, 16384 x 4883 is
  // 80003072 and is refused.
  if (*width < 1 || *width > kMaxExportSide || *height < 1 || *height > kMaxExportSide ||
      *width * *height > kMaxExportPixels)
    return UserError("导出尺寸过大");
  auto bytes = decode_pasted_image(arg_at(args, 2));
  if (!bytes) return std::move(bytes).error();
  // The board's name may hold separators; replaced by "_", they cannot turn the suggested name
  // into a path. "a/b" as png is offered as "a_b.png".
  const std::string name = replace_path_separators(text_or_empty(arg_at(args, 0))) + "." + format;
  auto target = pick_files_dialog(state, ZurarDialog::kSave, name);
  if (!target) return std::move(target).error();
  // A cancelled dialog is not an error: the answer is false and nothing is written.
  if (target->empty()) return false;
  std::string out;
  if (format == "png") {
    if (!starts_with(*bytes, std::string_view("\x89PNG\r\n\x1a\n", 8))) return UserError("PNG 无效");
    out = std::move(bytes).value();
  } else {
    // A PDF export expects JPEG bytes, which begin with FF D8, and write_zurar_pdf puts them into
    // a document with the given width and height.
    if (!starts_with(*bytes, "\xFF\xD8")) return UserError("无效的 PDF 图像");
    out = write_zurar_pdf(*bytes, *width, *height);
  }
  TOVI_TRY(write_zurar_file(*target, out));
  return true;
}

// Normalising comes before the dialog, so a document that breaks a rule is refused without asking
// for a target, and the suggested file name is taken from the checked form.
Result<bool> pack(AppState& state, const Json& document) {
  auto normalised = normalize_zurar_document(document);
  if (!normalised) return std::move(normalised).error();
  const std::string name = replace_path_separators(member_text(*normalised, "name")) + ".toviboard";
  auto target = pick_files_dialog(state, ZurarDialog::kSave, name);
  if (!target) return std::move(target).error();
  if (target->empty()) return false;
  TOVI_TRY(pack_zurar(state, *normalised, *target));
  return true;
}

Result<Json> unpack(AppState& state) {
  auto chosen = pick_files_dialog(state, ZurarDialog::kOpenOne, "选择要打开的 .toviboard 素材包");
  if (!chosen) return std::move(chosen).error();
  // Null tells the page that no package was chosen, apart from the board a successful import
  // answers.
  if (chosen->empty()) return Json(nullptr);
  return unpack_zurar_package(state, *chosen);
}

// Pages are rendered once and kept as PNG files beside the stored PDF, named by digest and page
// number: page 3 is the digest followed by "-3.png". Later calls read that file without rendering.
// An argument that is not an integer falls back to reference 0 or page 1.
Result<Json> pdf_page(AppState& state, const JsonArgs& args) {
  const int64_t reference = json_int(arg_at(args, 0)).value_or(0);
  const int64_t page = json_int(arg_at(args, 1)).value_or(1);
  // Stored documents have positive row ids but are referenced by the negated id, so reference -7
  // finds row 7.
  auto stmt = prepare(state.db, "SELECT path,digest,pages FROM tovi_zurar_docs WHERE id=-?");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, reference);
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  if (!*row) return missing_error("PDF 文档");
  const fs::path pdf = stmt->text(0);
  const std::string digest = stmt->text(1);
  const int64_t pages = stmt->int64(2);
  // Checked before the number becomes part of a file name or reaches the renderer.
  if (page < 1 || page > pages) return UserError("页码超过文档范围");
  const fs::path png = pdf.parent_path() / (digest + "-" + std::to_string(page) + ".png");
  if (!is_plain_file_nofollow(png)) {
    auto rendered = render_zurar_pdf_page(state, pdf, page, png);
    if (!rendered) return std::move(rendered).error();
  }
  auto bytes = read_zurar_file(png, kMaxRenderedPage);
  if (!bytes) return std::move(bytes).error();
  // The read returns at most one byte more than its cap, so a larger size here means that the file
  // is over the limit and the bytes are cut short.
  if (bytes->size() > kMaxRenderedPage) return UserError("PDF 页面输出过大");
  return Json{{"data", "data:image/png;base64," + base64_encode(*bytes)}, {"pages", pages}};
}

// The four end points as numbers within 0..1, or none.
std::optional<std::vector<double>> selection_points(const Json& value) {
  if (!value.is_array() || value.size() != 4) return std::nullopt;
  std::vector<double> points;
  for (const Json& element : value) {
    if (!element.is_number()) return std::nullopt;
    const double v = element.get<double>();
    // NaN would pass both range comparisons, since each is false for it; the finite test is what
    // stops it.
    if (!std::isfinite(v) || v < 0 || v > 1) return std::nullopt;
    points.push_back(v == 0 ? 0.0 : v);  // -0 is written as 0
  }
  return points;
}

// The helper is probed first, so its absence is answered before any fault in the arguments. The
// helper then gets the PDF's path, the page and the four numbers as text, and runs under an output
// cap and a deadline.
Result<Json> pdf_selection(AppState& state, const JsonArgs& args) {
  if (auto probe = probe_pdf_text_helper(state); !probe) return UserError::wrap("PDF 文本层选择不可用", probe.error());
  const auto reference = json_int(arg_at(args, 0));
  if (!reference) return UserError("文档编号无效");
  const auto page = json_int(arg_at(args, 1));
  if (!page) return UserError("页码无效");
  // The smallest int64 has no positive counterpart, so negating it into a row id would overflow;
  // it is refused with the references that are not negative.
  if (*reference >= 0 || *reference == std::numeric_limits<int64_t>::min() || *page < 1)
    return UserError("PDF 文档编号或页码无效");
  auto path = zurar_pdf_page_path(state.db, *reference, *page);
  if (!path) return std::move(path).error();
  // An empty optional is a lookup that worked but found no such document or page; a failed lookup
  // was answered above.
  if (!*path) return UserError("PDF 文档不存在或页码超出范围");
  const auto points = selection_points(arg_at(args, 2));
  if (!points) return UserError("PDF 选区无效");
  std::vector<std::string> helper_args{**path, std::to_string(*page)};
  for (double v : *points) helper_args.push_back(shortest_decimal(v));
  auto out = run_pdf_text_helper(state, helper_args, kPdfSelectionCap, zurar_pdf_deadline(kPdfSelectionDeadline));
  if (!out) return std::move(out).error();
  return pdf_selection_text(*out);
}

// These values travel as plain integers in MethodRow::variant: as_variant writes them and
// media_method casts them back. A new method needs a value here, a case in the switch and a row in
// kRows.
enum class MediaMethod {
  kAddFiles,
  kPickFiles,
  kPickStickers,
  kPasteImage,
  kPack,
  kUnpack,
  kImage,
  kPdfPage,
  kPdfSelection
};

Result<Json> media_method(AppState& state, const MethodRow& row, const JsonArgs& args) {
  switch (static_cast<MediaMethod>(row.variant)) {
    case MediaMethod::kAddFiles:
      return json_result(add_files(state, arg_at(args, 0)));
    case MediaMethod::kPickFiles:
      return json_result(pick_files(state, false));
    case MediaMethod::kPickStickers:
      return json_result(pick_files(state, true));
    case MediaMethod::kPasteImage:
      return json_result(paste_image(state, args));
    case MediaMethod::kPack:
      return json_result(pack(state, arg_at(args, 0)));
    case MediaMethod::kUnpack:
      return json_result(unpack(state));
    case MediaMethod::kImage:
      return json_result(export_image(state, args));
    case MediaMethod::kPdfPage:
      return json_result(pdf_page(state, args));
    case MediaMethod::kPdfSelection:
      return json_result(pdf_selection(state, args));
  }
  // Reached only when a row carries a variant that no case handles.
  return unknown_method_error(row.name);
}

constexpr int as_variant(MediaMethod method) { return static_cast<int>(method); }

// The names are what callers use, so renaming one breaks its callers; the order of the rows need
// not follow the enum, because each row carries its own variant.
constexpr MethodRow kRows[] = {
    {.name = "zurarAddFiles", .run = media_method, .variant = as_variant(MediaMethod::kAddFiles)},
    {.name = "zurarPickFiles", .run = media_method, .variant = as_variant(MediaMethod::kPickFiles)},
    {.name = "zurarPickStickers", .run = media_method, .variant = as_variant(MediaMethod::kPickStickers)},
    {.name = "zurarPasteImage", .run = media_method, .variant = as_variant(MediaMethod::kPasteImage)},
    {.name = "zurarPack", .run = media_method, .variant = as_variant(MediaMethod::kPack)},
    {.name = "zurarUnpack", .run = media_method, .variant = as_variant(MediaMethod::kUnpack)},
    {.name = "zurarImage", .run = media_method, .variant = as_variant(MediaMethod::kImage)},
    {.name = "zurarPdfPage", .run = media_method, .variant = as_variant(MediaMethod::kPdfPage)},
    {.name = "zurarPdfSelection", .run = media_method, .variant = as_variant(MediaMethod::kPdfSelection)},
};

}  // namespace

// The rows are a constant with static lifetime, so the answer may refer to them without a copy.
MethodRows board_media_methods() { return kRows; }

// Either form is bounded before its bytes are built: an array by its element count, which equals
// the decoded size, and a text by its encoded length. An empty array gives empty bytes and no
// error, so callers check for that themselves: paste_image refuses them outright, and export_image
// through its signature tests.
Result<std::string> decode_pasted_image(const Json& value) {
  if (value.is_array()) {
    if (value.size() > kMaxImageElements) return UserError("图像太大");
    std::string bytes;
    bytes.reserve(value.size());
    for (const Json& element : value) {
      const auto byte = json_int(element);
      // One element that is not an integer within 0..255 refuses the whole image, since the cast
      // below would otherwise wrap it: 256 would become 0.
      if (!byte || *byte < 0 || *byte > 255) return UserError("无效图像数据");
      bytes.push_back(static_cast<char>(*byte));
    }
    return bytes;
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() > kMaxImageText) return UserError("图像太大");
    return base64_decode_strict(text);
  }
  return UserError("缺少图像数据");
}

}  // namespace tovi
