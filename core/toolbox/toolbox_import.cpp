#include "core/toolbox/toolbox_import.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/library/fts.h"
#include "core/library/ingest.h"
#include "core/media/media_measure.h"
#include "core/media/preview_decoders.h"
#include "core/runtime/db.h"
#include "core/runtime/file_index.h"
#include "core/runtime/json_rows.h"
#include "core/runtime/media_kinds.h"
#include "core/toolbox/toolbox_captions.h"
#include "core/toolbox/toolbox_heif.h"
#include "core/toolbox/toolbox_process.h"
#include "shared/files.h"
#include "shared/paths.h"
#include "shared/platform_desktop.h"
#include "shared/platform_files.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

constexpr size_t kStemCharacters = 48;

// An output measured in the work folder, before the import transaction.
struct MeasuredOutput {
  fs::path file;
  std::string ext;
  MediaMeasure measure;
};

Result<MeasuredOutput> measure_output(AppState& state, const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return os_error(errno, "无法读取文件：" + path_text(file));
  if (st.st_size == 0) return UserError("没有获得有效输出");
  MeasuredOutput output{file, lower_extension(file).value_or(""), {}};
  const std::string kind = asset_kind_for_extension(file).value_or("");
  if (output.ext != "heic" && output.ext != "heif") {
    output.measure = measure_media(nullptr, state.resources_dir, file, kind);
    return output;
  }
  // ffmpeg cannot read HEIC: its poster comes from a decoded PNG beside it
  // in the work folder, its facts from the HEIF helper.
  const fs::path decoded = file.parent_path() / ("measure-" + unique_token() + ".png");
  const bool readable = decode_heic(state, file, decoded, file.parent_path()).ok();
  output.measure = measure_media(nullptr, state.resources_dir, readable ? decoded : file, kind);
  if (auto facts = heic_probe_facts(state, file)) output.measure.probe.facts = std::move(*facts);
  output.measure.probe.orientation = image_orientation(file);
  return output;
}

// A failure that may be passed over leaves the import transaction open
// only when SQLite did not roll it back; otherwise what follows would be
// written piecemeal, outside any transaction.
Status still_in_transaction(AppState& state) {
  if (sqlite3_get_autocommit(state.db.get()) != 0) return UserError("数据库已回滚导入事务");
  return {};
}

// A version insert may fail on a constraint only (the pair of asset and
// version number exists); any other failure fails the import.
Status constraint_tolerated(AppState& state, const Result<int64_t>& ran) {
  if (!ran && (sqlite3_extended_errcode(state.db.get()) & 0xFF) != SQLITE_CONSTRAINT) return ran.error();
  return still_in_transaction(state);
}

Result<int64_t> count_asset_versions(Connection& db, int64_t asset_id) {
  TOVI_ASSIGN_OR_RETURN(auto query, prepare(db, "SELECT count(*) FROM asset_versions WHERE asset_id=?"));
  query.bind(1, asset_id);
  TOVI_ASSIGN_OR_RETURN(auto count, query_one(query, [](Stmt& row) { return row.int64(0); }));
  return count.value_or(0);
}

Result<int64_t> next_version_number(Connection& db, int64_t asset_id) {
  TOVI_ASSIGN_OR_RETURN(auto query,
                        prepare(db, "SELECT coalesce(max(ver_no),0)+1 FROM asset_versions WHERE asset_id=?"));
  query.bind(1, asset_id);
  TOVI_ASSIGN_OR_RETURN(auto next, query_one(query, [](Stmt& row) { return row.int64(0); }));
  return next.value_or(1);
}

// Version 1 (the input's own file, when it has no versions yet) and the
// next version (the new asset's file) of a single input.
Status add_versions(AppState& state, int64_t input, int64_t asset, const std::string& label, const std::string& tool_id,
                    int64_t now) {
  auto count = count_asset_versions(state.db, input);
  TOVI_TRY(still_in_transaction(state));
  if (!count || *count == 0) {
    TOVI_TRY(constraint_tolerated(
        state,
        execute_json(state,
                     "INSERT OR IGNORE INTO asset_versions(asset_id,ver_no,label,storage,path,ext,size,width,height,"
                     "duration,tool_id,params_json,created_at) SELECT id,1,'原件',coalesce(storage,'linked'),path,"
                     "coalesce(ext,''),coalesce(size,0),coalesce(width,0),coalesce(height,0),coalesce(duration,0),"
                     "'','{}',coalesce(added_at,?) FROM assets WHERE id=?",
                     {now, input})));
  }
  auto next = next_version_number(state.db, input);
  TOVI_TRY(still_in_transaction(state));
  const int64_t version = next ? *next : 2;
  return constraint_tolerated(
      state,
      execute_json(state,
                   "INSERT OR IGNORE INTO asset_versions(asset_id,ver_no,label,storage,path,ext,size,width,height,"
                   "duration,tool_id,params_json,created_at) SELECT ?,?,?,'managed',path,coalesce(ext,''),"
                   "coalesce(size,0),coalesce(width,0),coalesce(height,0),coalesce(duration,0),?,'{}',? FROM assets "
                   "WHERE id=?",
                   {input, version, label, tool_id, now, asset}));
}

// The rows of one output once it lies in the library: the asset, its links
// to every input and, for one input, the shared group, prompt and model
// and the versions. Answers the new asset's id.
Result<int64_t> add_output(AppState& state, const ToolDescriptor& tool, const std::vector<ToolInput>& inputs,
                           const fs::path& destination, MediaMeasure measure, const std::string& group,
                           const std::string& label) {
  auto ids = index_measured_file(state, path_text(destination), std::move(measure));
  if (!ids) return std::move(ids).error();
  if (ids->empty()) return UserError("无法索引工具产物");
  const int64_t asset = ids->front();
  const std::string tool_id(tool.id);
  for (const ToolInput& input : inputs) {
    const int64_t now = now_ms();
    TOVI_TRY(execute_json(state, "INSERT INTO tool_results VALUES(?,?,?,?)", {asset, input.id, tool_id, now}));
    TOVI_TRY(execute_json(state,
                          "INSERT OR IGNORE INTO asset_projects(asset_id,project_id) SELECT ?,project_id FROM "
                          "asset_projects WHERE asset_id=?",
                          {asset, input.id}));
    TOVI_TRY(execute_json(state,
                          "INSERT OR IGNORE INTO asset_tags(asset_id,tag_id) SELECT ?,tag_id FROM asset_tags WHERE "
                          "asset_id=?",
                          {asset, input.id}));
  }
  if (inputs.size() == 1) {
    const int64_t input = inputs.front().id;
    TOVI_TRY(execute_json(state, "UPDATE assets SET grp=?,grp_manual=1 WHERE id IN (?,?)", {group, input, asset}));
    TOVI_TRY(execute_json(state,
                          "UPDATE assets SET (prompt,prompt_src,model,model_manual)=(SELECT prompt,prompt_src,model,"
                          "model_manual FROM assets WHERE id=?) WHERE id=?",
                          {input, asset}));
    TOVI_TRY(add_versions(state, input, asset, label, tool_id, now_ms()));
  }
  // The full-text entry can be rebuilt later; a failure costs only search.
  if (!reindex_asset_fts(state.db, asset)) TOVI_TRY(still_in_transaction(state));
  TOVI_TRY(record_file_location(state, asset));
  for (const ToolInput& input : inputs) TOVI_TRY(record_file_location(state, input.id));
  return asset;
}

// The group a single input and its output share: the input's, else a new one.
Result<std::string> chunk_group(AppState& state, int64_t input, const std::string& token) {
  auto query = prepare(state.db, "SELECT grp FROM assets WHERE id=?");
  if (!query) return std::move(query).error();
  query->bind(1, input);
  auto row = query->step();
  if (!row) return std::move(row).error();
  if (*row && !query->is_null(0)) return query->text(0);
  return "m:" + token;
}

Status inputs_present(AppState& state, const std::vector<ToolInput>& inputs) {
  for (const ToolInput& input : inputs) {
    auto query = prepare(state.db, "SELECT EXISTS(SELECT 1 FROM assets WHERE id=? AND missing=0)");
    if (!query) return std::move(query).error();
    query->bind(1, input.id);
    auto row = query->step();
    if (!row) return std::move(row).error();
    if (!*row || query->int64(0) == 0) return UserError("处理期间原素材已被移除");
  }
  return {};
}

// The name without its last extension.
std::string name_stem(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

Status move_file(const fs::path& from, const fs::path& to) {
  if (move_file_write_through(from, to)) return {};
  // No rename can do it (another volume): a new file, flushed with its name.
  auto copied = copy_into_new_file(from, to);
  if (!copied) return std::move(copied).error();
  if (auto flushed = sync_folder(to.parent_path()); !flushed) {
    std::error_code ec;
    fs::remove(to, ec);
    return flushed;
  }
  return {};
}

Status import_tool_outputs(AppState& state, const ToolDescriptor& tool, const std::vector<ToolInput>& inputs,
                           const std::vector<fs::path>& outputs, std::vector<int64_t>& created) {
  const fs::path folder = state.data_dir / "工具产物";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return os_error(ec.value(), "无法创建文件夹：" + path_text(folder));

  // Every child process (probe, poster, colour) runs here, before the
  // write transaction begins.
  std::vector<MeasuredOutput> measured;
  for (const fs::path& output : outputs) {
    auto one = measure_output(state, output);
    if (!one) return std::move(one).error();
    measured.push_back(std::move(one).value());
  }

  const std::string token = unique_token();
  std::string label(tool.name);
  for (size_t at = label.find('/'); at != std::string::npos; at = label.find('/', at)) label.replace(at, 1, "·");
  // Cleaned, so that no input name can place the file outside the folder.
  const std::string stem = caption_file_stem(name_stem(inputs.front().name), kStemCharacters);

  std::vector<fs::path> moved;
  auto imported = [&]() -> Result<std::vector<int64_t>> {
    auto tx = begin_immediate(state.db);
    if (!tx) return std::move(tx).error();
    TOVI_TRY(inputs_present(state, inputs));
    std::string group;
    if (inputs.size() == 1) {
      auto found = chunk_group(state, inputs.front().id, token);
      if (!found) return std::move(found).error();
      group = std::move(found).value();
    }
    TOVI_TRY(execute_json(state, "INSERT OR IGNORE INTO sources(path,kind,added_at,pmode) VALUES(?,'folder',?,'one')",
                          {path_text(folder), now_ms()}));
    std::vector<int64_t> ids;
    for (MeasuredOutput& output : measured) {
      const fs::path destination = folder / (stem + " · " + label + " " + token + "." + output.ext);
      // Noted before the move: a move that renamed but could not flush
      // still leaves its file to be taken back. The token keeps the name
      // free of anyone else's file, and move_file never replaces one.
      if (fs::exists(destination, ec)) return UserError("工具产物已存在：" + path_text(destination));
      moved.push_back(destination);
      TOVI_TRY(move_file(output.file, destination));
      auto asset = add_output(state, tool, inputs, destination, std::move(output.measure), group, label);
      if (!asset) return std::move(asset).error();
      ids.push_back(*asset);
    }
    TOVI_TRY(tx->commit());
    return ids;
  }();
  if (!imported) {
    // The transaction is rolled back by now; nothing it named may stay.
    for (const fs::path& file : moved) fs::remove(file, ec);
    return std::move(imported).error();
  }
  created.insert(created.end(), imported->begin(), imported->end());
  return {};
}

}  // namespace tovi
