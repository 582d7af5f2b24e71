/*
 * Turns a file path into board item facts by one of two roads, chosen by extension. Media goes
 * through hooks installed at run time, and the assets they answer are read back as facts. A PDF is
 * copied under the digest of its bytes, its first page is drawn by a child process when no row has
 * that digest, and then its row is written. Copying and recording are separate steps, so a caller
 * can keep the slow one outside its transaction; recording looks the row up again because the
 * table may have changed in between. The digest ties row, copy and page image together.
 */
#include "core/boards/zurar_pdf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <limits>
#include <string_view>

#include "core/boards/zurar_files.h"
#include "core/boards/zurar_store.h"
#include "core/runtime/text_case.h"
#include "shared/files.h"
#include "shared/hash.h"
#include "shared/paths.h"
#include "shared/platform_desktop.h"
#include "shared/process.h"
#include "shared/test_hooks.h"
#include "shared/text.h"

namespace tovi {
namespace fs = std::filesystem;
namespace {

constexpr const char* kPngSignature = "\x89PNG\r\n\x1a\n";
// 32 MiB, or 33554432 bytes; a page image of exactly this size still passes.
constexpr size_t kMaxPageBytes = 32u << 20;
constexpr size_t kRendererOutputCap = 64 * 1024;
constexpr auto kRenderDeadline = std::chrono::seconds(60);

// Null means not installed. Callers load a hook once into a local, so the null test and the call
// see the same pointer.
std::atomic<ZurarFileIndexer> g_indexer{nullptr};
std::atomic<ZurarMeasuredIndexer> g_measured_indexer{nullptr};
std::atomic<ZurarSettle> g_settle{nullptr};
std::atomic<ZurarTakeBack> g_take_back{nullptr};

// Image, video and audio extensions a board takes; the library may know
// more, but a board shows only these.
constexpr std::string_view kImage[] = {"jpg",  "png",  "gif",  "bmp",  "tif",  "psd",  "exr", "tga",
                                       "jpeg", "jfif", "webp", "tiff", "heic", "heif", "avif"};
constexpr std::string_view kVideo[] = {"mp4", "m4v", "mov", "mkv", "avi",  "mxf",
                                       "mpg", "mts", "flv", "wmv", "webm", "mpeg"};
constexpr std::string_view kAudio[] = {"mp3", "aac", "wav", "m4a", "aif", "wma", "ogg", "aiff", "flac", "opus"};

// Compares exactly, so the caller passes the extension lower-cased and without its dot. N comes
// from the array, so a table can grow without a count to update.
template <size_t N>
bool listed(const std::string_view (&table)[N], std::string_view ext) {
  for (std::string_view entry : table)
    if (entry == ext) return true;
  return false;
}

bool starts_with_png_signature(std::string_view bytes) {
  return bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view(kPngSignature, 8);
}

// A reported size as a stored integer: rounded half away from zero and held
// at the 64-bit limits; anything but a finite number is 1.
int64_t reported_size(const Json& facts, const char* key) {
  const Json* value = find_member(facts, key);
  if (!value || !value->is_number()) return 1;
  const double v = value->get<double>();
  if (!std::isfinite(v)) return 1;
  const double r = std::round(v);
  // As a double this constant is 2^63, one past the largest int64, so >= is needed: casting a
  // double outside the range is undefined. Ordinary sizes just round, 841.89 to 842 and 595.5 to
  // 596.
  if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

struct PdfRow {
  int64_t id = 0, width = 1, height = 1, pages = 1;
};

// An error means the query failed; an empty optional means that no row has the digest. The
// selected columns stand in the field order of PdfRow, which is filled by position.
Result<std::optional<PdfRow>> pdf_row_by_digest(Connection& db, const std::string& digest) {
  auto stmt = prepare(db, "SELECT id,width,height,pages FROM tovi_zurar_docs WHERE digest=?");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, digest);
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<PdfRow>();
  return std::optional<PdfRow>(PdfRow{stmt->int64(0), stmt->int64(1), stmt->int64(2), stmt->int64(3)});
}

// A PDF kept under its digest, and whether this call put it there.
struct StoredPdf {
  std::string digest;
  bool created = false;
};

// Copies the source into a part file in `folder` while hashing the very
// bytes written, and keeps the copy under their digest unless a file of
// that digest is stored already. A source that changes meanwhile is stored
// under the digest of what was read, never under another.
Result<StoredPdf> store_pdf_copy(const fs::path& source, const fs::path& folder) {
  // Close-on-exec keeps this descriptor out of helper programs started meanwhile.
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return os_error(errno, "无法读取文件");
  auto part = create_zurar_part(folder);
  if (!part) {
    ::close(in);
    return std::move(part).error();
  }
  Sha256Stream hash = sha256_stream();
  auto copied = copy_zurar_bytes(in, part->fd, std::numeric_limits<uint64_t>::max(), &hash);
  ::close(in);
  if (!copied) return std::move(copied).error();
  // The final name is known only after the last byte is hashed, which is why the bytes go to a
  // part file first.
  const std::string digest = sha256_finish_hex(hash);
  const fs::path stored = folder / (digest + ".pdf");
  struct stat existing {};
  // lstat does not follow links, so even a dangling link under this name counts as stored. The
  // false in the answer keeps a later failed render from deleting a file that this call did not
  // make.
  if (::lstat(stored.c_str(), &existing) == 0) return StoredPdf{digest, false};
  TOVI_TRY(finish_zurar_part(*part, stored));
  return StoredPdf{digest, true};
}

// The renderer's facts of the first page as the row keeps them.
PdfRow rendered_row(const Json& facts) {
  PdfRow row;
  row.width = reported_size(facts, "width");
  row.height = reported_size(facts, "height");
  row.pages = json_int(json_member(facts, "pages")).value_or(1);
  return row;
}

// Renders the first page of the stored copy beside it; a refused file
// leaves no copy that this add made: no row names it, and every backup
// would carry it.
Result<Json> render_first_page(AppState& state, const ZurarPdfCopy& copy) {
  const fs::path folder = zurar_pdf_folder(state);
  const fs::path stored = folder / (copy.digest + ".pdf");
  auto facts = render_zurar_pdf_page(state, stored, 1, folder / (copy.digest + "-1.png"));
  // A copy that was there before may belong to a row, so only one made by this add is removed.
  if (!facts && copy.created) (void)::unlink(stored.c_str());
  return facts;
}

Result<Json> add_zurar_pdf(AppState& state, const fs::path& path) {
  auto copy = copy_zurar_pdf(state, path);
  if (!copy) return std::move(copy).error();
  return record_zurar_pdf(state, *copy);
}

}  // namespace

std::optional<std::string> zurar_media_kind(const fs::path& path) {
  const std::string ext = path.extension().native();
  // The extension includes its dot, so fewer than two bytes means none or a lone dot. "Trip.JPG"
  // gives "jpg" and so image; "a.tar.gz" gives only "gz" and so no kind. File names can hold
  // arbitrary bytes, hence the UTF-8 test before lower-casing.
  if (ext.size() < 2 || !is_valid_utf8(ext)) return std::nullopt;
  const std::string lower = unicode_lowercase(std::string_view(ext).substr(1));
  if (listed(kImage, lower)) return "image";
  if (listed(kVideo, lower)) return "video";
  if (listed(kAudio, lower)) return "audio";
  if (lower == "pdf") return "pdf";
  return std::nullopt;
}

void set_zurar_file_indexer(ZurarFileIndexer indexer) { g_indexer.store(indexer); }

void set_zurar_measured_indexer(ZurarMeasuredIndexer indexer, ZurarSettle settle, ZurarTakeBack take_back) {
  g_settle.store(settle);
  g_take_back.store(take_back);
  // Stored last, so a thread that sees the new indexer also sees the settle and take-back hooks
  // that belong to it.
  g_measured_indexer.store(indexer);
}

namespace {

// The board item facts of the assets the library added or found.
Result<Json> asset_facts(AppState& state, const Result<std::vector<int64_t>>& ids) {
  if (!ids) return ids.error();
  Json facts = Json::array();
  for (int64_t id : *ids) {
    auto info = zurar_asset_info(state, id);
    if (!info) return std::move(info).error();
    // An id without facts is skipped, so the array can be shorter than the id list.
    if (*info) facts.push_back(std::move(**info));
  }
  return facts;
}

}  // namespace

Result<Json> add_zurar_file(AppState& state, const fs::path& path) {
  // An empty optional never equals "pdf", so a file of no known kind also goes on to the indexer,
  // which decides about it.
  if (zurar_media_kind(path) == "pdf") return add_zurar_pdf(state, path);
  const ZurarFileIndexer indexer = g_indexer.load();
  if (!indexer) return UserError("素材库不可用");
  return asset_facts(state, indexer(state, path.native()));
}

Result<std::vector<Json>> add_measured_zurar_files(AppState& state, std::vector<ZurarMeasuredFile> files,
                                                   std::vector<int64_t>& settle) {
  std::vector<Json> facts;
  facts.reserve(files.size());
  const ZurarMeasuredIndexer indexer = g_measured_indexer.load();
  // This path adds nothing to settle.
  if (!indexer) {
    for (const ZurarMeasuredFile& file : files) {
      auto one = add_zurar_file(state, file.path);
      if (!one) return std::move(one).error();
      facts.push_back(std::move(one).value());
    }
    return facts;
  }
  auto added = indexer(state, std::move(files));
  if (!added) return std::move(added).error();
  // The facts of every added asset at once, then each file's in its order.
  std::vector<int64_t> all;
  // Ids {7}, {}, {9, 7} become the single list 7, 9, 7 for one lookup, and the loop below splits
  // the facts back into one array per file, empty ones included.
  for (const std::vector<int64_t>& ids : added->ids) all.insert(all.end(), ids.begin(), ids.end());
  auto known = zurar_assets_info(state, all);
  if (!known) return std::move(known).error();
  for (const std::vector<int64_t>& ids : added->ids) {
    Json one = Json::array();
    // The facts are copied, not moved, because two files may share an asset id.
    for (int64_t id : ids)
      if (auto found = known->find(id); found != known->end()) one.push_back(found->second);
    facts.push_back(std::move(one));
  }
  // Appended, so a caller can collect over several calls, and only after every lookup succeeded,
  // so an error leaves the list unchanged.
  settle.insert(settle.end(), added->settle.begin(), added->settle.end());
  return facts;
}

void settle_zurar_files(AppState& state, const std::vector<int64_t>& settle) {
  const ZurarSettle hook = g_settle.load();
  if (hook && !settle.empty()) hook(state, settle);
}

Status take_back_zurar_files(AppState& state, const fs::path& folder, int64_t roots_before) {
  const ZurarTakeBack hook = g_take_back.load();
  if (!hook) return {};
  return hook(state, folder, roots_before);
}

fs::path zurar_pdf_folder(const AppState& state) { return state.data_dir / "zurar-media" / "pdf"; }

Result<ZurarPdfCopy> copy_zurar_pdf(AppState& state, const fs::path& path) {
  // Checked before anything is copied, so a missing renderer leaves no file behind.
  if (!tool_available(state.resources_dir, "tovi-board-pdf")) return UserError(kBoardPdfMissing);
  const fs::path folder = zurar_pdf_folder(state);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return os_error(ec.value(), "无法创建文件夹");
  auto stored = store_pdf_copy(path, folder);
  if (!stored) return std::move(stored).error();
  // The name goes into the database and into JSON, so bytes that are not UTF-8 are replaced first.
  ZurarPdfCopy copy{stored->digest, to_valid_utf8(path.filename().native()), stored->created, std::nullopt};
  auto found = pdf_row_by_digest(state.db, copy.digest);
  if (!found) return std::move(found).error();
  // Adding the same PDF again finds its row here and starts no child process; first_page then
  // stays empty, which tells record_zurar_pdf that the copy relied on a row.
  if (!*found) {
    auto facts = render_first_page(state, copy);
    if (!facts) return std::move(facts).error();
    copy.first_page = std::move(facts).value();
  }
  return copy;
}

Result<Json> record_zurar_pdf(AppState& state, const ZurarPdfCopy& copy) {
  // Looked up again because another add may have written the row, or something removed it, since
  // the copy was made.
  auto found = pdf_row_by_digest(state.db, copy.digest);
  if (!found) return std::move(found).error();
  PdfRow row;
  if (*found) {
    row = **found;
  } else {
    // Without a render of its own the copy found a row, which is gone
    // since: the page is rendered now.
    std::optional<Json> rendered = copy.first_page;
    if (!rendered) {
      auto facts = render_first_page(state, copy);
      if (!facts) return std::move(facts).error();
      rendered = std::move(facts).value();
    }
    row = rendered_row(*rendered);
    const fs::path stored = zurar_pdf_folder(state) / (copy.digest + ".pdf");
    auto insert = prepare(state.db,
                          "INSERT OR IGNORE INTO tovi_zurar_docs(digest,path,name,width,height,pages) "
                          "VALUES(?,?,?,?,?,?)");
    if (!insert) return std::move(insert).error();
    insert->bind(1, copy.digest).bind(2, path_text(stored)).bind(3, copy.name);
    insert->bind(4, row.width).bind(5, row.height).bind(6, row.pages);
    TOVI_TRY(insert->run());
    // Read back by digest rather than as the last inserted id: when OR IGNORE skips the insert,
    // that id would belong to some other row.
    auto id = zurar_pdf_id_by_digest(state.db, copy.digest);
    if (!id) return std::move(id).error();
    row.id = *id;
  }
  // The negated id keeps PDFs apart from assets: row 12 is answered as -12, which
  // zurar_pdf_page_path turns back. The name is that of the file just added, so equal content
  // under two names shares an id while each item shows its own name.
  return Json::array({Json{{"height", row.height},
                           {"id", -row.id},
                           {"kind", "pdf"},
                           {"name", copy.name},
                           {"pages", row.pages},
                           {"width", row.width}}});
}

std::chrono::milliseconds zurar_pdf_deadline(std::chrono::seconds normal) {
  return limit_lowered_by("TOVI_TEST_PDF_DEADLINE_MS", normal);
}

Result<Json> render_zurar_pdf_page(AppState& state, const fs::path& pdf, int64_t page, const fs::path& png) {
  if (!tool_available(state.resources_dir, "tovi-board-pdf")) return UserError(kBoardPdfMissing);
  // A unique name lets two renders of the same page run at once without writing to the same file.
  const fs::path output = png.parent_path() / (".tovi-pdf-" + zurar_unique_stem() + ".png");
  Command command;
  command.program = native_tool_path(state.resources_dir, "tovi-board-pdf").native();
  command.args = {pdf.native(), std::to_string(page), output.native()};
  command.capture_stderr = true;
  auto run = run_child(command, zurar_pdf_deadline(kRenderDeadline), kRendererOutputCap);
  // Whatever the renderer left behind goes; the answer is copied out first.
  struct RemoveOutput {
    const fs::path& path;
    // Runs on every return below, errors included. It is declared after output and so destroyed
    // before it, which keeps the reference valid.
    ~RemoveOutput() { (void)::unlink(path.c_str()); }
  } remove_output{output};
  if (!run) return UserError::wrap("无法启动本机 PDF 渲染组件", run.error());
  if (run->timed_out) return UserError("PDF 页面渲染超时");
  if (run->wait_error) return *run->wait_error;
  // Both streams must be present before the lines below dereference them.
  if (!run->out || !run->err) return UserError("PDF 渲染组件输出读取失败");
  if (!*run->out) return run->out->error();
  if (run->exit_code != 0) {
    // The error text is an extra here: if it could not be read, the message goes out without it.
    const std::string err = *run->err ? run->err->value() : std::string();
    return UserError("PDF 无法打开、已加密或页码无效：" + first_chars(to_valid_utf8(err), 400));
  }
  if (run->out->value().size() > kRendererOutputCap) return UserError("PDF 渲染组件输出过大");
  auto facts = parse_json(run->out->value());
  if (!facts) return std::move(facts).error();
  const auto pages = json_int(json_member(*facts, "pages"));
  // A page past the end is refused even when the renderer exits with 0, for example page 5 of a
  // document of 4 pages.
  if (!pages || *pages < 1 || *pages < page) return UserError("PDF 组件返回无效页数");

  // The image is read and checked in full before png is touched, so a refused one never replaces a
  // page already there.
  auto bytes = read_zurar_file(output, kMaxPageBytes);
  if (!bytes) return std::move(bytes).error();
  if (bytes->size() > kMaxPageBytes) return UserError("PDF 页面输出过大");
  if (!starts_with_png_signature(*bytes)) return UserError("PDF 组件返回无效图片");
  TOVI_TRY(write_zurar_file(png, *bytes));
  return facts;
}

Result<std::optional<std::string>> zurar_pdf_page_path(Connection& db, int64_t reference, int64_t page) {
  // The minus undoes the sign of the reference: -12 looks up row 12. BETWEEN includes both ends,
  // so with 3 pages 1 to 3 match, while 0 and 4 find no row.
  auto stmt = prepare(db, "SELECT path FROM tovi_zurar_docs WHERE id=-? AND ? BETWEEN 1 AND pages");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, reference).bind(2, page);
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(stmt->text(0));
}

Result<int64_t> zurar_pdf_id_by_digest(Connection& db, const std::string& digest) {
  auto stmt = prepare(db, "SELECT id FROM tovi_zurar_docs WHERE digest=?");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, digest);
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  // Unlike pdf_row_by_digest, a missing row is an error here, for callers that expect the row to
  // exist.
  if (!*row) return no_row_error();
  return stmt->int64(0);
}

}  // namespace tovi
