#include "core/library/video_frames.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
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

Result<std::vector<Candidate>> video_candidates(AppState& state, int64_t now, int limit) {
  auto stmt = prepare(state.db,
                      "SELECT a.id,a.path,a.duration,a.tv FROM assets a "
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

// The retry is keyed to the revision that was tried: a reprobe gives the
// asset a new `tv`, the row stops matching, and the new file is tried at once.
Status schedule_retry(AppState& state, const Candidate& video) {
  auto stmt = prepare(state.db,
                      "INSERT INTO video_preview_retries(asset_id,revision,retry_at) VALUES(?,?,?) "
                      "ON CONFLICT(asset_id) DO UPDATE SET revision=excluded.revision,retry_at=excluded.retry_at");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, video.id).bind(2, video.tv).bind(3, now_ms() + kRetryDelayMs);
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

// A plain file (not a folder, not a link) with its stamp, else none.
std::optional<FileStamp> plain_file_stamp(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{st.st_size, st.st_mtim};
}

// The middle of the frame's sixth of the video, in seconds.
double frame_seconds(int frame, double duration) { return (frame + 0.5) * duration / kFramesPerVideo; }

FrameRun extract_frame(const fs::path& resources, const Candidate& video, int frame, const fs::path& out,
                       std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::nanoseconds::zero()) return FrameRun::kFailed;
  return extract_video_frame(resources, video.path, frame_seconds(frame, video.duration), out, left, file_gate_closed);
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
  const auto stamp = plain_file_stamp(video.path);
  if (!stamp || !std::isfinite(video.duration) || video.duration <= 0) {
    TOVI_TRY(schedule_retry(state, video));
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
      if (std::chrono::steady_clock::now() >= deadline) break;
      const FrameRun run = extract_frame(state.resources_dir, video, j, work / (std::to_string(j) + ".jpg"), deadline);
      if (run == FrameRun::kInterrupted) interrupted = true;
      if (run != FrameRun::kDone) break;
    }
  }

  // The video stays a candidate: the file operation that interrupted us may
  // move it, and the next pass sees where it went.
  if (interrupted) {
    remove_preview_work_folder(work);
    return false;
  }
  const int count = count_frames(work);
  Result<bool> stored = false;
  if (count > 0) stored = store_frames(state, video, *stamp, work, preview_dir, count);
  remove_preview_work_folder(work);
  if (!stored) return stored;
  if (!*stored) TOVI_TRY(schedule_retry(state, video));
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
