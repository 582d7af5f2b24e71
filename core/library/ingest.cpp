#include "core/library/ingest.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>

#include "core/library/classify.h"
#include "core/library/duplicates.h"
#include "core/library/file_layout.h"
#include "core/library/fts.h"
#include "core/library/prompt_scan.h"
#include "core/library/walk.h"
#include "core/media/measure_pool.h"
#include "core/media/media_measure.h"
#include "core/media/media_probe.h"
#include "core/media/poster_pixels.h"
#include "core/media/preview_decoders.h"
#include "core/runtime/db.h"
#include "core/runtime/diagnostics.h"
#include "core/runtime/file_index.h"
#include "core/runtime/media_kinds.h"
#include "core/runtime/settings_store.h"
#include "core/runtime/version.h"
#include "shared/files.h"
#include "shared/platform_desktop.h"

namespace tovi {

namespace {

namespace fs = std::filesystem;

thread_local bool t_in_import_request = false;
thread_local uint64_t t_request_generation = 0;

// Sources with an index_paths call running, once per call.
std::mutex g_adding_mutex;
std::multiset<int64_t> g_adding_sources;

// Holds a source in the set above for the life of one index_paths call.
struct SourceAddMark {
  int64_t source_id;
  explicit SourceAddMark(int64_t id) : source_id(id) {
    std::lock_guard<std::mutex> lock(g_adding_mutex);
    g_adding_sources.insert(source_id);
  }
  ~SourceAddMark() {
    std::lock_guard<std::mutex> lock(g_adding_mutex);
    g_adding_sources.erase(g_adding_sources.find(source_id));
  }
  SourceAddMark(const SourceAddMark&) = delete;
  SourceAddMark& operator=(const SourceAddMark&) = delete;
};

// ---------------------------------------------------------------------------
// Files

Result<FileStamp> read_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    return os_error(err, "无法读取文件：" + path_text(path));
  }
  return file_stamp(st);
}

// ---------------------------------------------------------------------------
// Sources

Result<int64_t> find_or_add_source(AppState& state, const fs::path& canonical, std::optional<int64_t> project) {
  {
    // The covering source is the path itself or the deepest folder above it
    // that is a source: a few look-ups by the unique path, from the path up,
    // instead of a walk over every source (a package of many files adds one
    // source each, and this runs once per file inside its transaction).
    auto find = prepare(state.db, "SELECT id,kind FROM sources WHERE path=? AND ifnull(removing,0)=0");
    TOVI_TRY(find);
    fs::path step = canonical;
    for (bool self = true;; self = false) {
      const std::string text = path_text(step);
      // A folder stored with a closing separator is longer, so it comes first.
      for (const std::string& form : {text + "/", text}) {
        if (form.size() > 1 && form.ends_with("//")) continue;
        sqlite3_reset(find->get());
        find->bind(1, form);
        auto row = find->step();
        TOVI_TRY(row);
        if (!*row) continue;
        const bool folder = sqlite3_column_type(find->get(), 1) == SQLITE_TEXT && find->text(1) == "folder";
        if ((self && form == text) || folder) return find->int64(0);
      }
      const fs::path parent = step.parent_path();
      if (parent.empty() || parent == step) break;
      step = parent;
    }
  }
  std::error_code ec;
  const char* kind = fs::is_directory(canonical, ec) ? "folder" : "file";
  const std::string text = path_text(canonical);
  {
    // A source being removed is revived by adding its own path again; its
    // project stays when no new one is given and it still exists.
    auto stmt =
        prepare(state.db,
                "INSERT INTO sources(path,kind,project_id,added_at,pmode) VALUES(?,?,?,?,?) ON CONFLICT(path) DO "
                "UPDATE SET removing=0,pmode='one',project_id=coalesce(excluded.project_id,(SELECT id FROM "
                "projects WHERE id=sources.project_id)) WHERE sources.removing=1");
    TOVI_TRY(stmt);
    stmt->bind(1, text).bind(2, kind).bind(4, now_ms()).bind(5, "one");
    if (project)
      stmt->bind(3, *project);
    else
      stmt->bind_null(3);
    TOVI_TRY(stmt->run());
  }
  auto stmt = prepare(state.db, "SELECT id FROM sources WHERE path=?");
  TOVI_TRY(stmt);
  stmt->bind(1, text);
  auto row = stmt->step();
  TOVI_TRY(row);
  if (!*row) return no_row_error();
  return stmt->int64(0);
}

// ---------------------------------------------------------------------------
// Candidates and what is measured before the write transaction

enum class CandidateState { kProbe, kUnchanged, kVanished };

struct Candidate {
  fs::path path;
  std::string kind;
  FileStamp stamp;
  CandidateState state = CandidateState::kProbe;
  std::optional<int64_t> id;  // the existing row, if any
  int64_t source_id = 0;      // the source it is added under; 0 until it is made (see PlannedFile)
  size_t origin = 0;          // the place in the caller's list of the path it was found under

  // Filled before the transaction for files in state kProbe.
  bool measured = false;
  ProbeResult probe;
  std::optional<Rgb> colour;
  std::optional<std::string> print;
  std::optional<UserError> error;  // ffmpeg could not be started for the colour
  std::string sha256;              // of the bytes, when the caller hashed them as it wrote them
};

Result<Candidate> make_candidate(AppState& state, const fs::path& path) {
  Candidate cand;
  cand.path = path;
  cand.kind = asset_kind_for_extension(path).value_or("");
  if (cand.kind.empty()) return UserError("不支持的素材类型");
  auto stamp = read_stamp(path);
  if (!stamp) {
    cand.state = CandidateState::kVanished;
    return cand;
  }
  cand.stamp = *stamp;
  auto stmt = prepare(state.db, "SELECT id,mtime,size,status,kind FROM assets WHERE path=?");
  TOVI_TRY(stmt);
  stmt->bind(1, path_text(path));
  auto row = stmt->step();
  TOVI_TRY(row);
  if (!*row) return cand;
  cand.id = stmt->int64(0);
  const bool same = stmt->int64(2) == cand.stamp.size && stmt->int64(1) == cand.stamp.mtime && stmt->int64(3) == 1;
  // A video file that holds only sound was stored as audio, with a
  // waveform for its thumbnail; a changed file is measured anew.
  const std::string stored_kind = stmt->text(4);
  const std::string& kind = cand.kind == "video" && stored_kind == "audio" ? stored_kind : cand.kind;
  if (same && is_plain_file(thumbnail_path(state, *cand.id, kind))) {
    cand.state = CandidateState::kUnchanged;
    cand.kind = kind;
  }
  return cand;
}

void adopt_measure(Candidate& cand, MediaMeasure measured) {
  cand.probe = std::move(measured.probe);
  // A video file of sound alone is stored as audio.
  if (cand.probe.kind == "audio") cand.kind = "audio";
  cand.colour = measured.colour;
  cand.print = std::move(measured.print);
  cand.error = std::move(measured.error);
  cand.measured = true;
}

// What is read for one file: HEIC and JPEG XL files through their decoded
// preview; a HEIC file's facts are the HEIF helper's size and depth.
struct MeasureInput {
  fs::path path;
  bool jxl_preview = false;
  std::optional<Json> preset;
};

// Probe, poster colour and visual print of one file: the pool thread's
// worker or child processes, no database, so it runs on any thread. A JPEG
// XL file read through its preview keeps its own codec and format names;
// a HEIC file keeps the facts its helper reported.
void measure(MeasureSlot* slot, const fs::path& resources, const MeasureInput& input, Candidate& cand) {
  adopt_measure(cand, measure_media(slot, resources, input.path, cand.kind));
  if (input.preset) {
    // The preview is decoded upright; the facts keep the coded size, and
    // the stored size follows the file's own rotation and mirror.
    cand.probe.facts = *input.preset;
    cand.probe.orientation = image_orientation(cand.path);
    return;
  }
  if (input.jxl_preview) {
    Json& facts = cand.probe.facts;
    const Json* streams = find_member(facts, "streams");
    if (streams && streams->is_array() && !streams->empty() && (*streams)[0].is_object()) {
      facts["streams"][0]["codec_name"] = "jpegxl";
      if (!facts["format"].is_object()) facts["format"] = Json::object();
      facts["format"]["format_name"] = "jpegxl";
    }
  }
}

// HEIC and JPEG XL files are read through their preview, cached under the
// asset's id and decoded here, on the calling thread; every other file
// itself.
MeasureInput measure_input(AppState& state, const Candidate& cand) {
  MeasureInput input;
  input.path = cand.path;
  const auto format = preview_format(cand.path);
  if (!format || !cand.id) return input;
  if (auto preview = preview_cache_path(state, *cand.id, cand.path)) {
    input.path = *preview;
    input.jxl_preview = format == "jxl";
  }
  if (format == "heic") input.preset = heic_probe_facts(state, cand.path);
  return input;
}

// One chunk's files and their measuring on the pool. Held by pointer, so
// that the tasks' references stay put; `run` is the last member, so it is
// destroyed (waiting for its tasks) before what they write to.
struct ChunkWork {
  std::vector<Candidate> chunk;
  std::vector<MeasureInput> inputs;
  std::vector<size_t> which;  // the candidate of each task
  std::unique_ptr<MeasureRun> run;
};

// Starts measuring the chunk's files on the measure pool, several at once;
// HEIC and JPEG XL previews are decoded here first.
std::unique_ptr<ChunkWork> start_measuring(AppState& state, std::vector<Candidate> chunk) {
  auto work = std::make_unique<ChunkWork>();
  work->chunk = std::move(chunk);
  work->inputs.resize(work->chunk.size());
  std::vector<MeasureTask> tasks;
  for (size_t i = 0; i < work->chunk.size(); ++i) {
    Candidate& cand = work->chunk[i];
    if (cand.state != CandidateState::kProbe || cand.measured) continue;
    work->inputs[i] = measure_input(state, cand);
    work->which.push_back(i);
    tasks.emplace_back([&resources = state.resources_dir, &input = work->inputs[i], &cand](MeasureSlot* slot) {
      measure(slot, resources, input, cand);
    });
  }
  work->run = start_measure_run(std::move(tasks));
  return work;
}

// Waits until every file of the chunk is measured. A file whose task failed
// is measured again here, by the programs.
void finish_measuring(AppState& state, ChunkWork& work) {
  const std::vector<bool> threw = finish_measure_run(*work.run);
  for (size_t t = 0; t < threw.size(); ++t) {
    if (!threw[t]) continue;
    record_diagnostic_event(DiagnosticCode::kImportFailed);
    const size_t i = work.which[t];
    work.chunk[i].measured = false;
    measure(nullptr, state.resources_dir, work.inputs[i], work.chunk[i]);
  }
}

// ---------------------------------------------------------------------------
// Writing one file's rows

// Whether the asset row at this path is in the trash with its file staged,
// waiting to be restored. A trashed row without a staged entry has nothing
// to restore and is taken back like any other.
Result<bool> path_in_trash(AppState& state, const fs::path& path) {
  auto stmt = prepare(state.db,
                      "SELECT EXISTS(SELECT 1 FROM assets a WHERE a.path=? AND a.missing=2 "
                      "AND EXISTS(SELECT 1 FROM native_removed r WHERE r.id=a.id))");
  TOVI_TRY(stmt);
  stmt->bind(1, path_text(path));
  auto row = stmt->step();
  TOVI_TRY(row);
  return *row && stmt->int64(0) != 0;
}

Result<int64_t> upsert_asset(AppState& state, const Candidate& cand, const FileStamp& stamp, int64_t source_id) {
  const std::string path = path_text(cand.path);
  {
    // The source moves to the new one only when the old one is being
    // removed or is gone (a cancelled import may have deleted it).
    auto stmt = prepare(state.db,
                        "INSERT INTO assets(path,dir,source_id,name,ext,kind,size,mtime,btime,added_at) "
                        "VALUES(?,?,?,?,?,?,?,?,?,?) ON CONFLICT(path) DO UPDATE SET size=excluded.size,"
                        "mtime=excluded.mtime,missing=0,source_id=CASE WHEN coalesce((SELECT removing FROM sources "
                        "WHERE id=assets.source_id),1)=1 THEN excluded.source_id ELSE assets.source_id END");
    TOVI_TRY(stmt);
    std::string ext = cand.path.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    stmt->bind(1, path)
        .bind(2, path_text(cand.path.parent_path()))
        .bind(3, source_id)
        .bind(4, path_text(cand.path.filename()))
        .bind(5, to_valid_utf8(ext))
        .bind(6, cand.kind)
        .bind(7, stamp.size)
        .bind(8, stamp.mtime)
        .bind(9, stamp.mtime)
        .bind(10, now_ms());
    TOVI_TRY(stmt->run());
  }
  auto stmt = prepare(state.db, "SELECT id FROM assets WHERE path=?");
  TOVI_TRY(stmt);
  stmt->bind(1, path);
  auto row = stmt->step();
  TOVI_TRY(row);
  if (!*row) return no_row_error();
  return stmt->int64(0);
}

struct StreamFacts {
  int64_t width = 0;
  int64_t height = 0;
  double duration = 0;
  double fps = 0;
  std::string codec;
  bool has_audio = false;
};

double frame_rate(const Json* rate) {
  if (!rate || !rate->is_string()) return 0;
  const std::string text = rate->get<std::string>();
  const auto slash = text.find('/');
  if (slash == std::string::npos) return 0;
  const auto num = parse_decimal(std::string_view(text).substr(0, slash));
  const auto den = parse_decimal(std::string_view(text).substr(slash + 1));
  if (!num || !den || !(*den > 0)) return 0;
  const double value = *num / *den;
  return std::isfinite(value) ? value : 0;
}

// Whether an image's facts show a still: at most one frame, by the frame
// count or by the duration at the frame rate. The image readers give every
// still a rate of 25 a second and one frame's time, which a still has not.
bool still_picture(const StreamFacts& facts, const Json* video) {
  if (const Json* frames = video ? find_member(*video, "nb_frames") : nullptr; frames && frames->is_string()) {
    if (const auto count = parse_decimal(frames->get_ref<const std::string&>())) return *count <= 1;
  }
  return facts.duration * facts.fps < 1.5;
}

StreamFacts stream_facts(const Json& facts, std::string_view kind) {
  StreamFacts out;
  const Json* video = nullptr;
  if (const Json* streams = find_member(facts, "streams"); streams && streams->is_array()) {
    for (const Json& stream : *streams) {
      const Json* type = find_member(stream, "codec_type");
      if (!type || !type->is_string()) continue;
      if (*type == "video" && !video) video = &stream;
      if (*type == "audio") out.has_audio = true;
    }
  }
  const Json* format = find_member(facts, "format");
  if (const Json* duration = format ? find_member(*format, "duration") : nullptr; duration && duration->is_string()) {
    const auto value = parse_decimal(duration->get<std::string>());
    if (value && std::isfinite(*value) && *value > 0) out.duration = *value;
  }
  if (video) {
    out.fps = frame_rate(find_member(*video, "avg_frame_rate"));
    if (const Json* w = find_member(*video, "width")) out.width = json_int(*w).value_or(0);
    if (const Json* h = find_member(*video, "height")) out.height = json_int(*h).value_or(0);
    if (const Json* codec = find_member(*video, "codec_name"); codec && codec->is_string())
      out.codec = codec->get<std::string>();
  }
  if (kind == "image" && still_picture(out, video)) {
    out.fps = 0;
    out.duration = 0;
  }
  return out;
}

Status mark_unprobed(AppState& state, int64_t id) {
  auto stmt = prepare(state.db, "UPDATE assets SET status=0 WHERE id=?");
  TOVI_TRY(stmt);
  stmt->bind(1, id);
  return stmt->run();
}

// Why a probe gave no picture, in a sentence.
std::string probe_failure(const Candidate& cand) {
  if (cand.error) return cand.error->joined();
  return "无法读取文件内容，未能生成缩略图";
}

// A file that could not be read keeps why, for its stamp and this build's
// readers; one read well drops the record.
Status record_probe_outcome(AppState& state, int64_t id, const FileStamp& stamp, bool good, const std::string& reason) {
  if (good) {
    auto stmt = prepare(state.db, "DELETE FROM asset_probe_failures WHERE asset_id=?");
    TOVI_TRY(stmt);
    stmt->bind(1, id);
    return stmt->run();
  }
  auto stmt = prepare(state.db, "INSERT OR REPLACE INTO asset_probe_failures VALUES(?,?,?,?,?)");
  TOVI_TRY(stmt);
  stmt->bind(1, id).bind(2, stamp.mtime).bind(3, stamp.size).bind(4, media_readers(state)).bind(5, reason);
  return stmt->run();
}

// Writes the probe's outcome: thumbnail, facts, classification, visual print.
Status store_probe(AppState& state, const Candidate& cand, int64_t id, const FileStamp& stamp, const fs::path& thumb) {
  StreamFacts facts = stream_facts(cand.probe.facts, cand.kind);
  // The size a person sees: a picture shown turned a quarter is stored
  // with its sides swapped, as its upright thumbnail is.
  std::tie(facts.width, facts.height) = displayed_size(cand.probe.facts, cand.probe.orientation);
  const fs::path folder = thumb.parent_path();
  if (folder.empty()) return UserError("无法定位缩略图目录");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return os_error(ec.value(), "无法创建文件夹：" + path_text(folder));
  const bool good = cand.probe.poster && write_file_atomic(thumb, *cand.probe.poster, {.sync = false});
  if (!good) record_diagnostic_event(DiagnosticCode::kImportFailed);
  TOVI_TRY(record_probe_outcome(state, id, stamp, good, cand.probe.poster ? "无法写入缩略图" : probe_failure(cand)));
  const int64_t tv = now_ms();
  {
    auto stmt = prepare(state.db,
                        "UPDATE assets SET width=?,height=?,duration=?,codec=?,fps=?,has_audio=?,status=?,frames=0,"
                        "tv=?,meta=? WHERE id=?");
    TOVI_TRY(stmt);
    stmt->bind(1, facts.width)
        .bind(2, facts.height)
        .bind(3, facts.duration)
        .bind(4, facts.codec)
        .bind(5, facts.fps)
        .bind(6, facts.has_audio ? 1 : 0)
        .bind(7, good ? 1 : 2)
        .bind(8, tv)
        .bind(9, to_compact(cand.probe.facts))
        .bind(10, id);
    TOVI_TRY(stmt->run());
  }
  // What the probe found the file to be: a video file of sound alone is audio.
  {
    auto stmt = prepare(state.db, "UPDATE assets SET kind=?1 WHERE id=?2 AND kind<>?1");
    TOVI_TRY(stmt);
    stmt->bind(1, cand.kind).bind(2, id);
    TOVI_TRY(stmt->run());
  }
  if (cand.error) return *cand.error;
  TOVI_TRY(classify_asset(state, id, cand.path, cand.kind, cand.colour));
  // Without measured pixels the print would need ffmpeg inside this
  // transaction; the next scan of the duplicate index makes it instead.
  if (cand.kind == "image" && good && cand.print)
    (void)make_visual_print(state, id, stamp.mtime, stamp.size, tv, facts.width, facts.height, cand.print);
  return {};
}

// ---------------------------------------------------------------------------
// Import mode

ImportSignals g_signals;

// Only in import mode: true when the request was cancelled; while the
// import is paused it waits here.
Result<bool> checkpoint(AppState& state) {
  if (!t_in_import_request) return false;
  for (;;) {
    if (import_cancelled()) return true;
    auto paused = import_paused(state);
    TOVI_TRY(paused);
    if (!*paused) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Never below 0: cancelImport may zero the count at any moment.
void decrease_import_pending(uint64_t count) {
  uint64_t current = g_signals.pending.load();
  while (current > 0 && !g_signals.pending.compare_exchange_weak(current, current - std::min(current, count))) {
  }
}

// The chunk's sizes that need same-size hashing, with the chunk's probed
// files of each size counted as present.
Result<std::vector<ExactHash>> chunk_hashes(AppState& state, const std::vector<Candidate>& chunk, SameSizeMemo& memo) {
  std::map<int64_t, std::vector<IncomingFile>> by_size;
  for (const auto& cand : chunk)
    if (cand.state == CandidateState::kProbe && cand.measured)
      by_size[cand.stamp.size].push_back({path_text(cand.path), cand.stamp.mtime, cand.sha256});
  std::vector<ExactHash> all;
  for (const auto& [size, incoming] : by_size) {
    auto hashes = hash_same_size_files(state, size, incoming, &memo);
    TOVI_TRY(hashes);
    all.insert(all.end(), hashes->begin(), hashes->end());
  }
  return all;
}

// New HEIC and JPEG XL files need their row (and so their id) before their
// preview can be decoded into the asset's folder: their rows are written
// first, in a transaction of their own.
Status reserve_preview_rows(AppState& state, std::vector<Candidate>& chunk,
                            const std::function<Status(Candidate&)>& give_source) {
  bool any = false;
  for (const auto& cand : chunk)
    any = any || (cand.state == CandidateState::kProbe && !cand.id && preview_format(cand.path));
  if (!any) return {};
  auto tx = begin_immediate(state.db);
  TOVI_TRY(tx);
  for (auto& cand : chunk) {
    if (cand.state != CandidateState::kProbe || cand.id || !preview_format(cand.path)) continue;
    TOVI_TRY(give_source(cand));
    auto id = upsert_asset(state, cand, cand.stamp, cand.source_id);
    TOVI_TRY(id);
    cand.id = *id;
  }
  return tx->commit();
}

// One file to add and the source it is added under: none yet (0) for a
// file named by itself in a run of files measured ahead, whose source is
// made in its chunk's write transaction.
struct PlannedFile {
  fs::path file;
  int64_t source_id = 0;
  size_t origin = 0;  // the path's place in the list
};

// Finds or makes the source covering the real path `canonical` and holds
// it in the set of sources being added.
Result<int64_t> hold_source(AppState& state, const fs::path& canonical, std::optional<int64_t> project,
                            std::vector<std::unique_ptr<SourceAddMark>>& adding) {
  auto source_id = find_or_add_source(state, canonical, project);
  TOVI_TRY(source_id);
  adding.push_back(std::make_unique<SourceAddMark>(*source_id));
  if (auto stmt =
          prepare(state.db, "UPDATE sources SET pmode='one' WHERE id=?1 AND coalesce(pmode,'')='paused_watch'")) {
    stmt->bind(1, *source_id);
    (void)stmt->run();
  }
  return source_id;
}

// Finds or makes the source covering `path`, holds it in the set of sources
// being added, and appends the media files below it to `files`. A path
// that is not media, or whose resolved name is not UTF-8, adds nothing.
// With `defer_file_source`, a media file named by itself gets its source
// later, in its chunk's transaction: a package of thousands of files would
// otherwise write thousands of sources, each its own commit, before the
// first file is measured.
Status plan_path(AppState& state, const std::string& path, size_t origin, std::optional<int64_t> project,
                 bool defer_file_source, std::vector<PlannedFile>& files,
                 std::vector<std::unique_ptr<SourceAddMark>>& adding) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(path), ec);
  if (ec) return os_error(ec.value(), "无法读取路径：" + to_valid_utf8(path));
  const bool plain_file = is_plain_file(canonical);
  if (plain_file && !asset_kind_for_extension(canonical)) return {};
  // Reached through a link, even a path given as UTF-8 may resolve to one
  // that is not; neither a source nor an asset may be stored altered.
  if (auto skip = unstorable_path(canonical)) {
    note_skipped_entry(*skip);
    return {};
  }
  if (defer_file_source && plain_file) {
    files.push_back({canonical, 0, origin});
    return {};
  }

  auto source_id = hold_source(state, canonical, project, adding);
  TOVI_TRY(source_id);
  if (t_in_import_request) g_signals.source_id.store(*source_id);

  std::vector<SkippedEntry> skipped;
  for (fs::path& file : collect_media_files(canonical, &skipped))
    files.push_back({std::move(file), *source_id, origin});
  for (const SkippedEntry& skip : skipped) note_skipped_entry(skip);
  return {};
}

}  // namespace

ImportSignals& import_signals() { return g_signals; }

std::string media_readers(const AppState& state) {
  std::string readers = kAppVersion;
  for (const char* helper : {"tovi-media-worker", "tovi-heif"})
    readers +=
        std::string(",") + helper + "=" + (native_tool_path(state.resources_dir, helper).has_parent_path() ? "1" : "0");
  return readers;
}

// Enough files to keep every pool thread busy while the chunk is measured.
size_t ingest_chunk_files() { return measure_pool_size() * 4; }

void begin_import_request() {
  t_in_import_request = true;
  t_request_generation = g_signals.generation.load();
}

void end_import_request() { t_in_import_request = false; }

bool import_cancelled() { return t_in_import_request && g_signals.generation.load() != t_request_generation; }

Result<bool> import_paused(AppState& state) {
  TOVI_ASSIGN_OR_RETURN(const auto paused, read_setting_text(state.db, "nativePause"));
  return paused == "true";
}

Status set_import_paused(AppState& state, const Json& value) {
  return replace_setting_json(state.db, "nativePause", value);
}

void note_skipped_entry(const SkippedEntry& skipped) {
  report_skipped_entry(skipped);
  if (t_in_import_request) g_signals.skipped.fetch_add(1);
}

bool source_add_in_progress(int64_t source_id) {
  std::lock_guard<std::mutex> lock(g_adding_mutex);
  return g_adding_sources.count(source_id) > 0;
}

Result<std::vector<int64_t>> index_paths(AppState& state, const std::string& path, std::optional<int64_t> project) {
  return index_path_list(state, {path}, project);
}

namespace {
std::atomic<MediaAddedHook> g_media_added_hook{nullptr};
}  // namespace

void set_media_added_hook(MediaAddedHook hook) { g_media_added_hook.store(hook); }

namespace {

// What callers of index_measured_file(s) measured ahead: one file per
// path, in the paths' order. The ids each path gave are added to `ids`
// (one list per path); with `scan_later`, when the caller holds a write
// transaction around the run, the assets whose prompt metadata the caller
// reads once that transaction committed are added there instead of being
// read here. Without one, each chunk's are read after its own commit, as
// index_paths reads them, while the pool measures the next chunk.
struct Ahead {
  std::vector<MeasuredFile>& files;
  std::vector<std::vector<int64_t>>* ids = nullptr;
  std::vector<int64_t>* scan_later = nullptr;
  std::vector<bool> adopted = std::vector<bool>(files.size(), false);
};

// The one road of index_paths, index_path_list and index_measured_file(s).
Result<std::vector<int64_t>> index_files(AppState& state, const std::vector<std::string>& paths,
                                         std::optional<int64_t> project, Ahead* ahead) {
  // A queued import takes its paths one at a time: cancelImport settles the
  // one source being added, so no later path may have its source yet.
  if (t_in_import_request && paths.size() > 1 && !ahead) {
    std::vector<int64_t> ids;
    for (const std::string& path : paths) {
      if (import_cancelled()) break;
      auto added = index_files(state, {path}, project, nullptr);
      TOVI_TRY(added);
      ids.insert(ids.end(), added->begin(), added->end());
    }
    return ids;
  }
  const bool scan_later = ahead && ahead->scan_later && in_transaction(state.db);
  std::vector<PlannedFile> files;
  std::vector<std::unique_ptr<SourceAddMark>> adding;
  std::optional<UserError> stopped;
  for (size_t origin = 0; origin < paths.size(); ++origin) {
    auto planned = plan_path(state, paths[origin], origin, project, ahead != nullptr, files, adding);
    if (!planned) {
      stopped = std::move(planned).error();
      break;
    }
  }
  const bool import_mode = t_in_import_request;
  if (import_mode) {
    g_signals.total.store(files.size());
    g_signals.pending.store(files.size());
  }
  const size_t chunk_size = ingest_chunk_files();

  // A candidate planned without its source gets it inside the caller's
  // write transaction, right before its row.
  const auto give_source = [&](Candidate& cand) -> Status {
    if (cand.source_id != 0) return {};
    auto source_id = hold_source(state, cand.path, project, adding);
    TOVI_TRY(source_id);
    cand.source_id = *source_id;
    return {};
  };

  // The next chunk's candidates, with rows reserved for new HEIC and JPEG
  // XL files, ready to be measured.
  size_t next = 0;
  auto take_chunk = [&]() -> Result<std::vector<Candidate>> {
    const size_t end = std::min(files.size(), next + chunk_size);
    std::vector<Candidate> chunk;
    for (; next < end; ++next) {
      auto cand = make_candidate(state, files[next].file);
      TOVI_TRY(cand);
      cand->source_id = files[next].source_id;
      cand->origin = files[next].origin;
      // A path's file measured ahead: a file path plans that one file (and
      // a folder given instead measures what it holds here).
      if (ahead && cand->state == CandidateState::kProbe && !ahead->adopted[cand->origin]) {
        ahead->adopted[cand->origin] = true;
        MeasuredFile& measured = ahead->files[cand->origin];
        if (measured.measured) adopt_measure(*cand, std::move(*measured.measured));
        cand->sha256 = std::move(measured.sha256);
      }
      chunk.push_back(std::move(cand).value());
    }
    TOVI_TRY(reserve_preview_rows(state, chunk, give_source));
    return chunk;
  };

  // Everything slow and every child process happens outside the write
  // transactions: probes, preview decodes, colours, prints (on the pool,
  // the next chunk's while this one is written) and hashes.
  std::vector<int64_t> ids;
  SameSizeMemo same_size;
  std::unique_ptr<ChunkWork> work;
  if (!files.empty()) {
    auto stop = checkpoint(state);
    TOVI_TRY(stop);
    if (!*stop) {
      auto first = take_chunk();
      TOVI_TRY(first);
      work = start_measuring(state, std::move(first).value());
    }
  }
  while (work) {
    finish_measuring(state, *work);
    std::vector<Candidate>& chunk = work->chunk;
    auto hashes = chunk_hashes(state, chunk, same_size);
    TOVI_TRY(hashes);

    auto stop = checkpoint(state);
    TOVI_TRY(stop);
    if (*stop) break;

    std::unique_ptr<ChunkWork> following;
    if (next < files.size()) {
      auto taken = take_chunk();
      TOVI_TRY(taken);
      following = start_measuring(state, std::move(taken).value());
    }

    auto tx = begin_immediate(state.db);
    TOVI_TRY(tx);
    std::vector<int64_t> chunk_ids;
    int64_t vanished = 0;
    for (auto& cand : chunk) {
      // A file that vanished or turned unreadable since the walk is passed over.
      if (cand.state == CandidateState::kVanished) {
        ++vanished;
        continue;
      }
      auto stamp = read_stamp(cand.path);
      if (!stamp) {
        ++vanished;
        continue;
      }
      // Asked here, inside the write transaction: a trash that committed
      // after this file was found must win. A new file saved where a
      // trashed one lay is not that asset, which keeps its staged file and
      // stays restorable; it is left out until the trashed one is gone.
      auto trashed = path_in_trash(state, cand.path);
      TOVI_TRY(trashed);
      if (*trashed) {
        std::fprintf(stderr, "已跳过 %s：此位置原有的素材在回收站中，请先还原或清除它，未加入资料库\n",
                     path_text(cand.path).c_str());
        if (t_in_import_request) g_signals.skipped.fetch_add(1);
        ++vanished;
        continue;
      }
      TOVI_TRY(give_source(cand));
      auto id = upsert_asset(state, cand, *stamp, cand.source_id);
      TOVI_TRY(id);
      if (project) {
        auto link = prepare(state.db, "INSERT OR IGNORE INTO asset_projects VALUES(?,?)");
        TOVI_TRY(link);
        link->bind(1, *id).bind(2, *project);
        TOVI_TRY(link->run());
      }
      const fs::path thumb = thumbnail_path(state, *id, cand.kind);
      const bool unchanged = cand.state == CandidateState::kUnchanged && *stamp == cand.stamp && is_plain_file(thumb);
      if (!unchanged) {
        // Measured before the file last changed (or not at all, when it
        // changed after it was found unchanged): the next pass probes it.
        if (!cand.measured || *stamp != cand.stamp) {
          TOVI_TRY(mark_unprobed(state, *id));
        } else {
          TOVI_TRY(store_probe(state, cand, *id, *stamp, thumb));
        }
      }
      if (auto st = reindex_asset_fts(state.db, *id); !st)
        std::fprintf(stderr, "FTS 索引更新（素材 %lld）：%s\n", static_cast<long long>(*id),
                     st.error().message.c_str());
      TOVI_TRY(record_file_location(state, *id));
      chunk_ids.push_back(*id);
      if (ahead && ahead->ids) (*ahead->ids)[cand.origin].push_back(*id);
    }
    TOVI_TRY(store_exact_hashes(state, *hashes));
    TOVI_TRY(tx->commit());

    ids.insert(ids.end(), chunk_ids.begin(), chunk_ids.end());
    if (import_mode) decrease_import_pending(chunk_ids.size() + static_cast<uint64_t>(vanished));
    if (scan_later) {
      ahead->scan_later->insert(ahead->scan_later->end(), chunk_ids.begin(), chunk_ids.end());
    } else if (!chunk_ids.empty()) {
      if (auto st = scan_prompt_metadata_batch(state, chunk_ids); !st)
        std::fprintf(stderr, "提示词批量读取：%s\n", st.error().message.c_str());
    }

    stop = checkpoint(state);
    TOVI_TRY(stop);
    if (*stop) return ids;
    work = std::move(following);
  }
  // The paths before the one that could not be read are added, as when
  // each is added by itself; a cancelled import answers what it recorded.
  if (stopped && !import_cancelled()) return *stopped;
  return ids;
}

}  // namespace

Result<std::vector<int64_t>> index_path_list(AppState& state, const std::vector<std::string>& paths,
                                             std::optional<int64_t> project) {
  auto ids = index_files(state, paths, project, nullptr);
  if (ids && !ids->empty())
    if (MediaAddedHook hook = g_media_added_hook.load()) hook(state);
  return ids;
}

Result<std::vector<int64_t>> index_measured_file(AppState& state, const std::string& path, MediaMeasure measured) {
  std::vector<MeasuredFile> files{{path, std::move(measured), {}}};
  Ahead ahead{files};
  return index_files(state, {path}, std::nullopt, &ahead);
}

Result<MeasuredAdd> index_measured_files(AppState& state, std::vector<MeasuredFile> files) {
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const MeasuredFile& file : files) paths.push_back(file.path);
  MeasuredAdd added;
  added.ids.resize(files.size());
  Ahead ahead{files, &added.ids, &added.scan_later};
  auto ids = index_files(state, paths, std::nullopt, &ahead);
  TOVI_TRY(ids);
  return added;
}

}  // namespace tovi
