// tovi-media-worker against the programs it replaces, over a table of media
// files that ffmpeg makes at run time: the worker's facts equal ffprobe's
// output member for member, and its poster, colour and visual print equal
// the bytes of the former ffmpeg commands (run through the core's own
// probe_media, poster_colour and poster_print_pixels). All requests of the
// table go to one worker process, which also shows that a failed file is
// only that line's answer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/library/classify.h"
#include "core/library/duplicates.h"
#include "core/media/media_input.h"
#include "core/media/media_probe.h"
#include "core/media/poster_pixels.h"
#include "shared/json.h"
#include "tests/core/library/media_fixtures.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

const std::string kWorker = std::string(TOVI_BINARY_DIR) + "/native/bin/tovi-media-worker";

// Runs ffmpeg to make one fixture; the arguments come before the output.
void make_media(const std::vector<std::string>& args, const fs::path& out) {
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(out.string());
  const test::ProcessResult r = test::run_process(argv);
  ASSERT_EQ(r.exit_code, 0) << out << ": " << r.err;
}

Json ffprobe_facts(const fs::path& path) {
  const test::ProcessResult r =
      test::run_process({"ffprobe", "-v", "error", "-protocol_whitelist", "file", "-show_streams", "-show_format",
                         "-of", "json", media_file_url(path)});
  if (r.exit_code != 0) return nullptr;
  auto facts = parse_json(to_valid_utf8(r.out));
  return facts ? *facts : Json();
}

std::vector<Json> worker_answers(const std::vector<Json>& requests) {
  std::string input;
  for (const Json& request : requests) input += request.dump() + "\n";
  const test::ProcessResult r = test::run_process({kWorker}, {}, input);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<Json> answers;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) answers.push_back(Json::parse(line));
  return answers;
}

std::string hex_text(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

struct Fixture {
  std::string name;
  std::string kind;
  // The ffmpeg arguments that make it; empty for the hand-made ones.
  std::vector<std::string> make;
  bool has_poster;  // what both roads must agree on
};

class MediaWorkerTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path media = dir / "media";
  fs::path posters = dir / "posters";
  fs::path resources = dir / "resources";  // empty: ffmpeg and ffprobe from PATH

  void SetUp() override {
    fs::create_directories(media);
    fs::create_directories(posters);
    fs::create_directories(resources);
  }
};

TEST_F(MediaWorkerTest, FactsPosterColourAndPrintEqualTheFormerCommands) {
  const std::vector<std::string> picture{"-f", "lavfi", "-i", "testsrc2=size=320x200:rate=25", "-frames:v", "1"};
  const std::vector<std::string> clip{"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-t", "2"};
  const std::vector<std::string> tone{"-f", "lavfi", "-i", "sine=frequency=330:duration=2"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Fixture> fixtures = {
      {"picture.png", "image", picture, true},
      {"picture.jpg", "image", picture, true},
      {"picture.webp", "image", with(picture, {"-c:v", "libwebp"}), true},
      {"animated.gif", "image", {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10", "-frames:v", "3"}, true},
      {"picture.bmp", "image", picture, true},
      {"tall.png", "image", {"-f", "lavfi", "-i", "testsrc2=size=300x900", "-frames:v", "1"}, true},
      {"clip.mp4", "video", with(clip, {"-c:v", "libx264", "-pix_fmt", "yuv420p"}), true},
      {"clip-sound.mp4", "video",
       with(with(clip, tone), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"}), true},
      {"clip.webm", "video", with(with(clip, tone), {"-c:v", "libvpx-vp9", "-c:a", "libopus", "-shortest"}), true},
      {"clip.mov", "video", with(clip, {"-c:v", "libx264", "-pix_fmt", "yuv422p", "-metadata:s:v", "rotate=90"}), true},
      {"tone.wav", "audio", tone, true},
      {"tone.mp3", "audio", with(tone, {"-c:a", "libmp3lame", "-metadata", "title=Tön"}), true},
      {"turned.jpg", "image", {}, true},
      {"cut.png", "image", {}, false},
      {"empty.png", "image", {}, false},
  };
  for (const Fixture& f : fixtures) {
    if (!f.make.empty()) make_media(f.make, media / f.name);
  }
  // A PNG cut off in its picture data, and a file of no bytes.
  const std::string whole = test::read_file(media / "picture.png");
  test::write_file(media / "cut.png", whole.substr(0, whole.size() / 2));
  test::write_file(media / "empty.png", "");
  // A photo whose EXIF block turns it a quarter clockwise.
  fs::copy_file(media / "picture.jpg", media / "turned.jpg");
  test::add_exif_orientation(media / "turned.jpg", 6);

  std::vector<Json> requests;
  for (size_t i = 0; i < fixtures.size(); ++i) {
    requests.push_back(Json{{"id", static_cast<int64_t>(i)},
                            {"path", (media / fixtures[i].name).string()},
                            {"kind", fixtures[i].kind},
                            {"poster", (posters / fixtures[i].name).string() + ".poster"}});
    // The core reads how a still is turned and tells the worker.
    if (fixtures[i].kind == std::string("image"))
      requests.back()["orientation"] = image_orientation(media / fixtures[i].name);
  }
  EXPECT_EQ(requests[fixtures.size() - 3]["orientation"], 6);
  const std::vector<Json> answers = worker_answers(requests);
  ASSERT_EQ(answers.size(), fixtures.size());

  for (size_t i = 0; i < fixtures.size(); ++i) {
    const Fixture& f = fixtures[i];
    SCOPED_TRACE(f.name);
    const Json& answer = answers[i];
    EXPECT_EQ(answer["id"], static_cast<int64_t>(i));
    const fs::path path = media / f.name;

    // Facts: the whole of ffprobe's output, not only what the core reads.
    const Json expected_facts = ffprobe_facts(path);
    EXPECT_EQ(answer["probe"], expected_facts);
    if (f.has_poster) {
      EXPECT_TRUE(expected_facts.is_object());
    }

    // Poster: the former command's bytes, written where the request said.
    const ProbeResult old = probe_media(resources, path, f.kind, expected_facts);
    ASSERT_EQ(old.poster.has_value(), f.has_poster);
    if (!f.has_poster) {
      EXPECT_TRUE(answer["poster"].is_null());
      EXPECT_TRUE(answer["colour"].is_null());
      EXPECT_TRUE(answer["print"].is_null());
      continue;
    }
    ASSERT_TRUE(answer["poster"].is_object()) << answer.dump();
    const std::string written = test::read_file(posters / (f.name + ".poster"));
    EXPECT_EQ(answer["poster"]["bytes"], written.size());
    EXPECT_EQ(answer["poster"]["format"], f.kind == "audio" ? "png" : "jpeg");
    EXPECT_TRUE(written == *old.poster) << "poster bytes differ: " << written.size() << " vs " << old.poster->size();

    if (f.kind == "audio") {
      EXPECT_TRUE(answer["colour"].is_null());
      continue;
    }
    // Colour and print: the former commands fed the former poster.
    auto colour = poster_colour(resources, *old.poster);
    ASSERT_TRUE(colour && *colour);
    EXPECT_EQ(answer["colour"], colour_text(**colour));
    const auto print = poster_print_pixels(resources, *old.poster);
    ASSERT_TRUE(print.has_value());
    ASSERT_EQ(print->size(), 768u);
    EXPECT_EQ(answer["print"], hex_text(*print));
  }
}

// A name holding a sequence pattern or glob characters is that one file:
// the facts are those of the same bytes under a plain name (but for the
// filename member) and the poster is the same.
TEST_F(MediaWorkerTest, PatternCharactersInANameAreOneFile) {
  make_media({"-f", "lavfi", "-i", "testsrc2=size=200x100", "-frames:v", "1"}, media / "plain.png");
  const std::string bytes = test::read_file(media / "plain.png");
  for (const std::string name : {"shot%03d.png", "shot*.png", "[a-z]{1}.png"}) {
    SCOPED_TRACE(name);
    test::write_file(media / name, bytes);
    const std::vector<Json> answers =
        worker_answers({Json{{"id", name}, {"path", (media / name).string()}, {"kind", "image"}, {"poster", ""}},
                        Json{{"id", 2}, {"path", (media / "plain.png").string()}, {"kind", "image"}, {"poster", ""}}});
    ASSERT_EQ(answers.size(), 2u);
    Json facts = answers[0]["probe"];
    ASSERT_TRUE(facts.is_object()) << answers[0].dump();
    EXPECT_EQ(facts["format"]["filename"], media_file_url(media / name));
    EXPECT_EQ(facts["format"]["format_name"], "png_pipe");
    facts["format"]["filename"] = media_file_url(media / "plain.png");
    EXPECT_EQ(facts, ffprobe_facts(media / "plain.png"));
    EXPECT_EQ(answers[0]["colour"], answers[1]["colour"]);
    EXPECT_EQ(answers[0]["print"], answers[1]["print"]);
    EXPECT_TRUE(answers[0]["print"].is_string());
  }
}

TEST_F(MediaWorkerTest, RefusesRequestsItCannotServeAndGoesOn) {
  make_media({"-f", "lavfi", "-i", "testsrc2=size=64x64", "-frames:v", "1"}, media / "ok.png");
  const std::string ok = (media / "ok.png").string();
  fs::create_directories(media / "folder.png");
  std::string input;
  input += "not json\n";
  input += "[1,2]\n";
  input += R"({"id":"rel","path":"media/ok.png","kind":"image"})"
           "\n";
  input += R"({"id":"kind","path":")" + ok +
           R"(","kind":"document"})"
           "\n";
  input += R"({"id":"poster","path":")" + ok +
           R"(","kind":"image","poster":"out.jpg"})"
           "\n";
  input += R"({"id":"deadline","path":")" + ok +
           R"(","kind":"image","deadline_ms":0})"
           "\n";
  input += R"({"id":"stdin","path":"/dev/stdin","kind":"image"})"
           "\n";
  input += R"({"id":"folder","path":")" + (media / "folder.png").string() +
           R"(","kind":"image"})"
           "\n";
  input += R"({"id":"missing","path":")" + (media / "none.png").string() +
           R"(","kind":"image"})"
           "\n";
  input += std::string(1024 * 1024 + 10, 'x') + "\n";
  input += R"({"id":"last","path":")" + ok +
           R"(","kind":"image"})"
           "\n";
  const test::ProcessResult r = test::run_process({kWorker}, {}, input);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<Json> answers;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) answers.push_back(Json::parse(line));
  ASSERT_EQ(answers.size(), 11u) << r.out;
  const struct {
    Json id;
    const char* error;  // the whole answer's error, or null when only the file failed
    const char* open_error;
  } expected[] = {
      {nullptr, "请求不是合法的 JSON", nullptr},
      {nullptr, "请求必须是 JSON 对象", nullptr},
      {"rel", "请求缺少绝对路径 path", nullptr},
      {"kind", "请求的 kind 必须是 image、video 或 audio", nullptr},
      {"poster", "请求的 poster 必须是绝对路径或空文本", nullptr},
      {"deadline", "请求的 deadline_ms 必须是正整数", nullptr},
      {"stdin", nullptr, "不是普通文件"},
      {"folder", nullptr, "不是普通文件"},
      {"missing", nullptr, "无法打开文件：No such file or directory"},
      {nullptr, "请求行超过 1 MiB", nullptr},
  };
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i]["id"], expected[i].id);
    if (expected[i].error) {
      EXPECT_EQ(answers[i]["error"], expected[i].error);
    } else {
      EXPECT_EQ(answers[i]["errors"]["open"], expected[i].open_error);
      EXPECT_TRUE(answers[i]["probe"].is_null());
      EXPECT_TRUE(answers[i]["poster"].is_null());
    }
  }
  EXPECT_EQ(answers[10]["id"], "last");
  EXPECT_EQ(answers[10]["probe"]["streams"][0]["codec_name"], "png");
  EXPECT_TRUE(answers[10]["colour"].is_string());
}

// Files whose bytes name other files: HLS playlists (an absolute name, a
// "../" name, a FIFO), a concat list. The worker reads the one file it was
// given, so each answers a failed open and nothing of the file it names.
TEST_F(MediaWorkerTest, AFileNamingOtherFilesShowsNothingOfThem) {
  const fs::path other = dir / "elsewhere" / "other.ts";
  fs::create_directories(other.parent_path());
  make_media({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "3", "-c:v", "mpeg2video", "-f", "mpegts"},
             other);
  const fs::path fifo = dir / "elsewhere" / "pipe.ts";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto playlist = [](const std::string& segment) {
    return "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3,\n" + segment + "\n#EXT-X-ENDLIST\n";
  };
  const struct {
    const char* name;
    const char* kind;
    std::string bytes;
  } cases[] = {
      {"absolute.png", "image", playlist(other.string())},
      {"absolute.mp4", "video", playlist(other.string())},
      {"relative.mp4", "video", playlist("../elsewhere/other.ts")},
      {"fifo.mp4", "video", playlist(fifo.string())},
      {"list.mp4", "video", "ffconcat version 1.0\nfile ../elsewhere/other.ts\n"},
  };
  std::vector<Json> requests;
  for (const auto& c : cases) {
    test::write_file(media / c.name, c.bytes);
    requests.push_back(Json{{"id", c.name},
                            {"path", (media / c.name).string()},
                            {"kind", c.kind},
                            {"poster", (posters / c.name).string() + ".jpg"}});
  }
  // A FIFO opened for reading would hold the worker until the run's cap.
  std::string input;
  for (const Json& request : requests) input += request.dump() + "\n";
  const test::ProcessResult r = test::run_process({kWorker}, {}, input, 60);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<Json> answers;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) answers.push_back(Json::parse(line));
  ASSERT_EQ(answers.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Json& answer = answers[i];
    EXPECT_EQ(answer["id"], cases[i].name);
    EXPECT_TRUE(answer["errors"]["open"].is_string()) << answer.dump();
    EXPECT_TRUE(answer["probe"].is_null());
    EXPECT_TRUE(answer["poster"].is_null());
    EXPECT_TRUE(answer["colour"].is_null());
    EXPECT_TRUE(answer["print"].is_null());
    EXPECT_FALSE(fs::exists(posters / (std::string(cases[i].name) + ".jpg")));
  }
  // The file they name is a video of its own when asked for.
  const std::vector<Json> own =
      worker_answers({Json{{"id", 1}, {"path", other.string()}, {"kind", "video"}, {"poster", ""}}});
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0]["probe"]["streams"][0]["width"], 320);
}

std::string png_chunk(std::string_view type, std::string_view data) {
  std::string out;
  const uint32_t length = static_cast<uint32_t>(data.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(length >> shift & 0xFF);
  out += type;
  out += data;
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(type.data()), 4);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(crc >> shift & 0xFF);
  return out;
}

// A PNG of 200,000 text chunks: the worker reads the picture as it reads
// the same PNG without them (the decoder never sees the chunks past the
// cap), so its facts, poster and print are those of the plain file. A PNG
// of over a million chunks is refused before any is decoded.
TEST_F(MediaWorkerTest, APngOfManyTextChunksIsReadAsThePictureAlone) {
  make_media({"-f", "lavfi", "-i", "testsrc2=size=96x64", "-frames:v", "1"}, media / "plain.png");
  const std::string plain = test::read_file(media / "plain.png");
  // Signature and IHDR (8 + 25 bytes), then the text, then the rest.
  std::string crowded = plain.substr(0, 33);
  for (int i = 0; i < 200000; ++i) crowded += png_chunk("tEXt", "k" + std::to_string(i) + std::string(1, '\0') + "v");
  crowded += plain.substr(33);
  test::write_file(media / "crowded.png", crowded);
  const std::vector<Json> answers =
      worker_answers({Json{{"id", 1}, {"path", (media / "crowded.png").string()}, {"kind", "image"}},
                      Json{{"id", 2}, {"path", (media / "plain.png").string()}, {"kind", "image"}}});
  ASSERT_EQ(answers.size(), 2u);
  Json facts = answers[0]["probe"];
  ASSERT_TRUE(facts.is_object()) << answers[0].dump();
  EXPECT_EQ(facts["streams"][0]["width"], 96);
  EXPECT_EQ(answers[0]["print"], answers[1]["print"]);
  EXPECT_EQ(answers[0]["colour"], answers[1]["colour"]);
  EXPECT_TRUE(answers[0]["print"].is_string());
  // Only the decoder's dictionary of text differs between the two; the
  // facts name the file and its size.
  EXPECT_EQ(facts["format"]["size"], std::to_string(crowded.size()));

  // More chunks of any kind than the walk takes: the file is not read.
  std::string endless = plain.substr(0, 33);
  const std::string empty_chunk = png_chunk("prIv", "");
  endless.reserve(33 + empty_chunk.size() * ((1 << 20) + 1) + plain.size());
  for (int i = 0; i <= 1 << 20; ++i) endless += empty_chunk;
  endless += plain.substr(33);
  test::write_file(media / "endless.png", endless);
  const std::vector<Json> refused =
      worker_answers({Json{{"id", 3}, {"path", (media / "endless.png").string()}, {"kind", "image"}}});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["errors"]["open"], "PNG 数据块过多");
  EXPECT_TRUE(refused[0]["probe"].is_null());
}

// A request nested far deeper than any real one is refused as a whole line,
// and the worker goes on with the next.
TEST_F(MediaWorkerTest, ADeeplyNestedRequestIsRefusedAndTheWorkerGoesOn) {
  make_media({"-f", "lavfi", "-i", "testsrc2=size=64x64", "-frames:v", "1"}, media / "ok.png");
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string input = R"({"id":)" + deep + R"(,"path":")" + (media / "ok.png").string() +
                      R"(","kind":"image"})"
                      "\n";
  input += R"({"id":"last","path":")" + (media / "ok.png").string() +
           R"(","kind":"image"})"
           "\n";
  const test::ProcessResult r = test::run_process({kWorker}, {}, input);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<Json> answers;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) answers.push_back(Json::parse(line));
  ASSERT_EQ(answers.size(), 2u) << r.out;
  EXPECT_TRUE(answers[0]["id"].is_null());
  EXPECT_EQ(answers[0]["error"], "请求的 JSON 嵌套过深");
  EXPECT_EQ(answers[1]["id"], "last");
  EXPECT_TRUE(answers[1]["probe"].is_object());
}

}  // namespace
}  // namespace tovi
