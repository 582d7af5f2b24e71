// Background video preview frames through the real programs: real files of
// many kinds made by ffmpeg, added with the command line, then the service
// started again and again while other processes open and close the library
// beside it. Frames stored at one start
// stay stored at the next; a file ffmpeg cannot read keeps its reason and is
// left alone until it changes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/core/library/ingest_fixtures.h"

namespace tovi::test {
namespace {

const fs::path kBuild = fs::path(TOVI_BINARY_DIR);

// Whether a video has frames stored.
bool has_frames(const std::string& frames) { return !frames.empty() && frames != "0"; }

// The helper programs of the build, as an installed service has them.
EnvChanges build_resources() { return {{"TOVI_RESOURCES", kBuild.string()}}; }

// One short-lived read-write connection per question, from another program
// on the system's own SQLite, as a user's tools open the library beside the
// service: its close may fold the log into the file, and must never take
// the service's later commits with it.
std::vector<std::string> ask(const fs::path& data, const std::string& sql) {
  const auto run = run_process({"python3", "-c",
                                "import sqlite3, sys\n"
                                "c = sqlite3.connect(sys.argv[1], timeout=20)\n"
                                "for row in c.execute(sys.argv[2]): print('|'.join(str(v) for v in row))\n"
                                "c.close()\n",
                                (data / "library.db").string(), sql});
  if (run.exit_code != 0) return {"<" + run.err + ">"};
  std::vector<std::string> rows;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  return rows;
}

// Name, frames and preview revision of every video.
std::map<std::string, std::string> videos(const fs::path& data) {
  std::map<std::string, std::string> out;
  for (const std::string& row : ask(data, "SELECT name,frames||'|'||tv FROM assets WHERE kind='video'")) {
    const auto bar = row.find('|');
    out[row.substr(0, bar)] = row.substr(bar + 1);
  }
  return out;
}

std::string frames_of(const fs::path& data, const std::string& name) {
  const auto rows = ask(data, "SELECT frames FROM assets WHERE name='" + name + "'");
  return rows.empty() ? "" : rows[0];
}

// Videos a backfill round would still take up now.
int64_t waiting(const fs::path& data) {
  const auto rows = ask(data,
                        "SELECT count(*) FROM assets a LEFT JOIN video_preview_retries r ON r.asset_id=a.id AND "
                        "r.revision=a.tv WHERE a.kind='video' AND a.status=1 AND a.missing=0 AND a.frames<=0 "
                        "AND a.duration>0 AND r.asset_id IS NULL");
  return rows.empty() ? -1 : std::stoll(rows[0]);
}

// The backfill lines of one run's standard error, in order.
std::vector<std::string> fill_lines(const std::string& err) {
  std::vector<std::string> lines;
  size_t at = 0;
  while ((at = err.find("后台补齐了", at)) != std::string::npos) {
    const auto end = err.find('\n', at);
    lines.push_back(err.substr(at, end - at));
    at = end;
  }
  return lines;
}

// Runs the service until `done` holds, with a real command line run beside
// it; answers the service's standard error.
std::string run_service_until(const fs::path& data, const std::function<bool()>& done) {
  CoreSession core(data, build_resources());
  core.send_line(R"({"id":1,"method":"version","args":[]})");
  EXPECT_NE(core.read_line(60000).find("\"result\""), std::string::npos);
  const auto cli = run_core(data, {"--cli", "list"}, "", build_resources());
  EXPECT_EQ(cli.exit_code, 0) << cli.err;
  EXPECT_TRUE(eventually(done, std::chrono::seconds(400)));
  const ProcessResult ended = core.finish();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  return ended.err;
}

// Same size, same modification time, no video left in it: the catalogue
// has no reason to read it again, ffmpeg cannot read it at all.
void spoil_keeping_stamp(const fs::path& file) {
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << std::string(static_cast<size_t>(st.st_size), '\0');
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(VideoFramesService, StoredFramesStayAcrossStartsAndAnUnreadableFileWaitsForItsChange) {
  TempDir dir;
  const fs::path data = dir / "lib";
  const fs::path media = dir / "media";
  const std::vector<std::string> plain = {"-pix_fmt", "yuv420p", "-an"};
  struct Fixture {
    const char* name;
    std::string source;
    std::vector<std::string> args;
  };
  const std::vector<std::string> rotated = {"-pix_fmt", "yuv420p", "-an", "-metadata:s:v", "rotate=90"};
  const Fixture fixtures[] = {
      {"rotated.mp4", "testsrc=s=320x240:d=3:r=25", rotated},
      {"one_frame.mp4", "testsrc=s=320x240:r=25", {"-frames:v", "1", "-pix_fmt", "yuv420p", "-an"}},
      {"very_short.mp4", "testsrc=s=320x240:d=0.2:r=25", plain},
      {"vfr.mp4",
       "testsrc=s=320x240:d=3:r=25",
       {"-vf", "setpts='if(lt(N,30),PTS,PTS*3)'", "-fps_mode", "vfr", "-pix_fmt", "yuv420p", "-an"}},
      {"av1.webm", "testsrc=s=320x240:d=2:r=10", {"-c:v", "libaom-av1", "-cpu-used", "8", "-b:v", "100k"}},
      {"vp9.webm", "testsrc=s=320x240:d=2:r=10", {"-c:v", "libvpx-vp9", "-b:v", "100k"}},
      {"spoiled.mp4", "testsrc=s=320x240:d=2:r=25", plain},
  };
  for (const Fixture& f : fixtures) ASSERT_TRUE(ffmpeg_make(media / f.name, f.source, f.args)) << f.name;
  // One second of picture under ten seconds of sound: the header's duration
  // runs far past the last frame.
  ASSERT_EQ(run_process({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=320x240:d=1:r=25",
                         "-f", "lavfi", "-i", "sine=d=10", "-pix_fmt", "yuv420p", "-c:a", "aac",
                         (media / "long_header.mov").string()})
                .exit_code,
            0);
  // Sound with a cover picture, and sound alone in a QuickTime file.
  ASSERT_EQ(run_process({"ffmpeg",
                         "-nostdin",
                         "-v",
                         "error",
                         "-y",
                         "-f",
                         "lavfi",
                         "-i",
                         "sine=d=2",
                         "-f",
                         "lavfi",
                         "-i",
                         "testsrc=s=200x200:d=1",
                         "-map",
                         "0",
                         "-map",
                         "1",
                         "-frames:v",
                         "1",
                         "-c:v",
                         "mjpeg",
                         "-disposition:v",
                         "attached_pic",
                         "-c:a",
                         "aac",
                         (media / "cover_art.mp4").string()})
                .exit_code,
            0);
  ASSERT_TRUE(ffmpeg_make(media / "sound.mov", "sine=d=2", {"-c:a", "aac"}));
  // A file whose moov comes first and whose data is cut short.
  ASSERT_TRUE(ffmpeg_make(dir / "whole.mp4", "testsrc=s=320x240:d=3:r=25",
                          {"-pix_fmt", "yuv420p", "-an", "-movflags", "+faststart"}));
  {
    const std::string whole = read_file(dir / "whole.mp4");
    write_file(media / "truncated.mp4", whole.substr(0, whole.size() / 2));
  }

  const auto added = run_core(data, {"--cli", "add", media.string()}, "", build_resources());
  ASSERT_EQ(added.exit_code, 0) << added.err;
  ASSERT_EQ(ask(data, "SELECT kind FROM assets WHERE name='sound.mov'"), std::vector<std::string>{"audio"});
  spoil_keeping_stamp(media / "spoiled.mp4");

  // First start: every video that gives frames gets them.
  const std::string first = run_service_until(data, [&] { return waiting(data) == 0; });
  const auto after_first = videos(data);
  const std::map<std::string, std::string> expected_frames = {
      {"rotated.mp4", "6"}, {"one_frame.mp4", "1"},   {"vfr.mp4", "6"},       {"av1.webm", "6"},
      {"vp9.webm", "6"},    {"long_header.mov", "1"}, {"cover_art.mp4", "1"}, {"spoiled.mp4", "0"},
  };
  for (const auto& [name, frames] : expected_frames) {
    ASSERT_TRUE(after_first.count(name)) << name;
    EXPECT_EQ(after_first.at(name).substr(0, after_first.at(name).find('|')), frames) << name;
  }
  EXPECT_GT(std::stoi(frames_of(data, "very_short.mp4")), 0);
  EXPECT_GT(std::stoi(frames_of(data, "truncated.mp4")), 0);
  const auto filled = ask(data, "SELECT count(*) FROM assets WHERE kind='video' AND frames>0");
  int64_t said = 0;
  for (const std::string& line : fill_lines(first)) said += std::stoll(line.substr(line.find("了 ") + 4));
  EXPECT_EQ(std::to_string(said), filled[0]) << first;
  const auto spoiled_retry = ask(data,
                                 "SELECT r.reason,r.attempts,r.retry_at=9223372036854775807,r.revision=a.tv "
                                 "FROM video_preview_retries r JOIN assets a ON a.id=r.asset_id");
  EXPECT_EQ(spoiled_retry, std::vector<std::string>{"无法解码此视频，未能取得预览帧|1|1|1"});

  // Second start with one new video: the pass that fills it is the one that
  // would fill the others again, and it fills only the new one.
  ASSERT_TRUE(make_mp4(media / "late.mp4"));
  const std::string second = run_service_until(data, [&] { return has_frames(frames_of(data, "late.mp4")); });
  EXPECT_EQ(fill_lines(second), std::vector<std::string>{"后台补齐了 1 个视频的预览帧"}) << second;
  auto after_second = videos(data);
  after_second.erase("late.mp4");
  EXPECT_EQ(after_second, after_first);
  EXPECT_EQ(ask(data,
                "SELECT r.reason,r.attempts,r.retry_at=9223372036854775807,r.revision=a.tv "
                "FROM video_preview_retries r JOIN assets a ON a.id=r.asset_id"),
            spoiled_retry);

  // The unreadable file is written again: the next start takes it up.
  fs::remove(media / "spoiled.mp4");
  ASSERT_TRUE(make_mp4(media / "spoiled.mp4"));
  const std::string third = run_service_until(data, [&] { return has_frames(frames_of(data, "spoiled.mp4")); });
  EXPECT_EQ(fill_lines(third), std::vector<std::string>{"后台补齐了 1 个视频的预览帧"}) << third;
  EXPECT_EQ(ask(data, "SELECT count(*) FROM video_preview_retries"), std::vector<std::string>{"0"});
  auto after_third = videos(data);
  after_third.erase("spoiled.mp4");
  after_third.erase("late.mp4");
  auto before_third = after_first;
  before_third.erase("spoiled.mp4");
  EXPECT_EQ(after_third, before_third);
}

}  // namespace
}  // namespace tovi::test
