// PDFs on boards: the board media kinds, the one entry by which any file
// reaches a board (add_zurar_file), PDF documents kept once per content in
// tovi_zurar_docs with a private copy under zurar-media/pdf, and page
// rendering through the helper program tovi-board-pdf.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/media/media_measure.h"
#include "core/runtime/app_state.h"

namespace tovi {

inline constexpr const char* kBoardPdfMissing = "当前安装缺少适用于本机的 PDF 渲染组件，请安装完整版本";

// "image", "video", "audio" or "pdf" by the file name's extension (Unicode
// lower-cased); none for any other file.
std::optional<std::string> zurar_media_kind(const std::filesystem::path& path);

// The library's road for a file that becomes an asset: the ids of the
// assets added or found for the path. Boards cannot reach the library
// themselves; start-up hands the road in before any method runs.
using ZurarFileIndexer = Result<std::vector<int64_t>> (*)(AppState& state, const std::string& path);
void set_zurar_file_indexer(ZurarFileIndexer indexer);

// One media file (never a PDF), what was measured of it ahead, outside any
// transaction (none: the library's road measures it), and the SHA-256 of
// its bytes (lower-case hex) when the caller hashed them as it wrote the
// file, else empty.
struct ZurarMeasuredFile {
  std::filesystem::path path;
  std::optional<MediaMeasure> measured;
  std::string sha256;
};

// What the library added for such files: the asset ids of each file, in
// order, and the assets whose remaining work waits for the commit.
struct ZurarMeasuredAdd {
  std::vector<std::vector<int64_t>> ids;
  std::vector<int64_t> settle;
};

// The same road for many files at once, in order: files measured ahead
// start no child process, files without a measure are measured by the
// road chunk by chunk, each chunk committed by itself unless the caller
// holds a transaction. It leaves to `settle`, which the caller runs after
// its own commit, the work that starts other work (speech search) and,
// when the caller holds a transaction around it, reading the files again
// (prompt metadata). `take_back` deletes every asset
// below a folder of the caller's own again, with what the road kept for it
// (storage roots only when newer than the id the caller read first, see
// last_storage_root), for a caller whose later step failed.
using ZurarMeasuredIndexer = Result<ZurarMeasuredAdd> (*)(AppState& state, std::vector<ZurarMeasuredFile> files);
using ZurarSettle = void (*)(AppState& state, const std::vector<int64_t>& assets);
using ZurarTakeBack = Status (*)(AppState& state, const std::filesystem::path& folder, int64_t roots_before);
void set_zurar_measured_indexer(ZurarMeasuredIndexer indexer, ZurarSettle settle, ZurarTakeBack take_back);

// The board item facts for one path: asset facts for media the library
// took, or one PDF fact ({"id": -row, "width", "height", "pages", "kind":
// "pdf", "name"}) for a PDF, whose copy is stored under the digest of the
// bytes actually copied.
Result<Json> add_zurar_file(AppState& state, const std::filesystem::path& path);

// add_zurar_file for many media files measured ahead, in order: the board
// item facts of each file, and in `settle` what settle_zurar_files takes
// once the caller committed. Without the measured road installed, each
// file goes to add_zurar_file.
Result<std::vector<Json>> add_measured_zurar_files(AppState& state, std::vector<ZurarMeasuredFile> files,
                                                   std::vector<int64_t>& settle);
void settle_zurar_files(AppState& state, const std::vector<int64_t>& settle);
// The installed take-back; without one there is nothing of the road's to
// take back (every file went through add_zurar_file).
Status take_back_zurar_files(AppState& state, const std::filesystem::path& folder, int64_t roots_before);

// The folder of the stored PDF copies: "<digest>.pdf" and the page renders
// "<digest>-<page>.png", digest the lower-case hex SHA-256 of the copy.
std::filesystem::path zurar_pdf_folder(const AppState& state);

// A PDF copied into the PDF folder under its digest, with its first page
// rendered when no row kept that digest yet: the slow half of adding a
// PDF, which a caller runs before its write transaction.
struct ZurarPdfCopy {
  std::string digest;
  std::string name;                // the file's name as text
  bool created = false;            // this copy put the file under its digest
  std::optional<Json> first_page;  // the renderer's answer; none when a row had the digest
};
Result<ZurarPdfCopy> copy_zurar_pdf(AppState& state, const std::filesystem::path& path);

// The row of a copied PDF (written unless one has its digest) and its
// board item facts, as add_zurar_file answers them; the page is rendered
// here only when the row it relied on is gone since the copy.
Result<Json> record_zurar_pdf(AppState& state, const ZurarPdfCopy& copy);

// Renders `page` of the PDF to a new PNG at `png` and answers the
// renderer's JSON object; a failed render leaves nothing at `png`.
Result<Json> render_zurar_pdf_page(AppState& state, const std::filesystem::path& pdf, int64_t page,
                                   const std::filesystem::path& png);

// The stored path of a document (a negative reference) when `page` lies
// within it; none when there is no such document or page.
Result<std::optional<std::string>> zurar_pdf_page_path(Connection& db, int64_t reference, int64_t page);

Result<int64_t> zurar_pdf_id_by_digest(Connection& db, const std::string& digest);

// A helper-program deadline, or the shorter one that tests set through
// TOVI_TEST_PDF_DEADLINE_MS.
std::chrono::milliseconds zurar_pdf_deadline(std::chrono::seconds normal);

}  // namespace tovi
