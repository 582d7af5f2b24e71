#include "core/library/video_frames.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/library/file_layout.h"
#include "core/media/frame_extract.h"
#include "core/runtime/db.h"
#include "core/runtime/file_gate.h"
#include "shared/paths.h"
#include "shared/platform_desktop.h"
#include "shared/process.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

constexpr int kFramesPerVideo = 6;
constexpr int64_t kRetryDelayMs = 300000;

std::atomic<uint64_t> g_work_folder_counter{0};

struct Candidate {
  int64_t id = 0;
  std::string path;
  double duration = 0;
  int64_t tv = 0;
};

// Runs in every catalogue pass, even one that finds the library unchanged.
// The index is named: left to itself the planner takes the one on kind,
// missing and status, and then reads every video row of the library to find
// the few without frames, where the partial index holds only those, already
// in the order asked for.
Result<std::vector<Candidate>> video_candidates(AppState& state, int64_t now, int limit) {
  auto stmt = prepare(state.db,
                      "SELECT a.id,a.path,a.duration,a.tv FROM assets a INDEXED BY assets_pending_video_preview "
                      "LEFT JOIN video_preview_retries r ON r.asset_id=a.id AND r.revision=a.tv "
                      "WHERE a.kind='video' AND a.status=1 AND a.missing=0 AND a.frames<=0 AND a.duration>0 "
                      "AND coalesce(r.retry_at,0)<=? ORDER BY a.added_at DESC,a.id DESC LIMIT ?");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, now).bind(2, static_cast<int64_t>(limit));
  std::vector<Candidate> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    out.push_back({stmt->int64(0), stmt->text(1), stmt->real(2), stmt->int64(3)});
  }
  return out;
}

// Why an attempt gave no frames, and whose the cause is. The file's own
// causes come back at every attempt, so the file waits until it changes;
// the moment's are tried again later, each time twice as late.
struct Failure {
  std::string reason;
  bool transient = false;
};

// A revision whose failure is the file's: retried only once it changes.
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
// Failures of the moment in a row, on one revision, before it is left alone
// until its file changes: the delay doubles each time (5 min up to 160 min),
// about five hours in all.
constexpr int64_t kMaxAttempts = 6;

// The retry is keyed to the revision that was tried: a reprobe gives the
// asset a new `tv`, the row stops matching, and the new file is tried at once.
Status schedule_retry(AppState& state, const Candidate& video, const Failure& failure) {
  int64_t attempts = 1;
  {
    auto stmt = prepare(state.db, "SELECT attempts FROM video_preview_retries WHERE asset_id=? AND revision=?");
    if (!stmt) return std::move(stmt).error();
    stmt->bind(1, video.id).bind(2, video.tv);
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (*row) attempts = std::min(stmt->int64(0), kMaxAttempts) + 1;
  }
  int64_t retry_at = kNever;
  std::string reason = failure.reason;
  if (failure.transient && attempts <= kMaxAttempts) {
    retry_at = now_ms() + (kRetryDelayMs << (attempts - 1));
  } else if (failure.transient) {
    reason += "（已多次重试，文件变化后再试）";
  }
  auto stmt = prepare(state.db,
                      "INSERT INTO video_preview_retries(asset_id,revision,retry_at,reason,attempts) VALUES(?,?,?,?,?) "
                      "ON CONFLICT(asset_id) DO UPDATE SET revision=excluded.revision,retry_at=excluded.retry_at,"
                      "reason=excluded.reason,attempts=excluded.attempts");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, video.id).bind(2, video.tv).bind(3, retry_at).bind(4, reason).bind(5, attempts);
  return stmt->run();
}

// What identifies the original while its frames are taken.
struct FileStamp {
  off_t size = 0;
  timespec mtime{};
  bool operator==(const FileStamp& o) const {
    return size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// A plain file (not a folder, not a link) with its stamp, else why not.
struct StampRead {
  std::optional<FileStamp> stamp;
  Failure failure;
};

StampRead read_stamp(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // Gone or out of reach for now: a drive unplugged, a file being replaced.
    return {std::nullopt, {"视频文件暂时无法读取", true}};
  }
  if (!S_ISREG(st.st_mode)) return {std::nullopt, {"视频路径不是普通文件", false}};
  return {FileStamp{st.st_size, st.st_mtim}, {}};
}

std::optional<FileStamp> plain_file_stamp(const fs::path& path) { return read_stamp(path).stamp; }

// The middle of the frame's sixth of the video, in seconds.
double frame_seconds(int frame, double duration) { return (frame + 0.5) * duration / kFramesPerVideo; }

FrameRun extract_frame(const fs::path& resources, const Candidate& video, double seconds, const fs::path& out,
                       std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::nanoseconds::zero()) return FrameRun::kTimedOut;
  return extract_video_frame(resources, video.path, seconds, out, left, file_gate_closed);
}

// Why a run that made no frame at all made none.
Failure no_frames(FrameRun run) {
  switch (run) {
    case FrameRun::kNoFrame:
      return {"视频中没有可取的画面", false};
    case FrameRun::kFailed:
      return {"无法解码此视频，未能取得预览帧", false};
    case FrameRun::kUnavailable:
      return {"无法运行媒体处理组件", true};
    default:
      return {"媒体处理超时", true};
  }
}

// The frames 0.jpg, 1.jpg, ... that ffmpeg left, up to the first missing,
// empty or odd one.
int count_frames(const fs::path& work) {
  int count = 0;
  for (; count < kFramesPerVideo; ++count) {
    struct stat st;
    const fs::path frame = work / (std::to_string(count) + ".jpg");
    if (::lstat(frame.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) break;
  }
  return count;
}

// Stores `count` frames for the video when the asset and its file are still
// the ones that were read; answers whether it did.
Result<bool> store_frames(AppState& state, const Candidate& video, const FileStamp& stamp, const fs::path& work,
                          const fs::path& preview_dir, int count) {
  auto tx = begin_immediate(state.db);
  if (!tx) return std::move(tx).error();
  {
    auto stmt = prepare(state.db,
                        "UPDATE assets SET frames=?,tv=? WHERE id=? AND path=? AND tv=? AND status=1 "
                        "AND missing=0 AND frames<=0");
    if (!stmt) return std::move(stmt).error();
    stmt->bind(1, static_cast<int64_t>(count)).bind(2, now_ms()).bind(3, video.id).bind(4, video.path);
    stmt->bind(5, video.tv);
    TOVI_TRY(stmt->run());
  }
  // Trashed, reprobed, moved or rewritten while ffmpeg read it: these frames
  // may show another file.
  if (sqlite3_changes(state.db.get()) != 1 || plain_file_stamp(video.path) != stamp) {
    tx->rollback();
    return false;
  }
  for (int j = 0; j < count; ++j) {
    std::error_code ec;
    const fs::path frame = preview_dir / (std::to_string(video.id) + "_f" + std::to_string(j) + ".jpg");
    fs::rename(work / (std::to_string(j) + ".jpg"), frame, ec);
    if (ec) {
      tx->rollback();
      return os_error(ec.value(), "无法写入文件：" + path_text(frame));
    }
  }
  {
    auto stmt = prepare(state.db, "DELETE FROM video_preview_retries WHERE asset_id=?");
    if (!stmt) return std::move(stmt).error();
    stmt->bind(1, video.id);
    TOVI_TRY(stmt->run());
  }
  TOVI_TRY(tx->commit());
  return true;
}

// One video: answers whether its frames were stored.
Result<bool> fill_one(AppState& state, const Candidate& video, const VideoPreviewLimits& limits) {
  const StampRead read = read_stamp(video.path);
  if (!read.stamp || !std::isfinite(video.duration) || video.duration <= 0) {
    TOVI_TRY(schedule_retry(state, video, read.stamp ? Failure{"视频时长无效", false} : read.failure));
    return false;
  }

  const fs::path preview_dir = thumbnail_path(state, video.id, "video").parent_path();
  if (preview_dir.empty()) return UserError("视频缩略图路径无效");
  std::error_code ec;
  fs::create_directories(preview_dir, ec);
  if (ec) return os_error(ec.value(), "无法创建文件夹：" + path_text(preview_dir));
  const fs::path work = preview_dir / (".preview-" + std::to_string(::getpid()) + "-" + std::to_string(now_ms()) + "-" +
                                       std::to_string(++g_work_folder_counter));
  if (!fs::create_directory(work, ec) || ec)
    return ec ? os_error(ec.value(), "无法创建文件夹：" + path_text(work)) : UserError("预览临时目录已存在");

  bool interrupted = false;
  FrameRun last = FrameRun::kTimedOut;  // what ended the loop
  {
    // Read through the file gate for the whole extraction of one video, i.e.
    // while ffmpeg may have an original open; a closed gate stops it.
    FileGateReading reading;
    const auto deadline = std::chrono::steady_clock::now() + limits.budget;
    for (int j = 0; j < kFramesPerVideo; ++j) {
      if (file_gate_closed()) {
        interrupted = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        last = FrameRun::kTimedOut;
        break;
      }
      const fs::path out = work / (std::to_string(j) + ".jpg");
      last = extract_frame(state.resources_dir, video, frame_seconds(j, video.duration), out, deadline);
      // A video too short for its duration header (one frame, a still with
      // sound) has nothing a sixth in: its very first frame is all it gives.
      if (j == 0 && last == FrameRun::kNoFrame) last = extract_frame(state.resources_dir, video, 0, out, deadline);
      if (last == FrameRun::kInterrupted) interrupted = true;
      if (last != FrameRun::kDone) break;
    }
  }

  // The video stays a candidate: the file operation that interrupted us may
  // move it, and the next pass sees where it went.
  if (interrupted) {
    remove_preview_work_folder(work);
    return false;
  }
  // Fewer than six is all the video gives when a later point has no frame
  // or fails, or what the time allowed: stored, and the video is done.
  const int count = count_frames(work);
  Result<bool> stored = false;
  if (count > 0) stored = store_frames(state, video, *read.stamp, work, preview_dir, count);
  remove_preview_work_folder(work);
  if (!stored) return stored;
  if (!*stored) {
    TOVI_TRY(schedule_retry(state, video, count > 0 ? Failure{"取帧期间视频已变化", true} : no_frames(last)));
  }
  return *stored;
}

}  // namespace

fs::path video_frame_path(const AppState& state, int64_t id, int64_t frame) {
  return thumbnail_path(state, id, "video").parent_path() /
         (std::to_string(id) + "_f" + std::to_string(frame) + ".jpg");
}

Result<int64_t> fill_video_previews(AppState& state, int64_t now, const VideoPreviewLimits& limits) {
  auto candidates = video_candidates(state, now, limits.candidates);
  if (!candidates) return std::move(candidates).error();
  int64_t filled = 0;
  for (const Candidate& video : *candidates) {
    auto stored = fill_one(state, video, limits);
    if (!stored) return std::move(stored).error();
    if (*stored) ++filled;
  }
  return filled;
}

void remove_preview_work_folder(const fs::path& folder) {
  std::error_code ec;
  for (int j = 0; j < kFramesPerVideo; ++j) fs::remove(folder / (std::to_string(j) + ".jpg"), ec);
  fs::remove(folder, ec);
}

}  // namespace tovi
