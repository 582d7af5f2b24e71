#include "core/boards/zurar_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/boards/zurar_document.h"
#include "core/boards/zurar_files.h"
#include "core/boards/zurar_pdf.h"
#include "core/boards/zurar_store.h"
#include "core/media/measure_pool.h"
#include "core/runtime/file_index.h"
#include "core/runtime/media_kinds.h"
#include "shared/files.h"
#include "shared/formats/byte_reader.h"
#include "shared/hash.h"
#include "shared/paths.h"
#include "shared/platform_desktop.h"

namespace tovi {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kMagic("TOVIBOARD1\n", 11);
// The format's bound. Nothing of an import's length waits inside a write
// transaction (bench/board_media_bench measures the largest package).
constexpr size_t kMaxEntries = 30000;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Exactly `count` bytes, or a read error (the end of the file included).
Result<std::string> read_exact(int fd, size_t count) {
  std::string bytes(count, '\0');
  size_t got = 0;
  while (got < count) {
    const ssize_t n = ::read(fd, bytes.data() + got, count - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno, "无法读取素材包");
    }
    if (n == 0) return UserError("无法读取素材包", {"文件提前结束"});
    got += static_cast<size_t>(n);
  }
  return bytes;
}

bool is_asset_node(const Json& node) { return json_member(node, "type") == "asset"; }

// The file a reference names: a stored PDF for a negative one, else the
// library asset's current file.
Result<fs::path> reference_source(AppState& state, int64_t reference) {
  if (reference < 0) {
    auto stmt = prepare(state.db, "SELECT path FROM tovi_zurar_docs WHERE id=-?");
    if (!stmt) return UserError::wrap("部分素材已移除", stmt.error());
    stmt->bind(1, reference);
    auto row = stmt->step();
    if (!row) return UserError::wrap("部分素材已移除", row.error());
    if (!*row) return UserError("部分素材已移除");
    return fs::path(stmt->text(0));
  }
  auto path = resolve_asset_path(state, reference);
  if (!path) return UserError::wrap("部分素材已移除", path.error());
  return std::move(path).value();
}

// True when `source` is the very file `target` names; a target that does
// not exist yet names no source.
Result<bool> same_file(const fs::path& target, const fs::path& source) {
  std::error_code ec;
  const fs::path real_target = fs::canonical(target, ec);
  if (ec) return false;
  const fs::path real_source = fs::canonical(source, ec);
  if (ec) return os_error(ec.value(), "无法读取原件");
  return real_target == real_source;
}

struct PackedFile {
  fs::path source;
  ZurarPackageEntry entry;
};

Result<std::vector<PackedFile>> package_files(AppState& state, const Json& document, const fs::path& target) {
  std::vector<PackedFile> files;
  std::unordered_set<int64_t> seen;
  for (const Json& node : json_member(document, "nodes")) {
    if (!is_asset_node(node)) continue;
    const auto reference = json_int(json_member(node, "asset"));
    if (!reference) return UserError("无效的素材编号");
    if (!seen.insert(*reference).second) continue;
    auto source = reference_source(state, *reference);
    if (!source) return std::move(source).error();
    struct stat info {};
    if (::stat(source->c_str(), &info) != 0) return os_error(errno, "素材原件离线，请重新连接后导出");
    if (S_ISDIR(info.st_mode)) return UserError("原件无法读取");
    auto same = same_file(target, *source);
    if (!same) return std::move(same).error();
    if (*same) return UserError("导出目标与引用原件相同，不能用画板素材包覆盖原件");
    files.push_back(
        {*source, {*reference, to_valid_utf8(source->filename().native()), static_cast<uint64_t>(info.st_size)}});
  }
  return files;
}

std::string big_endian(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * (3 - i))) & 0xff);
  return bytes;
}

Status write_package(const fs::path& target, const std::string& header, const std::vector<PackedFile>& files) {
  auto part = create_zurar_part(target.parent_path().empty() ? fs::path(".") : target.parent_path());
  if (!part) return std::move(part).error();
  const std::string lead = std::string(kMagic) + big_endian(static_cast<uint32_t>(header.size())) + header;
  if (const int err = write_all(part->fd, lead); err != 0) return os_error(err, "无法写入素材包");
  for (const PackedFile& file : files) {
    Fd in{::open(file.source.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return os_error(errno, "素材原件离线，请重新连接后导出");
    // One byte past the size tells a file that grew from one that did not.
    auto copied = copy_zurar_bytes(in.fd, part->fd, file.entry.size + 1);
    if (!copied) return std::move(copied).error();
    if (*copied != file.entry.size) return UserError("打包期间原件已改变");
  }
  return finish_zurar_part(*part, target);
}

// A node of type "asset" whose reference (-1 when not an integer) has no
// entry.
bool missing_package_asset(const Json& nodes, const std::unordered_set<int64_t>& assets) {
  for (const Json& node : nodes) {
    if (!is_asset_node(node)) continue;
    if (!assets.contains(json_int(json_member(node, "asset")).value_or(-1))) return true;
  }
  return false;
}

Result<ZurarPackageEntry> check_entry(const Json& entry, std::unordered_set<int64_t>& seen) {
  ZurarPackageEntry out;
  const auto asset = json_int(json_member(entry, "asset"));
  if (!asset) return UserError("无效的素材编号");
  if (!seen.insert(*asset).second) return UserError("重复的素材编号");
  out.asset = *asset;
  out.name = text_or_empty(json_member(entry, "name"));
  if (!zurar_media_kind(fs::path(out.name))) return UserError("不支持的原件格式");
  const auto size = json_int(json_member(entry, "size"));
  if (!size || *size < 0) return UserError("无效原件大小");
  out.size = static_cast<uint64_t>(*size);
  return out;
}

// The extracted file's name: the entry's last path step with separators
// replaced; none for a name without a usable last step.
Result<std::string> extracted_name(const ZurarPackageEntry& entry) {
  const fs::path last = fs::path(entry.name).filename();
  if (last.empty() || last == "." || last == "..") return UserError("无效文件名");
  return std::to_string(entry.asset) + "-" + replace_path_separators(last.native());
}

// One entry's file taken out of the package and its bytes' SHA-256.
struct ExtractedFile {
  fs::path path;
  uint64_t offset = 0;  // of its bytes in the package
  uint64_t size = 0;
  bool media = false;  // one the library's road takes (never a PDF)
  bool copied = false;
  std::string sha256;
  std::optional<UserError> error;
};

// Copies `file`'s bytes from the package at its offset into a part file in
// `folder` moved to its final name (flushed later, all files together),
// hashing them on the way.
Status extract_one(int package, const fs::path& folder, ExtractedFile& file) {
  auto part = create_zurar_part(folder);
  if (!part) return std::move(part).error();
  Sha256Stream hash = sha256_stream();
  std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(file.size, 256 * 1024)));
  uint64_t done = 0;
  while (done < file.size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), file.size - done));
    const ssize_t n = ::pread(package, buf.data(), want, static_cast<off_t>(file.offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno, "无法读取文件");
    }
    if (n == 0) return UserError("原件不完整");
    const std::string_view chunk(buf.data(), static_cast<size_t>(n));
    if (const int err = write_all(part->fd, chunk); err != 0) return os_error(err, "无法写入文件");
    sha256_update(hash, chunk);
    done += static_cast<uint64_t>(n);
  }
  file.sha256 = sha256_finish_hex(hash);
  return place_zurar_part(*part, file.path);
}

// Takes every entry's file out of the package into `folder` under its
// final name, several at once on the measure pool; the first failure in the
// entries' order is the answer, as if they were taken one after another.
Result<std::vector<ExtractedFile>> extract_zurar_files(const ZurarPackageHeader& package, const fs::path& folder,
                                                       int fd, uint64_t offset) {
  std::vector<ExtractedFile> files;
  files.reserve(package.entries.size());
  std::optional<UserError> bad_name;
  for (const ZurarPackageEntry& entry : package.entries) {
    auto name = extracted_name(entry);
    if (!name) {
      // Entries after the first unusable name are never taken out.
      bad_name = std::move(name).error();
      break;
    }
    ExtractedFile file;
    file.path = folder / *name;
    file.offset = offset;
    file.size = entry.size;
    file.media = zurar_media_kind(file.path) != "pdf" && asset_kind_for_extension(file.path).has_value();
    files.push_back(std::move(file));
    offset += entry.size;
  }
  std::vector<MeasureTask> copies;
  copies.reserve(files.size());
  for (ExtractedFile& file : files) {
    copies.emplace_back([&folder, &file, fd](MeasureSlot*) {
      if (auto copied = extract_one(fd, folder, file); !copied) {
        file.error = std::move(copied).error();
        return;
      }
      file.copied = true;
    });
  }
  (void)run_on_measure_pool(std::move(copies));
  for (const ExtractedFile& file : files) {
    if (file.error) return *file.error;
    if (!file.copied) return UserError("无法写入文件");
  }
  if (bad_name) return *bad_name;
  return files;
}

// Remembers the library's reference for an entry from the board item
// facts added for its file.
Status remember_reference(std::unordered_map<int64_t, Json>& references, int64_t asset, const Json& facts) {
  if (facts.empty()) return UserError("素材入库失败");
  references[asset] = json_member(facts[0], "id");
  return {};
}

// Sets the state of the import's journal row.
Status settle_import_row(AppState& state, const std::string& id, std::string_view to) {
  auto stmt = prepare(state.db, "UPDATE file_operations SET state=?,updated_at=? WHERE id=?");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, to).bind(2, now_ms()).bind(3, id);
  return stmt->run();
}

// Flushes the folder's files on a thread of its own while the library adds
// them; finish() waits for it and answers how the flush went.
struct Flusher {
  const fs::path& folder;
  Status synced;
  std::thread thread;

  explicit Flusher(const fs::path& f) : folder(f) {
    try {
      thread = std::thread([this] { synced = sync_zurar_files(folder); });
    } catch (const std::system_error&) {
      synced = sync_zurar_files(folder);
    }
  }
  ~Flusher() { (void)finish(); }
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;
  Status finish() {
    if (thread.joinable()) thread.join();
    return synced;
  }
};

// The package's PDFs copied and their first pages rendered in the entries'
// order, outside any transaction, up to the first that fails; by entry.
std::vector<std::optional<Result<ZurarPdfCopy>>> copy_package_pdfs(AppState& state,
                                                                   const std::vector<ExtractedFile>& files) {
  std::vector<std::optional<Result<ZurarPdfCopy>>> copies(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].media || zurar_media_kind(files[i].path) != "pdf") continue;
    copies[i] = copy_zurar_pdf(state, files[i].path);
    if (!*copies[i]) break;
  }
  return copies;
}

// The board's row of the package's document (taken, not copied: at the
// most nodes it is the import's largest value) with every reference known
// so far; the nodes whose entry has no board item yet stay open.
Result<ZurarRow> package_board_row(Json document, const std::unordered_map<int64_t, Json>& references) {
  std::vector<size_t> open;
  Json& nodes = document["nodes"];
  for (size_t i = 0; i < nodes.size(); ++i) {
    Json& node = nodes[i];
    if (!is_asset_node(node)) continue;
    const auto reference = json_int(json_member(node, "asset"));
    if (auto found = reference ? references.find(*reference) : references.end(); found != references.end())
      node["asset"] = found->second;
    else
      open.push_back(i);
  }
  return prepare_zurar_row(std::move(document), std::move(open));
}

// The media entries through the library's own road, as the add takes files:
// measured on the pool the next chunk's while this one is written, each
// chunk its own write transaction. Then the PDFs are copied and rendered
// and the board's row is made, still outside any transaction, and the
// PDFs' rows (and any entry the road does not take), the board and the end
// of the journal row `row` follow in one last transaction, so that another
// writer waits for rows only, never for a renderer. Asset ids still come
// in the entries' order, since a PDF makes no asset. `added` tells whether
// the road may have committed assets below the folder.
Result<Json> add_zurar_entries(AppState& state, ZurarPackageHeader& package, std::vector<ExtractedFile>& files,
                               const fs::path& folder, const std::string& row, std::vector<int64_t>& settle,
                               bool& added) {
  std::unordered_map<int64_t, Json> references;
  {
    std::vector<ZurarMeasuredFile> media;
    std::vector<int64_t> media_assets;
    for (size_t i = 0; i < files.size(); ++i) {
      if (!files[i].media) continue;
      media.push_back({files[i].path, std::nullopt, std::move(files[i].sha256)});
      media_assets.push_back(package.entries[i].asset);
    }
    Flusher flusher(folder);
    added = !media.empty();
    auto facts = add_measured_zurar_files(state, std::move(media), settle);
    TOVI_TRY(flusher.finish());
    if (!facts) return std::move(facts).error();
    for (size_t i = 0; i < media_assets.size(); ++i)
      TOVI_TRY(remember_reference(references, media_assets[i], (*facts)[i]));
  }
  auto pdfs = copy_package_pdfs(state, files);
  auto board_row = package_board_row(std::move(package.document), references);
  if (!board_row) return std::move(board_row).error();

  // Immediate, so that another writer makes us wait for the lock instead of
  // failing the import halfway.
  auto tx = begin_immediate(state.db);
  if (!tx) return std::move(tx).error();
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].media) continue;
    // Every PDF up to the first that failed was copied; the failed one's
    // answer ends the loop before any later one.
    auto facts = pdfs[i] ? (*pdfs[i] ? record_zurar_pdf(state, **pdfs[i]) : Result<Json>(pdfs[i]->error()))
                         : add_zurar_file(state, files[i].path);
    if (!facts) return std::move(facts).error();
    if (!facts->empty() && json_member((*facts)[0], "kind") == "pdf" && ::unlink(files[i].path.c_str()) != 0)
      return os_error(errno, "无法删除文件");
    TOVI_TRY(remember_reference(references, package.entries[i].asset, *facts));
  }
  std::vector<Json> open_references;
  open_references.reserve(board_row->open.size());
  const Json& nodes = board_row->document["nodes"];
  for (size_t index : board_row->open) {
    const Json& reference = nodes[index]["asset"];
    const auto found = references.find(json_int(reference).value_or(-1));
    open_references.push_back(found != references.end() ? found->second : reference);
  }
  auto board = write_zurar_row(state, *board_row, open_references);
  if (!board) return std::move(board).error();
  TOVI_TRY(settle_import_row(state, row, "committed"));
  TOVI_TRY(tx->commit());
  return board;
}

// The digests of the package's PDFs whose copy is not stored yet: the
// copies this import may add to the PDF folder, each under its digest.
Json new_pdf_copies(AppState& state, const std::vector<ExtractedFile>& files) {
  Json digests = Json::array();
  std::unordered_set<std::string> seen;
  for (const ExtractedFile& file : files) {
    if (file.media || zurar_media_kind(file.path) != "pdf" || !seen.insert(file.sha256).second) continue;
    if (!exists_nofollow(zurar_pdf_folder(state) / (file.sha256 + ".pdf"))) digests.push_back(file.sha256);
  }
  return digests;
}

// The copying and hashing run before any write transaction, and the rows
// are written a chunk at a time, so other writers wait for one chunk's
// rows, never for the files. A failure after some chunks committed takes
// back every asset the road made below the extraction folder, so a failed
// import leaves nothing of the package; should that too fail, the files
// stay (`keep_folder`) for the rows that still name them. A journal row of
// kind 'zurarImport', committed before the first chunk and marked
// 'committed' in the board's own transaction, lets the next start take the
// assets back when the process died in between (start-up settles it), and
// with them the PDF copies that the import was the first to store ("pdfs":
// their digests) while no row names them.
Result<Json> import_zurar_files(AppState& state, ZurarPackageHeader& package, const fs::path& folder, int fd,
                                uint64_t offset, bool& keep_folder) {
  auto files = extract_zurar_files(package, folder, fd, offset);
  if (!files) return std::move(files).error();
  auto roots_before = last_storage_root(state.db);
  if (!roots_before) return std::move(roots_before).error();
  const std::string row = "zurarImport-" + folder.filename().native();
  {
    auto stmt = prepare(state.db,
                        "INSERT INTO file_operations(id,kind,payload,created_at,updated_at) "
                        "VALUES(?1,'zurarImport',?2,?3,?3)");
    if (!stmt) return std::move(stmt).error();
    const Json payload{
        {"folder", path_text(folder)}, {"pdfs", new_pdf_copies(state, *files)}, {"roots", *roots_before}};
    stmt->bind(1, row).bind(2, to_compact(payload)).bind(3, now_ms());
    TOVI_TRY(stmt->run());
  }
  std::vector<int64_t> settle;
  bool added = false;
  auto board = add_zurar_entries(state, package, *files, folder, row, settle, added);
  if (!board) {
    if (auto taken = added ? take_back_zurar_files(state, folder, *roots_before) : Status{}; !taken) {
      // The row stays 'prepared': the next start tries again.
      std::fprintf(stderr, "素材包导入失败后未能撤回已加入的素材：%s\n", taken.error().message.c_str());
      keep_folder = true;
    } else if (auto marked = settle_import_row(state, row, "rolled_back"); !marked) {
      std::fprintf(stderr, "素材包导入记录：%s\n", marked.error().message.c_str());
    }
  }
  if (board) settle_zurar_files(state, settle);
  return board;
}

}  // namespace

std::string replace_path_separators(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '/' || c == '\\' || c == ':') c = '_';
  return out;
}

Status pack_zurar(AppState& state, const Json& document, const fs::path& target) {
  auto normalised = normalize_zurar_document(document);
  if (!normalised) return std::move(normalised).error();
  auto files = package_files(state, *normalised, target);
  if (!files) return std::move(files).error();
  Json entries = Json::array();
  for (const PackedFile& file : *files)
    entries.push_back(Json{{"asset", file.entry.asset}, {"name", file.entry.name}, {"size", file.entry.size}});
  const std::string header = to_compact(Json{{"files", entries}, {"zurar", *normalised}});
  if (header.size() > kMaxZurarHeaderBytes) return UserError("画板结构过大");
  return write_package(target, header, *files);
}

Result<ZurarPackageHeader> read_zurar_package_header(int fd, uint64_t length) {
  auto magic = read_exact(fd, kMagic.size());
  if (!magic) return std::move(magic).error();
  if (*magic != kMagic) return UserError("无法识别素材包");
  auto length_bytes = read_exact(fd, 4);
  if (!length_bytes) return std::move(length_bytes).error();
  const uint32_t header_length = be32_at(*length_bytes, 0).value_or(0);
  if (header_length > kMaxZurarHeaderBytes) return UserError("素材包头过大");
  auto header_text = read_exact(fd, header_length);
  if (!header_text) return std::move(header_text).error();
  auto header = read_zurar_json(*header_text);
  if (!header) return std::move(header).error();

  ZurarPackageHeader package;
  auto document = normalize_zurar_document(json_member(*header, "zurar"));
  if (!document) return std::move(document).error();
  package.document = std::move(document).value();
  const Json& files = json_member(*header, "files");
  if (!files.is_array()) return UserError("素材列表无效");
  if (files.size() > kMaxEntries) return UserError("素材过多");
  std::unordered_set<int64_t> seen;
  uint64_t total = kMagic.size() + 4 + header_length;
  for (const Json& element : files) {
    auto entry = check_entry(element, seen);
    if (!entry) return std::move(entry).error();
    if (total > std::numeric_limits<uint64_t>::max() - entry->size ||
        total + entry->size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return UserError("无效素材包大小");
    total += entry->size;
    package.entries.push_back(std::move(entry).value());
  }
  if (total != length) return UserError("素材包数据不完整");
  if (missing_package_asset(package.document["nodes"], seen)) return UserError("素材包中缺少原件");
  return package;
}

Result<Json> unpack_zurar_package(AppState& state, const fs::path& path) {
  Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return os_error(errno, "无法读取素材包");
  struct stat info {};
  if (::fstat(in.fd, &info) != 0) return os_error(errno, "无法读取素材包");
  auto package = read_zurar_package_header(in.fd, static_cast<uint64_t>(info.st_size));
  if (!package) return std::move(package).error();
  const fs::path folder = state.data_dir / "zurar-media" / zurar_unique_stem();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return os_error(ec.value(), "无法创建文件夹");
  // The files' bytes start where the header's reading stopped.
  const off_t at = ::lseek(in.fd, 0, SEEK_CUR);
  bool keep_folder = false;
  auto board = at < 0 ? Result<Json>(os_error(errno, "无法读取素材包"))
                      : import_zurar_files(state, *package, folder, in.fd, static_cast<uint64_t>(at), keep_folder);
  if ((!board && !keep_folder) || package->entries.empty()) fs::remove_all(folder, ec);
  return board;
}

}  // namespace tovi
