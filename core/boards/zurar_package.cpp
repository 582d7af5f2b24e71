#include "core/boards/zurar_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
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

namespace tovi {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kMagic("TOVIBOARD1\n", 11);
// The count bounds how long an import takes and how long its one write
// transaction holds other writers: 2,000 one-pixel images opened in about
// 40 s on two busy cores when each was measured inside the transaction
// (bench/board_media_bench).
constexpr size_t kMaxEntries = 2000;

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

// One entry's file taken out of the package, with what was measured of it
// when it is media the library takes.
struct ExtractedFile {
  fs::path path;
  std::optional<MediaMeasure> measured;
};

// Copies every entry's bytes out of the package into `folder` under their
// final names, flushed together at the end.
Result<std::vector<ExtractedFile>> extract_zurar_files(const ZurarPackageHeader& package, const fs::path& folder,
                                                       int fd) {
  std::vector<ExtractedFile> files;
  files.reserve(package.entries.size());
  for (const ZurarPackageEntry& entry : package.entries) {
    auto name = extracted_name(entry);
    if (!name) return std::move(name).error();
    const fs::path target = folder / *name;
    auto part = create_zurar_part(folder);
    if (!part) return std::move(part).error();
    auto copied = copy_zurar_bytes(fd, part->fd, entry.size);
    if (!copied) return std::move(copied).error();
    if (*copied != entry.size) return UserError("原件不完整");
    TOVI_TRY(place_zurar_part(*part, target));
    files.push_back({target, std::nullopt});
  }
  if (!files.empty()) TOVI_TRY(sync_zurar_files(folder));
  return files;
}

// Probes, poster colours and prints of the media files, several at once on
// the measure pool; PDFs are left to their own road.
void measure_extracted_files(AppState& state, std::vector<ExtractedFile>& files) {
  std::vector<MeasureTask> tasks;
  for (ExtractedFile& file : files) {
    if (zurar_media_kind(file.path) == "pdf") continue;
    const auto kind = asset_kind_for_extension(file.path);
    if (!kind) continue;
    tasks.emplace_back([&resources = state.resources_dir, &file, kind = *kind](MeasureSlot* slot) {
      file.measured = measure_media(slot, resources, file.path, kind);
    });
  }
  const std::vector<bool> threw = run_on_measure_pool(std::move(tasks));
  // A file whose measuring failed is measured again inside the library's
  // road, as when it is added by itself.
  size_t task = 0;
  for (ExtractedFile& file : files) {
    if (zurar_media_kind(file.path) == "pdf" || !asset_kind_for_extension(file.path)) continue;
    if (threw[task++]) file.measured.reset();
  }
}

// The extraction, copying and measuring run before the write transaction,
// which only adds what they prepared, so other writers wait for the rows
// alone, never for the files.
Result<Json> import_zurar_files(AppState& state, const ZurarPackageHeader& package, const fs::path& folder, int fd) {
  auto files = extract_zurar_files(package, folder, fd);
  if (!files) return std::move(files).error();
  measure_extracted_files(state, *files);
  // Immediate, so that another writer makes us wait for the lock instead of
  // failing the import halfway.
  auto tx = begin_immediate(state.db);
  if (!tx) return std::move(tx).error();
  std::unordered_map<int64_t, Json> references;
  for (size_t i = 0; i < package.entries.size(); ++i) {
    ExtractedFile& file = (*files)[i];
    auto facts = file.measured ? add_measured_zurar_file(state, file.path, std::move(*file.measured))
                               : add_zurar_file(state, file.path);
    if (!facts) return std::move(facts).error();
    if (facts->empty()) return UserError("素材入库失败");
    const Json& first = (*facts)[0];
    if (json_member(first, "kind") == "pdf" && ::unlink(file.path.c_str()) != 0) return os_error(errno, "无法删除文件");
    references[package.entries[i].asset] = json_member(first, "id");
  }
  Json document = package.document;
  for (Json& node : document["nodes"]) {
    if (!is_asset_node(node)) continue;
    const auto reference = json_int(json_member(node, "asset"));
    if (auto found = reference ? references.find(*reference) : references.end(); found != references.end())
      node["asset"] = found->second;
  }
  auto board = create_zurar(state, document);
  if (!board) return std::move(board).error();
  TOVI_TRY(tx->commit());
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
  uint32_t header_length = 0;
  for (unsigned char c : *length_bytes) header_length = (header_length << 8) | c;
  if (header_length > kMaxZurarHeaderBytes) return UserError("素材包头过大");
  auto header_text = read_exact(fd, header_length);
  if (!header_text) return std::move(header_text).error();
  auto header = parse_json(*header_text);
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
  auto board = import_zurar_files(state, *package, folder, in.fd);
  if (!board || package->entries.empty()) fs::remove_all(folder, ec);
  return board;
}

}  // namespace tovi
