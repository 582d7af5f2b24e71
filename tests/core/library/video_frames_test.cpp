// Background video preview frames: real frames from ffmpeg, and with a
// stand-in ffmpeg that logs its arguments the sampling times, partial,
// empty, failed and timed-out runs, the retry bookkeeping with its reasons, the per-pass limit, and the file gate
// that makes a running extraction let go when a file operation starts.
#include "core/library/video_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/library/file_layout.h"
#include "core/library/trash.h"
#include "core/runtime/file_gate.h"
#include "shared/media_input.h"
#include "shared/platform_desktop.h"
#include "tests/core/library/ingest_fixtures.h"
#include "tests/core/runtime/journal_fixtures.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::FileLibrary;

struct VideoLibrary : FileLibrary {
  fs::path log = dir / "ffmpeg.log";

  int64_t add_video(const std::string& name, int64_t added_at = 0, double duration = 1.0) {
    const int64_t id = add_asset(files / name, "video bytes " + name, "video");
    exec("UPDATE assets SET status=1,duration=" + std::to_string(duration) +
         ",tv=1000,added_at=" + std::to_string(added_at) + " WHERE id=" + std::to_string(id));
    return id;
  }

  // An ffmpeg that logs its arguments, one run per line, and writes a small
  // file to its output; marker files in `dir` change what it does.
  void install_fake_ffmpeg() {
    const std::string d = dir.path().string();
    const fs::path script = lib / "resources/native/bin/ffmpeg";
    test::write_file(script,
                     "#!/bin/sh\n"
                     "echo \"$@\" >> '" +
                         log.string() +
                         "'\n"
                         "n=$(wc -l < '" +
                         log.string() +
                         "')\n"
                         "prev=''; in=''; out=''\n"
                         "for a in \"$@\"; do [ \"$prev\" = -i ] && in=\"${a#file:}\"; prev=\"$a\"; out=\"$a\"; done\n"
                         "out=\"${out#file:}\"\n"
                         "if [ -f '" +
                         d + "/fail-at' ] && [ \"$n\" -ge \"$(cat '" + d +
                         "/fail-at')\" ]; then exit 1; fi\n"
                         "if [ -f '" +
                         d +
                         "/hang' ]; then sleep 600 & wait; fi\n"
                         "if [ -f '" +
                         d + "/no-frame-from' ] && [ \"$n\" -ge \"$(cat '" + d +
                         "/no-frame-from')\" ]; then exit 0; fi\n"
                         "if [ -f '" +
                         d +
                         "/only-start' ]; then case \" $* \" in *' -ss 0.000000 '*) ;; *) exit 0;; esac; fi\n"
                         "if [ -f '" +
                         d +
                         "/touch' ]; then printf x >> \"$in\"; fi\n"
                         "printf 'jpeg bytes' > \"$out\"\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  void marker(const std::string& name, const std::string& content = "") { test::write_file(dir / name, content); }

  std::vector<std::string> runs() {
    std::vector<std::string> lines;
    std::istringstream in(test::read_file(log));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string frames_of(int64_t id) { return rows("SELECT frames FROM assets WHERE id=" + std::to_string(id))[0]; }
  int64_t retries() { return number("SELECT count(*) FROM video_preview_retries"); }
  // Whatever the round left in the asset's preview folder.
  std::vector<std::string> preview_files(int64_t id) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(thumbnail_path(state, id, "video").parent_path(), ec))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(VideoFramesTest, RealFramesFromFfmpeg) {
  VideoLibrary t;
  const int64_t id = t.add_video("clip.mp4", 0, 2.0);
  ASSERT_TRUE(test::ffmpeg_make(t.files / "clip.mp4", "testsrc=s=640x480:d=2:r=10", {"-pix_fmt", "yuv420p", "-an"}));
  auto filled = fill_video_previews(t.state, now_ms());
  ASSERT_TRUE(filled.ok()) << filled.error().joined();
  EXPECT_EQ(*filled, 1);
  EXPECT_EQ(t.frames_of(id), "6");
  EXPECT_NE(t.rows("SELECT tv FROM assets")[0], "1000");
  const std::string i = std::to_string(id);
  EXPECT_EQ(t.preview_files(id), (std::vector<std::string>{i + "_f0.jpg", i + "_f1.jpg", i + "_f2.jpg", i + "_f3.jpg",
                                                           i + "_f4.jpg", i + "_f5.jpg"}));
  EXPECT_EQ(test::read_file(video_frame_path(t.state, id, 3)).substr(0, 2), "\xFF\xD8");
  // Fitted into 384 x 384.
  const auto probe = test::run_process({"ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of",
                                        "csv=p=0", video_frame_path(t.state, id, 5).string()});
  EXPECT_EQ(probe.out, "384,288\n");
  EXPECT_EQ(t.retries(), 0);
}

TEST(VideoFramesTest, SamplesEvenlyWithSafeInputArguments) {
  VideoLibrary t;
  t.install_fake_ffmpeg();
  const int64_t id = t.add_video("clip.mp4");
  auto filled = fill_video_previews(t.state, now_ms());
  ASSERT_TRUE(filled.ok());
  EXPECT_EQ(*filled, 1);
  const auto runs = t.runs();
  ASSERT_EQ(runs.size(), 6u);
  const char* seeks[] = {"0.083333", "0.250000", "0.416667", "0.583333", "0.750000", "0.916667"};
  std::string input;
  for (const std::string& arg : media_input_args(t.files / "clip.mp4")) input += " " + arg;
  EXPECT_EQ(input.rfind(" -protocol_whitelist file -format_whitelist ", 0), 0u) << input;
  EXPECT_TRUE(input.ends_with(" -i file:" + (t.files / "clip.mp4").string())) << input;
  for (size_t j = 0; j < 6; ++j) {
    EXPECT_EQ(runs[j].rfind("-v error -nostdin -y -ss " + std::string(seeks[j]) + input +
                                " -frames:v 1 -vf scale=384:384:force_original_aspect_ratio=decrease -q:v 6 -threads 1",
                            0),
              0u)
        << runs[j];
  }
  EXPECT_EQ(t.frames_of(id), "6");
}

TEST(VideoFramesTest, AFailedFrameKeepsTheFramesBeforeIt) {
  VideoLibrary t;
  t.install_fake_ffmpeg();
  t.marker("fail-at", "3");
  const int64_t id = t.add_video("clip.mp4");
  auto filled = fill_video_previews(t.state, now_ms());
  ASSERT_TRUE(filled.ok());
  EXPECT_EQ(*filled, 1);
  EXPECT_EQ(t.runs().size(), 3u);
  EXPECT_EQ(t.frames_of(id), "2");
  const std::string i = std::to_string(id);
  EXPECT_EQ(t.preview_files(id), (std::vector<std::string>{i + "_f0.jpg", i + "_f1.jpg"}));
}

TEST(VideoFramesTest, AVideoFfmpegCannotDecodeWaitsUntilItIsReprobed) {
  VideoLibrary t;
  t.install_fake_ffmpeg();
  t.marker("fail-at", "1");
  const int64_t id = t.add_video("clip.mp4");
  ASSERT_EQ(*fill_video_previews(t.state, now_ms()), 0);
  EXPECT_EQ(t.frames_of(id), "0");
  EXPECT_EQ(t.rows("SELECT asset_id,revision,reason,attempts FROM video_preview_retries"),
            std::vector<std::string>{std::to_string(id) + "|1000|无法解码此视频，未能取得预览帧|1"});
  EXPECT_EQ(t.number("SELECT retry_at FROM video_preview_retries"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(t.preview_files(id), std::vector<std::string>{});  // no work folder left behind

  // The same file fails the same way: not tried again, however late.
  ASSERT_EQ(*fill_video_previews(t.state, now_ms() + 365LL * 24 * 3600 * 1000), 0);
  EXPECT_EQ(t.runs().size(), 1u);

  fs::remove(t.dir / "fail-at");
  t.exec("UPDATE assets SET tv=2000");  // reprobed: a new revision is tried at once
  ASSERT_EQ(*fill_video_previews(t.state, now_ms()), 1);
  EXPECT_EQ(t.frames_of(id), "6");
  EXPECT_EQ(t.retries(), 0);
}

// A run cut off by its time budget says nothing about the file: it is tried
// again later, each time after twice the delay, and after six such attempts
// left alone until the file changes.
TEST(VideoFramesTest, ATimedOutVideoIsRetriedLaterWithAGrowingDelayAndABound) {
  VideoLibrary t;
  t.install_fake_ffmpeg();
  t.marker("hang");
  const int64_t id = t.add_video("clip.mp4");
  VideoPreviewLimits limits;
  limits.budget = std::chrono::milliseconds(300);
  int64_t now = now_ms();
  int64_t delay = 300000;
  for (int attempt = 1; attempt <= 6; ++attempt) {
    SCOPED_TRACE(attempt);
    const int64_t before = now_ms();
    ASSERT_EQ(*fill_video_previews(t.state, now, limits), 0);
    EXPECT_EQ(t.runs().size(), static_cast<size_t>(attempt));
    EXPECT_EQ(t.rows("SELECT reason,attempts FROM video_preview_retries"),
              std::vector<std::string>{"媒体处理超时|" + std::to_string(attempt)});
    const int64_t retry_at = t.number("SELECT retry_at FROM video_preview_retries");
    EXPECT_GE(retry_at, before + delay);
    EXPECT_LE(retry_at, now_ms() + delay);
    ASSERT_EQ(*fill_video_previews(t.state, retry_at - 1, limits), 0);
    EXPECT_EQ(t.runs().size(), static_cast<size_t>(attempt));  // not before its time
    now = retry_at;
    delay *= 2;
  }
  ASSERT_EQ(*fill_video_previews(t.state, now, limits), 0);
  EXPECT_EQ(t.runs().size(), 7u);
  EXPECT_EQ(t.rows("SELECT reason,attempts FROM video_preview_retries"),
            std::vector<std::string>{"媒体处理超时（已多次重试，文件变化后再试）|7"});
  EXPECT_EQ(t.number("SELECT retry_at FROM video_preview_retries"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(t.frames_of(id), "0");

  fs::remove(t.dir / "hang");
  t.exec("UPDATE assets SET tv=2000");
  ASSERT_EQ(*fill_video_previews(t.state, now_ms(), limits), 1);
  EXPECT_EQ(t.frames_of(id), "6");
  EXPECT_EQ(t.retries(), 0);
}

// ffmpeg ends well but writes nothing where the video has no frame at that
// time: a video shorter than its header gives what it has, and only one
// with no frame at all is recorded as such.
TEST(VideoFramesTest, AVideoGivesWhatFramesItHas) {
  struct Case {
    const char* label;
    const char* marker;
    const char* content;
    size_t runs;
    const char* frames;
    std::vector<std::string> retries;
  };
  const Case cases[] = {
      {"ends after three sixths", "no-frame-from", "4", 4, "3", {}},
      {"a frame only at the very start", "only-start", "", 3, "1", {}},
      {"no frame anywhere", "no-frame-from", "1", 2, "0", {"视频中没有可取的画面|1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    VideoLibrary t;
    t.install_fake_ffmpeg();
    t.marker(c.marker, c.content);
    const int64_t id = t.add_video("clip.mp4");
    auto filled = fill_video_previews(t.state, now_ms());
    ASSERT_TRUE(filled.ok()) << filled.error().joined();
    EXPECT_EQ(*filled, std::string(c.frames) == "0" ? 0 : 1);
    const auto runs = t.runs();
    EXPECT_EQ(runs.size(), c.runs);
    // The first frame is asked for at the start once the first sixth had none.
    if (runs.size() >= 2 && std::string(c.label) != "ends after three sixths") {
      EXPECT_NE(runs[1].find(" -ss 0.000000 "), std::string::npos) << runs[1];
    }
    EXPECT_EQ(t.frames_of(id), c.frames);
    EXPECT_EQ(t.rows("SELECT reason,attempts FROM video_preview_retries"), c.retries);
    if (!c.retries.empty()) {
      EXPECT_EQ(t.number("SELECT retry_at FROM video_preview_retries"), std::numeric_limits<int64_t>::max());
      ASSERT_EQ(*fill_video_previews(t.state, now_ms()), 0);
      EXPECT_EQ(t.runs().size(), c.runs);
    }
  }
}

TEST(VideoFramesTest, UnusableCandidatesAndChangedFilesAreRetriedLater) {
  VideoLibrary t;
  t.install_fake_ffmpeg();
  const int64_t gone = t.add_video("gone.mp4", 3);
  fs::remove(t.files / "gone.mp4");
  const int64_t linked = t.add_video("linked.mp4", 2);
  fs::remove(t.files / "linked.mp4");
  fs::create_symlink(t.files / "elsewhere.mp4", t.files / "linked.mp4");
  test::write_file(t.files / "elsewhere.mp4", "v");
  const int64_t changing = t.add_video("changing.mp4", 1);
  t.marker("touch");
  ASSERT_EQ(*fill_video_previews(t.state, now_ms()), 0);
  EXPECT_EQ(t.runs().size(), 6u);  // only the plain file reached ffmpeg
  EXPECT_EQ(t.rows("SELECT asset_id,reason,retry_at<9223372036854775807 FROM video_preview_retries ORDER BY asset_id"),
            (std::vector<std::string>{std::to_string(gone) + "|视频文件暂时无法读取|1",
                                      std::to_string(linked) + "|视频路径不是普通文件|0",
                                      std::to_string(changing) + "|取帧期间视频已变化|1"}));
  EXPECT_EQ(t.frames_of(changing), "0");
  EXPECT_EQ(t.preview_files(changing), std::vector<std::string>{});
}

TEST(VideoFramesTest, AtMostThreeVideosAPassNewestFirst) {
  VideoLibrary t;
  t.install_fake_ffmpeg();
  std::vector<int64_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(t.add_video("v" + std::to_string(i) + ".mp4", i));
  const int64_t now = now_ms();
  ASSERT_EQ(*fill_video_previews(t.state, now), 3);
  EXPECT_EQ(t.rows("SELECT id FROM assets WHERE frames>0 ORDER BY id"),
            (std::vector<std::string>{std::to_string(ids[3]), std::to_string(ids[4]), std::to_string(ids[5])}));
  ASSERT_EQ(*fill_video_previews(t.state, now), 3);
  EXPECT_EQ(t.number("SELECT count(*) FROM assets WHERE frames=6"), 6);
}

// The candidates are read through the index of pending videos; among rows
// that fail each of its conditions and the retry join's, the passes take
// exactly the videos a plain reading of the table names, newest first.
TEST(VideoFramesTest, CandidatesAreThePendingVideosAPlainReadingFinds) {
  VideoLibrary t;
  t.install_fake_ffmpeg();
  // Many finished videos around the pending ones, as in a large library.
  for (int i = 0; i < 40; ++i) t.add_video("done" + std::to_string(i) + ".mp4", 100 + i);
  t.exec("UPDATE assets SET frames=6");
  const struct {
    const char* name;
    int64_t added_at;
    const char* change;  // applied to the row after it was added; "retry:<at>:<revision>" adds a retry row
  } rows[] = {
      {"older.mp4", 5, ""},
      {"same-time.mp4", 5, ""},
      {"newer.mp4", 9, ""},
      {"oldest.mp4", 1, ""},
      {"unprobed.mp4", 200, "status=0"},
      {"gone.mp4", 200, "missing=1"},
      {"trashed.mp4", 200, "missing=2"},
      {"no-length.mp4", 200, "duration=0"},
      {"unknown-length.mp4", 200, "duration=NULL"},
      {"framed.mp4", 200, "frames=3"},
      {"failed-frames.mp4", 200, "frames=-1"},
      {"picture.png", 200, "kind='image'"},
      {"retry-later.mp4", 60, "retry:9223372036854775807:1000"},
      {"retry-due.mp4", 30, "retry:1:1000"},
      {"retry-of-old-file.mp4", 40, "retry:9223372036854775807:999"},
  };
  for (const auto& row : rows) {
    const int64_t id = t.add_video(row.name, row.added_at);
    const std::string change = row.change;
    const std::string where = " WHERE id=" + std::to_string(id);
    if (change.starts_with("retry:")) {
      const size_t colon = change.find(':', 6);
      t.exec("INSERT INTO video_preview_retries(asset_id,revision,retry_at) VALUES(" + std::to_string(id) + "," +
             change.substr(colon + 1) + "," + change.substr(6, colon - 6) + ")");
    } else if (!change.empty()) {
      t.exec("UPDATE assets SET " + change + where);
    }
  }
  const std::vector<std::string> expected = {"failed-frames.mp4", "retry-of-old-file.mp4", "retry-due.mp4",
                                             "newer.mp4",         "same-time.mp4",         "older.mp4",
                                             "oldest.mp4"};
  // The table read row by row, without any index.
  const auto plain = t.rows(
      "SELECT a.name FROM assets a NOT INDEXED LEFT JOIN video_preview_retries r ON r.asset_id=a.id "
      "AND r.revision=a.tv WHERE a.kind='video' AND a.status=1 AND a.missing=0 AND a.frames<=0 "
      "AND a.duration>0 AND coalesce(r.retry_at,0)<=" +
      std::to_string(now_ms()) + " ORDER BY a.added_at DESC,a.id DESC");
  EXPECT_EQ(plain, expected);

  // The order in which the passes reach ffmpeg, one input a video.
  std::vector<std::string> taken;
  for (int pass = 0; pass < 4; ++pass) {
    auto filled = fill_video_previews(t.state, now_ms());
    ASSERT_TRUE(filled.ok()) << filled.error().joined();
    EXPECT_EQ(*filled, pass < 2 ? 3 : pass == 2 ? 1 : 0) << pass;
  }
  const auto runs = t.runs();
  ASSERT_EQ(runs.size(), 6 * expected.size());
  for (size_t i = 0; i < runs.size(); i += 6) {
    const size_t input = runs[i].find(" -i file:");
    ASSERT_NE(input, std::string::npos) << runs[i];
    const size_t end = runs[i].find(' ', input + 9);
    taken.push_back(fs::path(runs[i].substr(input + 9, end - input - 9)).filename().string());
  }
  EXPECT_EQ(taken, expected);
  EXPECT_EQ(t.number("SELECT count(*) FROM assets WHERE frames=6"), 40 + static_cast<int64_t>(expected.size()));
}

TEST(VideoFramesTest, NoExtractionStartsWhileAFileOperationRuns) {
  VideoLibrary t;
  t.install_fake_ffmpeg();
  const int64_t id = t.add_video("clip.mp4");
  ASSERT_TRUE(close_file_gate().ok());
  auto filled = fill_video_previews(t.state, now_ms());
  reopen_file_gate();
  ASSERT_TRUE(filled.ok());
  EXPECT_EQ(*filled, 0);
  EXPECT_TRUE(t.runs().empty());
  EXPECT_EQ(t.frames_of(id), "0");
  EXPECT_EQ(t.retries(), 0);  // still a candidate for the next pass
  EXPECT_EQ(*fill_video_previews(t.state, now_ms()), 1);
}

// The maintenance thread extracts while the user trashes the same video:
// ffmpeg is killed, the trash goes ahead, and no retry is written.
TEST(VideoFramesTest, TrashingAVideoStopsItsRunningExtraction) {
  VideoLibrary t;
  t.install_fake_ffmpeg();
  t.marker("hang");
  const int64_t id = t.add_video("clip.mp4");
  auto background = std::async(std::launch::async, [&]() -> Result<int64_t> {
    auto conn = open_database((t.lib / "library.db").string(), SQLITE_OPEN_READWRITE, 20000);
    if (!conn) return std::move(conn).error();
    AppState state{t.lib, t.lib / "resources", std::move(conn).value()};
    return fill_video_previews(state, now_ms());
  });
  ASSERT_TRUE(test::eventually([&] { return !t.runs().empty(); }));  // ffmpeg holds the file
  auto trashed = move_to_recoverable_trash(t.state, {id});
  ASSERT_TRUE(trashed.ok()) << trashed.error().joined();
  auto filled = background.get();
  ASSERT_TRUE(filled.ok()) << filled.error().joined();
  EXPECT_EQ(*filled, 0);
  EXPECT_EQ(t.runs().size(), 1u);
  EXPECT_EQ(t.retries(), 0);
  EXPECT_EQ(t.rows("SELECT frames,missing FROM assets"), std::vector<std::string>{"0|2"});
  EXPECT_EQ(t.preview_files(id), std::vector<std::string>{});
}

}  // namespace
}  // namespace tovi
