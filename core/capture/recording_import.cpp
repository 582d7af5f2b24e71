/*
 * Turns a finished recording in its reserved folder into a library asset and moves the session row
 * through importing to imported, or to failed. finalize_recording wraps import_recording, which
 * finds and checks the file, marks the session, validates the media with ffprobe, and hashes and
 * measures the file. Only then does it open the write transaction in which add_recording_asset
 * writes the rows. The session can change during the slow steps, so its state is checked again
 * inside that transaction. Failed and importing sessions may be imported again, which makes a
 * broken-off attempt repeatable.
 */
#include "core/capture/recording_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <system_error>
#include <vector>

#include "core/capture/capture_entries.h"
#include "core/capture/recording_sessions.h"
#include "core/library/fts.h"
#include "core/library/ingest.h"
#include "core/media/media_measure.h"
#include "core/runtime/db.h"
#include "shared/hash.h"
#include "shared/paths.h"
#include "shared/platform_desktop.h"
#include "shared/platform_files.h"
#include "shared/platform_texts.h"
#include "shared/process.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

// Counts bytes of the whole file name, prefix and extension included.
constexpr size_t kMaxFinalNameBytes = 180;
constexpr auto kProbeLimit = std::chrono::seconds(15);
// Output above either cap fails the validation instead of being cut and parsed.
constexpr size_t kProbeOutputCap = 65536;
constexpr size_t kProbeErrorCap = 16384;
constexpr const char* kNotVerifiable = "采集文件未完成或无法验证，原文件已保留";

// A descriptor closed when the import ends, however it ends.
struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Looks at whole path components, so "/a/../b" is refused and "/a/..b" passes. It has to see the
// path before canonical_path, which would resolve the ".." away.
bool plain_absolute(const fs::path& path) {
  if (!path.is_absolute()) return false;
  for (const fs::path& part : path) {
    if (part == "..") return false;
  }
  return true;
}

// A fresh import and a repeated one answer in the same shape; "reused" tells them apart. The asset
// is null when an imported session holds no asset id.
Json import_result(int64_t id, const Json& asset, const std::string& path, bool reused) {
  return Json{{"assetId", asset},   {"assetIds", Json::array({asset})},
              {"id", id},           {"ok", true},
              {"path", path},       {"reused", reused},
              {"state", "imported"}};
}

// Derives the folder from the data directory and the id, so session 12 belongs in "12" below the
// recordings root, and requires the stored directory to resolve to the same place. The result is
// canonical, which import_recording needs when it compares it with the file's parent.
Result<fs::path> expected_folder(AppState& state, int64_t id, const RecordingSession& session) {
  auto root = recordings_dir(state.data_dir, false);
  TOVI_TRY(root);
  const fs::path folder = *root / std::to_string(id);
  TOVI_TRY(check_reserved_path(folder));
  auto expected = canonical_path(folder);
  TOVI_TRY(expected);
  constexpr const char* kMismatch = "采集预留目录与数据库不一致，原文件已保留";
  const fs::path stored(session.directory);
  if (!plain_absolute(stored)) return UserError(kMismatch);
  auto resolved = canonical_path(stored);
  TOVI_TRY(resolved);
  if (*resolved != *expected) return UserError(kMismatch);
  return expected;
}

// A path given by the caller wins, then the one stored by an earlier attempt, so a retry returns
// to the same file; only then is the folder searched. The caller checks name and location
// whichever source was used.
Result<fs::path> candidate_file(const fs::path& folder, const RecordingSession& session,
                                const std::optional<std::string>& given) {
  if (given) return fs::path(*given);
  if (!session.final_path.empty()) return fs::path(session.final_path);
  std::vector<fs::path> finals;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (is_final_recording_name(it->path(), session.kind)) finals.push_back(it->path());
  }
  // The loop ends on an error as well as at the end of the folder. Without this check a listing
  // broken off after one match would pass as exactly one file.
  if (ec) return os_error(ec.value(), "无法读取采集预留目录：" + path_text(folder));
  if (finals.size() != 1) return UserError("预留目录必须恰有一个已完成的采集文件；未导入临时文件或日志");
  return finals.front();
}

// Only a plain file, on the device of its folder, is imported.
Status check_final_file(const fs::path& path) {
  // lstat does not follow links, so a symbolic link is seen as a link and fails the regular-file
  // test.
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) return os_error(errno, kReservedPathMissing);
  if (!S_ISREG(own.st_mode)) return UserError(kReservedPathLink);
  struct stat parent {};
  if (::lstat(path.parent_path().c_str(), &parent) != 0) return os_error(errno, kReservedPathMissing);
  // A file mounted over its name (a bind mount) is not the recorder's file.
  if (own.st_dev != parent.st_dev) return UserError(kReservedPathMount);
  return {};
}

// Opens the file for the import and proves that no process holds it open
// for writing: a read lease is granted only then. The lease is let go at
// once (a writer would otherwise wait on us); the descriptor stays open so
// the size and the hash are read from the very file that was checked.
Status open_finished(const fs::path& path, OpenFile& file) {
  constexpr const char* kBusy = "采集文件仍在写入或被占用；请完成停止后重试，原文件已保留";
  // O_NOFOLLOW makes the open fail if the name has become a symbolic link since check_final_file
  // looked at it. O_CLOEXEC keeps the descriptor out of the ffprobe process started later.
  file.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (file.fd < 0) return os_error(errno, kBusy);
  // Every refusal is reported as busy, whatever errno says. Linux also refuses a lease on a file
  // owned by another user unless the process has CAP_LEASE.
  if (::fcntl(file.fd, F_SETLEASE, F_RDLCK) != 0) return os_error(errno, kBusy);
  (void)::fcntl(file.fd, F_SETLEASE, F_UNLCK);
  return {};
}

// ffprobe's JSON gives the duration as a string such as "12.480000". The whole text must be
// consumed, so "12.5s" and "N/A" fail; from_chars does accept "inf" and "nan", hence the test for
// a finite number.
bool positive_finite_decimal(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  double number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty() && std::isfinite(number) && number > 0;
}

bool positive_int_member(const Json& stream, const char* key) {
  const std::optional<int64_t> value = json_int(json_member(stream, key));
  return value && *value > 0;
}

// ffprobe names a demuxer by a comma-separated list. In "mov,mp4,m4a" a search for "mp4" compares
// "mov", then moves start to 4 and matches. Whole names are compared, so "mp" finds nothing. At
// the last name comma is npos and substr takes the rest.
bool has_format_part(const std::string& names, std::string_view wanted) {
  size_t start = 0;
  for (;;) {
    const size_t comma = names.find(',', start);
    if (std::string_view(names).substr(start, comma - start) == wanted) return true;
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

// Commits on its own, before the slow validation, so the state and the chosen path are kept even
// if the import breaks off. A session that has meanwhile been imported or discarded matches no
// row, and that is still a success here; add_recording_asset catches it later.
Status set_importing(AppState& state, int64_t id, const std::string& path) {
  auto stmt =
      prepare(state.db,
              "UPDATE recording_sessions SET state='importing',final_path=?,error_code='',updated_at=? WHERE id=? AND "
              "state IN ('reserved','importing','failed')");
  TOVI_TRY(stmt);
  stmt->bind(1, path).bind(2, now_ms()).bind(3, id);
  return stmt->run();
}

// These states must stay the same as the lists in the SQL of set_importing and finalize_recording.
bool may_import(const std::string& session_state) {
  return session_state == "reserved" || session_state == "importing" || session_state == "failed";
}

// The asset rows of the import, inside the caller's write transaction.
Result<int64_t> add_recording_asset(AppState& state, int64_t id, const std::string& path, MediaMeasure measured,
                                    const std::string& hash) {
  // Loaded anew because the caller's copy dates from before the probe and the hash, during which
  // the session may have been discarded or imported.
  auto session = load_recording_session(state, id);
  TOVI_TRY(session);
  if (!may_import(session->state)) return UserError("采集状态已改变，未导入原文件");
  auto known = prepare(state.db, "SELECT id,missing FROM assets WHERE path=?");
  TOVI_TRY(known);
  known->bind(1, path);
  auto row = known->step();
  TOVI_TRY(row);
  // A row for this path that is not marked missing does not stop the import.
  if (*row && known->int64(1) != 0) return UserError("此采集原件已被用户移除，恢复不会重新导入");

  std::optional<int64_t> project;
  // A project deleted since the session was configured is dropped, and the recording is imported
  // without one.
  if (const std::optional<int64_t> wanted = json_int(json_member(session->config, "project"))) {
    auto exists = prepare(state.db, "SELECT EXISTS(SELECT 1 FROM projects WHERE id=?)");
    TOVI_TRY(exists);
    exists->bind(1, *wanted);
    auto found = exists->step();
    TOVI_TRY(found);
    if (*found && exists->int64(0) != 0) project = wanted;
  }
  auto added = index_measured_file(state, path, std::move(measured));
  TOVI_TRY(added);
  // The session row has room for one asset id, so anything but exactly one asset ends the import
  // before the commit.
  if (added->size() != 1) return UserError("最终采集文件没有产生唯一素材，原文件已保留");
  const int64_t asset = added->front();
  if (project) {
    auto link = prepare(state.db, "INSERT OR IGNORE INTO asset_projects VALUES(?,?)");
    TOVI_TRY(link);
    link->bind(1, asset).bind(2, *project);
    TOVI_TRY(link->run());
  }
  auto stamp =
      prepare(state.db, "UPDATE media_files SET hash=? WHERE id=(SELECT file_id FROM asset_files WHERE asset_id=?)");
  TOVI_TRY(stamp);
  stamp->bind(1, hash).bind(2, asset);
  TOVI_TRY(stamp->run());
  const std::string tag = member_text(session->config, "tag");
  const std::string note = member_text(session->config, "note");
  TOVI_TRY(tag_asset(state.db, asset, tag));
  // A note from the session replaces the asset's note; an empty one leaves it alone.
  if (!note.empty()) {
    auto write = prepare(state.db, "UPDATE assets SET note=? WHERE id=?");
    TOVI_TRY(write);
    write->bind(1, note).bind(2, asset);
    TOVI_TRY(write->run());
  }
  TOVI_TRY(reindex_asset_fts(state.db, asset));
  // A library without the quick-capture table can still import recordings; it just gets no entry.
  auto capture_table =
      query_count(state.db, "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type='table' AND name='tovi_capture')");
  TOVI_TRY(capture_table);
  if (*capture_table != 0) {
    // The last argument, `once`, prevents a second entry when this asset already has one for the
    // same path.
    TOVI_TRY(add_file_entry(state.db,
                            {.name = path_text(fs::path(path).filename()),
                             .kind = session->kind,
                             .file = path,
                             .asset = asset,
                             .project = project,
                             .tag = tag,
                             .note = note},
                            true));
  }
  // Written in the same transaction as the asset rows, so the session becomes imported together
  // with them or not at all.
  auto done = prepare(
      state.db,
      "UPDATE recording_sessions SET state='imported',asset_id=?,final_path=?,error_code='',updated_at=? WHERE id=?");
  TOVI_TRY(done);
  done->bind(1, asset).bind(2, path).bind(3, now_ms()).bind(4, id);
  TOVI_TRY(done->run());
  return asset;
}

Result<Json> import_recording(AppState& state, int64_t id, const std::optional<std::string>& given) {
  // set_importing has to commit by itself and SQLite does not nest BEGIN, so an outer transaction
  // is refused at the start.
  if (in_transaction(state.db)) return UserError("采集导入不能在未完成事务内启动");
  auto session = load_recording_session(state, id);
  TOVI_TRY(session);
  if (session->state == "discarded") return UserError("这次采集已取消，原文件已保留，不会重新导入");
  // Repeating a finished import answers from the session row and does not touch the file again.
  if (session->state == "imported") {
    const Json asset = session->asset_id ? Json(*session->asset_id) : Json();
    return import_result(id, asset, session->final_path, true);
  }
  auto folder = expected_folder(state, id, *session);
  TOVI_TRY(folder);
  auto candidate = candidate_file(*folder, *session, given);
  TOVI_TRY(candidate);
  if (!plain_absolute(*candidate) || !is_final_recording_name(*candidate, session->kind))
    return UserError("只能导入正确命名的最终采集文件");
  TOVI_TRY(check_final_file(*candidate));
  auto final_path = canonical_path(*candidate);
  TOVI_TRY(final_path);
  // The parent must be the folder itself, so a file in a subfolder is refused as well as one
  // elsewhere.
  if (final_path->parent_path() != *folder) return UserError("最终采集文件不在本次预留目录内");

  OpenFile file;
  TOVI_TRY(open_finished(*final_path, file));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return os_error(errno, "无法读取采集文件：" + path_text(*final_path));
  if (st.st_size == 0) return UserError("采集文件为空");
  const std::string path = path_text(*final_path);
  TOVI_TRY(set_importing(state, id, path));
  TOVI_TRY(validate_recording_media(state, session->kind, *final_path));

  // The hash and the media facts are read before the write lock is taken:
  // for a long recording both take seconds, and the transaction holds only
  // the rows.
  int err = 0;
  // The hash has to start at byte 0, wherever the descriptor's offset stands.
  if (::lseek(file.fd, 0, SEEK_SET) < 0) return os_error(errno, "无法读取采集文件：" + path);
  const std::optional<std::string> hash = sha256_fd(file.fd, err);
  if (!hash) return os_error(err, "无法读取采集文件：" + path);
  MediaMeasure measured = measure_media(nullptr, state.resources_dir, *final_path, session->kind);

  // From here on all rows are written under one lock; an error in add_recording_asset returns
  // before the commit.
  auto tx = begin_immediate(state.db);
  TOVI_TRY(tx);
  auto asset = add_recording_asset(state, id, path, std::move(measured), *hash);
  TOVI_TRY(asset);
  TOVI_TRY(tx->commit());
  return import_result(id, *asset, path, false);
}

}  // namespace

// Every kind other than "video" is held to the audio naming. "ToviRecording-a1.mp4" passes, while
// "ToviRecording-.mp4" fails: its 18 bytes equal prefix plus extension and leave no middle part.
bool is_final_recording_name(const fs::path& path, std::string_view kind) {
  const std::string name = path.filename().string();
  if (name.size() > kMaxFinalNameBytes || !is_valid_utf8(name)) return false;
  const bool video = kind == "video";
  const std::string_view prefix = video ? "ToviRecording-" : "ToviAudio-";
  const std::string_view extension = video ? ".mp4" : ".wav";
  if (name.size() <= prefix.size() + extension.size() || !name.starts_with(prefix) || !name.ends_with(extension))
    return false;
  const std::string_view middle =
      std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - extension.size());
  // The middle part admits no dot, so a name such as "ToviRecording-a1.part.mp4" does not count as
  // final.
  for (char c : middle) {
    const bool allowed =
        (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

Status validate_recording_media(AppState& state, std::string_view kind, const fs::path& path) {
  Command command;
  command.program = native_tool_path(state.resources_dir, "ffprobe").string();
  // The whitelist limits ffprobe to the file protocol, so a media file that refers to a network
  // address does not make it connect. The entries asked for are just those tested below.
  command.args = {"-v",   "error",         "-protocol_whitelist",
                  "file", "-show_entries", "format=format_name,duration:stream=codec_type,width,height",
                  "-of",  "json",          path.string()};
  command.capture_stderr = true;
  auto ran = run_child(command, kProbeLimit, kProbeOutputCap);
  if (!ran) return UserError::wrap("无法启动采集媒体验证", ran.error());
  // Waiting, missing pipes and read errors are ruled out in turn before value() is called on
  // either output.
  if (ran->wait_error) return *ran->wait_error;
  if (!ran->out) return UserError("采集验证输出读取失败");
  if (!ran->err) return UserError("采集验证状态读取失败");
  TOVI_TRY(*ran->out);
  TOVI_TRY(*ran->err);
  const std::string& out = ran->out->value();
  if (ran->timed_out || ran->exit_code != 0 || out.size() > kProbeOutputCap ||
      ran->err->value().size() > kProbeErrorCap)
    return UserError(kNotVerifiable);
  auto facts = parse_json(out);
  if (!facts) return UserError::wrap("采集媒体验证响应无效", facts.error());
  const Json& format = json_member(*facts, "format");
  if (!positive_finite_decimal(json_member(format, "duration")))
    return UserError("最终采集文件没有有效时长，原文件已保留");
  const Json& streams = json_member(*facts, "streams");
  if (!streams.is_array()) return UserError("采集文件没有有效媒体流");
  const std::string names = member_text(format, "format_name");
  const auto any_stream = [&](auto&& test) {
    for (const Json& stream : streams) {
      if (test(stream)) return true;
    }
    return false;
  };
  const auto of_type = [](const Json& stream, const char* type) { return member_text(stream, "codec_type") == type; };
  if (kind == "video") {
    // Codec type, width and height must hold for the same stream; a video stream with zero width
    // does not count, whatever other streams report.
    const bool sized_video = any_stream([&](const Json& s) {
      return of_type(s, "video") && positive_int_member(s, "width") && positive_int_member(s, "height");
    });
    if (!has_format_part(names, "mp4") || !sized_video) return UserError("最终录像必须是真实有效的 MP4 视频");
    return {};
  }
  const bool sound = any_stream([&](const Json& s) { return of_type(s, "audio"); });
  // A WAV file must hold sound alone, so one video stream is enough to refuse it.
  const bool picture = any_stream([&](const Json& s) { return of_type(s, "video"); });
  if (names != "wav" || !sound || picture) return UserError("最终录音必须是真实有效的 WAV 音频");
  return {};
}

// An import error also marks the session failed, but the state filter leaves imported and
// discarded sessions as they are. The mark is best effort: if it fails, the caller still gets the
// import's own error.
Result<Json> finalize_recording(AppState& state, int64_t id, const std::optional<std::string>& path) {
  auto imported = import_recording(state, id, path);
  if (imported) return imported;
  auto mark = prepare(
      state.db,
      "UPDATE recording_sessions SET state='failed',error_code='validation_or_import_failed',updated_at=? WHERE id=? "
      "AND state IN ('reserved','importing','failed')");
  if (mark) {
    mark->bind(1, now_ms()).bind(2, id);
    (void)mark->run();
  }
  return imported;
}

}  // namespace tovi
