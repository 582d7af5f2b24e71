// The media self-check: its video job and outcome lines without a display,
// and the real program playing ffmpeg-made clips on a private display.
#include "desktop/media_self_check.h"

#include <gtest/gtest.h>

#include "tests/desktop/desktop_program.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(MediaSelfCheckJob, ALargeVideoMustBeFetchedByRanges) {
  test::TempDir dir;
  const fs::path video = dir / "big.mp4";
  test::write_file(video, "");
  // Sets the length without writing the data, so the test needs no 100 MiB of real content.
  fs::resize_file(video, 104857600);  // 100 MiB, sparse
  SelfCheckLog log;
  SchemeResponse whole =
      serve_self_check_media(SchemeRequest{"GET", "tovi://selfcheck/media.mp4", std::nullopt}, video, 104857600, log);
  // A plain GET would need the whole file in one body; at this size it is refused instead, and the
  // player has to ask by range.
  EXPECT_EQ(whole.status, 413);
  SchemeResponse ranged =
      serve_self_check_media(SchemeRequest{"GET", "tovi://selfcheck/media.mp4", "bytes=0-"}, video, 104857600, log);
  EXPECT_EQ(ranged.status, 206);
  // The open range "bytes=0-" asks for all 104857600 bytes but gets the first 4194304 (4 x 1024 x
  // 1024). The client must come back for the rest.
  EXPECT_EQ(ranged.body.size(), 4194304u);
  SchemeResponse head =
      serve_self_check_media(SchemeRequest{"HEAD", "tovi://selfcheck/media.mp4", std::nullopt}, video, 104857600, log);
  // HEAD carries no body, so the size limit that refused the plain GET does not apply.
  EXPECT_EQ(head.status, 200);
  // Requests are logged in order, the refused one included, with the bytes sent in the body rather
  // than the size of the file. Keys come out in alphabetical order.
  EXPECT_EQ(to_compact(Json(log.entries)), R"([{"bytes":0,"method":"GET","range":null,"status":413},)"
                                           R"({"bytes":4194304,"method":"GET","range":"bytes=0-","status":206},)"
                                           R"({"bytes":0,"method":"HEAD","range":null,"status":200}])");
}

TEST(MediaSelfCheckJob, ASmallVideoIsServedWholeAndLogged) {
  test::TempDir dir;
  const fs::path video = dir / "small.webm";
  test::write_file(video, std::string(1000, 'x'));
  SelfCheckLog log;
  SchemeResponse whole =
      serve_self_check_media(SchemeRequest{"GET", "tovi://selfcheck/media.mp4", std::nullopt}, video, 1000, log);
  EXPECT_EQ(whole.status, 200);
  // The offsets of a 1000-byte file run from 0 to 999, so a range starting at 1000 lies just past
  // the end and cannot be satisfied.
  SchemeResponse refused =
      serve_self_check_media(SchemeRequest{"GET", "tovi://selfcheck/media.mp4", "bytes=1000-"}, video, 1000, log);
  EXPECT_EQ(refused.status, 416);
  ASSERT_EQ(log.entries.size(), 2u);
  EXPECT_EQ(log.entries[0]["bytes"], 1000);
  EXPECT_EQ(log.entries[1]["status"], 416);
}

TEST(MediaSelfCheckJob, TheReportDecidesThePassOrFailLine) {
  SelfCheckLog log;
  log.entries.push_back(Json{{"bytes", 10}, {"method", "GET"}, {"range", "bytes=0-"}, {"status", 206}});
  SelfCheckOutcome pass = self_check_report(R"({"ok":true,"error":null})", log, 10);
  EXPECT_TRUE(pass.to_stdout);
  EXPECT_EQ(pass.exit_code, 0);
  // The page's report is parsed and written out again, not pasted in: it came with "ok" first and
  // leaves with "error" first.
  EXPECT_EQ(pass.line,
            "TOVI_MEDIA_PASS "
            R"({"playback":{"error":null,"ok":true},"requests":[{"bytes":10,"method":"GET",)"
            R"("range":"bytes=0-","status":206}],"totalBytes":10})"
            "\n");
  struct Case {
    const char* report;
    const char* playback;
  };
  // Only a boolean true passes. The string "true" and a missing "ok" both fail with the report
  // passed on as it came, and text that does not parse is shown as null.
  const Case fails[] = {
      {R"({"ok":false,"error":"media error 4"})", R"({"error":"media error 4","ok":false})"},
      {R"({"ok":"true"})", R"({"ok":"true"})"},
      {R"({"error":"no ok"})", R"({"error":"no ok"})"},
      {"not json", "null"},
  };
  for (const auto& c : fails) {
    SCOPED_TRACE(c.report);
    SelfCheckOutcome fail = self_check_report(c.report, log, 10);
    EXPECT_FALSE(fail.to_stdout);
    EXPECT_EQ(fail.exit_code, 1);
    // Compares the start of the line: 16 characters for the mark with its space, 12 for
    // {"playback": and then the report. For "null" that is 16 + 12 + 4 = 32; what follows is not
    // checked here.
    EXPECT_EQ(fail.line.substr(0, 16 + 12 + std::string(c.playback).size()),
              std::string("TOVI_MEDIA_FAIL {\"playback\":") + c.playback);
  }
  const SelfCheckOutcome timeout = self_check_timeout();
  EXPECT_EQ(timeout.line, "TOVI_MEDIA_FAIL timeout\n");
  EXPECT_FALSE(timeout.to_stdout);
  EXPECT_EQ(timeout.exit_code, 1);
}

TEST(MediaSelfCheckJob, OnlyTheTestPageMayReport) {
  // The test page has two accepted addresses, one for each scheme. The refused ones differ in one
  // part each: the file name, then the host.
  EXPECT_TRUE(is_self_check_page("tovi://selfcheck/index.html"));
  EXPECT_TRUE(is_self_check_page("http://tovi.selfcheck/index.html"));
  EXPECT_FALSE(is_self_check_page("tovi://selfcheck/other.html"));
  EXPECT_FALSE(is_self_check_page("tovi://app/index.html"));
}

class MediaSelfCheckProgramTest : public testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so without the variable no clip is made
  // and no program is started.
  void SetUp() override {
    if (!std::getenv("TOVI_DISPLAY_TEST")) GTEST_SKIP() << "runs on a private display: tests/desktop/with_display.sh";
  }
};

// Every video codec the library takes in and FFmpeg decodes plays in the
// web view: VP8, VP9 and AV1 in WebM, H.264 in MP4.
TEST_F(MediaSelfCheckProgramTest, PlaysEachVideoCodecByRangesAndFailsOnText) {
  test::TempDir dir;
  test::ScopedEnv self_test("TOVI_SELF_TEST", "1");
  const struct {
    const char* codec;
    const char* name;
    const char* probed;  // ffprobe's name of the clip's codec
  } clips[] = {
      {"vp8", "clip.webm", "vp8"},
      {"vp9", "clip-vp9.webm", "vp9"},
      {"av1", "clip-av1.webm", "av1"},
      {"h264", "clip.mp4", "h264"},
  };
  for (const auto& c : clips) {
    SCOPED_TRACE(c.name);
    const fs::path clip = test::make_noise_clip(dir / c.name, c.codec);
    // Asks ffprobe for the bare codec name, so that a clip encoded with some other codec cannot
    // pass under this row's name.
    auto probed = test::run_process({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                     "stream=codec_name", "-of", "default=nw=1:nk=1", clip.string()});
    ASSERT_EQ(probed.out, std::string(c.probed) + "\n") << probed.err;
    // The unknown argument in front shows that the switch is found even when it is not the first
    // one.
    auto run =
        test::run_process({TOVI_DESKTOP_EXE, "--ignored-before", "--media-self-check", clip.string()}, {}, "", 90);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // Stops the test on any other start, because the JSON is cut out right after these 16
    // characters.
    ASSERT_EQ(run.out.substr(0, 16), "TOVI_MEDIA_PASS ") << run.out << run.err;
    const Json result = Json::parse(run.out.substr(16));
    EXPECT_EQ(result["playback"]["ok"], true);
    EXPECT_GT(result["playback"]["width"].get<int>(), 0);
    EXPECT_EQ(result["totalBytes"], fs::file_size(clip));
    // Every asked range is answered 206 and the whole file 200. The MP4's
    // index sits at its end, so the player usually asks for it by a range;
    // when its buffer already holds the whole file by then it asks for
    // none, which is why a missing range is no failure.
    for (const auto& entry : result["requests"]) {
      EXPECT_EQ(entry["status"], entry["range"].is_null() ? 200 : 206) << entry.dump();
    }
  }

  const fs::path text = dir / "notes.txt";
  test::write_file(text, "this is no video\n");
  auto run = test::run_process({TOVI_DESKTOP_EXE, "--media-self-check", text.string()}, {}, "", 90);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  // Searched for rather than expected at the start, since other lines may come before it on
  // standard error.
  const size_t at = run.err.find("TOVI_MEDIA_FAIL ");
  ASSERT_NE(at, std::string::npos) << run.err;
  // Takes the text between the mark and the end of its line. With the mark at 0 and the newline at
  // 50, that is 50 - 0 - 16 = 34 characters from position 16.
  const Json result = Json::parse(run.err.substr(at + 16, run.err.find('\n', at) - at - 16));
  EXPECT_EQ(result["playback"]["ok"], false);
  const std::string error = result["playback"]["error"].get<std::string>();
  // Two endings are accepted: the player may report a media error, or load the file and give no
  // usable duration.
  EXPECT_TRUE(error.rfind("media error ", 0) == 0 || error == "invalid duration") << error;
  EXPECT_EQ(result["totalBytes"], fs::file_size(text));
  // At least one request was made, so the failure comes from the file's content and not from a
  // page that never asked for it.
  EXPECT_FALSE(result["requests"].empty());
}

}  // namespace
}  // namespace tovi
