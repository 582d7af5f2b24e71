// The media probe: facts and posters of real files made by ffmpeg, the exact
// command lines, the failure paths through stand-in programs, and the image
// header reader over real and hand-made headers.
#include <zlib.h>

#include <gtest/gtest.h>

#include "core/media/media_probe.h"
#include "shared/media_demuxers.h"
#include "tests/core/library/media_fixtures.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Real files through the system's ffprobe and ffmpeg

struct RealCase {
  // Also the trace label, so a failing case names its file.
  const char* name;
  const char* kind;
  // Input and encoder options for make_media; the output path is passed separately.
  std::vector<std::string> make_args;
  const char* stream_type;   // first stream's codec_type
  const char* codec;         // first stream's codec_name
  int width, height;         // of the file (0 for audio)
  // What the poster must be, whatever the codec of the file: a JPEG for images and videos, a PNG
  // for sounds.
  const char* poster_codec;  // "mjpeg" or "png"
  int poster_width, poster_height;
};

// Makes each file with ffmpeg, probes it, and compares the first stream and the poster's header.
// Posters are fitted into 480x480, which also enlarges small pictures: 64x48 grows by 480 / 64 =
// 7.5 to 480x360, and 960x540 is halved to 480x270. The waveform has a fixed size of 480x128.
TEST(MediaProbe, RealFilesGiveFactsAndAWholePoster) {
  TempDir dir;
  const fs::path resources = dir / "resources";  // no bundled programs: PATH
  const RealCase cases[] = {
      {"still.png",
       "image",
       {"-f", "lavfi", "-i", "color=c=red:s=64x48", "-frames:v", "1"},
       "video",
       "png",
       64,
       48,
       "mjpeg",
       480,
       360},
      {"photo.jpg",
       "image",
       {"-f", "lavfi", "-i", "testsrc=s=960x540", "-frames:v", "1"},
       "video",
       "mjpeg",
       960,
       540,
       "mjpeg",
       480,
       270},
      // A name that starts with "-" and holds ":" is neither an option nor a protocol.
      {"-clip:take 1.mp4",
       "video",
       {"-f", "lavfi", "-i", "testsrc=s=160x120:r=10:d=10", "-c:v", "mpeg4"},
       "video",
       "mpeg4",
       160,
       120,
       "mjpeg",
       480,
       360},
      {"tone.wav",
       "audio",
       {"-f", "lavfi", "-i", "sine=frequency=440:duration=1"},
       "audio",
       "pcm_s16le",
       0,
       0,
       "png",
       480,
       128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = make_media(dir / c.name, c.make_args);
    const ProbeResult r = probe_media(resources, file, c.kind, std::nullopt);
    ASSERT_TRUE(r.facts.is_object());
    const Json& stream = r.facts["streams"][0];
    EXPECT_EQ(stream["codec_type"], c.stream_type);
    EXPECT_EQ(stream["codec_name"], c.codec);
    // A sound has 0 in the table, and its stream has no width or height to compare.
    if (c.width) {
      EXPECT_EQ(stream["width"], c.width);
      EXPECT_EQ(stream["height"], c.height);
    }
    ASSERT_TRUE(r.poster.has_value());
    const auto header = image_format_from_codec(*r.poster);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->codec_name, c.poster_codec);
    EXPECT_EQ(header->width, c.poster_width);
    EXPECT_EQ(header->height, c.poster_height);
  }
}

TEST(MediaProbe, TenSecondVideoReportsItsDuration) {
  TempDir dir;
  const fs::path file = make_media(dir / "ten.mp4", {"-f", "lavfi", "-i", "testsrc=s=64x48:r=5:d=10", "-c:v", "mpeg4"});
  const ProbeResult r = probe_media(dir / "resources", file, "video", std::nullopt);
  // ffprobe writes the duration as text, so it has to be parsed before it can be compared.
  ASSERT_TRUE(r.facts["format"]["duration"].is_string());
  const auto seconds = parse_decimal(r.facts["format"]["duration"].get<std::string>());
  ASSERT_TRUE(seconds.has_value());
  // At 5 frames a second one frame lasts 0.2 seconds, so the tolerance allows for about two frames
  // of container rounding.
  EXPECT_NEAR(*seconds, 10.0, 0.5);
}

TEST(MediaProbe, WaveformIsDrawnInWhite) {
  TempDir dir;
  const fs::path file = make_media(dir / "tone.wav", {"-f", "lavfi", "-i", "sine=frequency=220:duration=2"});
  const ProbeResult r = probe_media(dir / "resources", file, "audio", std::nullopt);
  ASSERT_TRUE(r.poster.has_value());
  write_file(dir / "wave.png", *r.poster);
  // The poster is decoded again to raw rgb24, which has no header and no alpha: three bytes for
  // each pixel, 480 * 128 * 3 = 184,320 in all. That lets the loop below count pixels by plain
  // index.
  const ProcessResult pixels = run_process({"ffmpeg", "-nostdin", "-v", "error", "-i", (dir / "wave.png").string(),
                                            "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"});
  ASSERT_EQ(pixels.exit_code, 0) << pixels.err;
  ASSERT_EQ(pixels.out.size(), 480u * 128u * 3u);
  size_t white = 0, coloured = 0;
  for (size_t i = 0; i < pixels.out.size(); i += 3) {
    // char may be signed, and then the byte FF would read as -1 and not match 255.
    const auto r8 = static_cast<unsigned char>(pixels.out[i]);
    const auto g8 = static_cast<unsigned char>(pixels.out[i + 1]);
    const auto b8 = static_cast<unsigned char>(pixels.out[i + 2]);
    if (r8 == 255 && g8 == 255 && b8 == 255) ++white;
    // Any grey passes, because this counts just the pixels whose channels differ.
    if (r8 != g8 || g8 != b8) ++coloured;
  }
  // More than 480 white pixels means more than one per column on average, so an empty or nearly
  // empty picture fails.
  EXPECT_GT(white, 480u);
  EXPECT_EQ(coloured, 0u);
}

TEST(MediaProbe, CorruptFileHasNoFactsAndNoPoster) {
  TempDir dir;
  std::string junk;
  // A fixed formula gives the same junk on every run: the first byte is 13, the second (7919 + 13)
  // % 251 = 151.
  for (int i = 0; i < 4096; ++i) junk += static_cast<char>((i * 7919 + 13) % 251);
  write_file(dir / "junk.mp4", junk);
  const std::string whole =
      read_file(make_media(dir / "whole.mp4", {"-f", "lavfi", "-i", "testsrc=s=64x48:r=5:d=2", "-c:v", "mpeg4"}));
  // ffmpeg normally writes the index of an MP4 after the media data, so the first third has a real
  // beginning but lacks what is needed to read its streams.
  write_file(dir / "cut.mp4", whole.substr(0, whole.size() / 3));
  for (const char* name : {"junk.mp4", "cut.mp4"}) {
    const ProbeResult r = probe_media(dir / "resources", dir / name, "video", std::nullopt);
    EXPECT_TRUE(r.facts.is_null()) << name << ": " << r.facts.dump();
    EXPECT_FALSE(r.poster.has_value()) << name;
  }
  // ffprobe guesses an image by its name alone; still no picture comes of it,
  // and without a poster the header is not consulted.
  write_file(dir / "junk.png", junk);
  const ProbeResult image = probe_media(dir / "resources", dir / "junk.png", "image", std::nullopt);
  EXPECT_FALSE(image.poster.has_value());
}

TEST(MediaProbe, PresetFactsReplaceFfprobe) {
  TempDir dir;
  const fs::path resources = dir / "resources";
  // The fake ffprobe leaves a mark beside itself before it fails. Unchanged facts alone would not
  // prove that it was not started; the missing mark does.
  install_fake_tool(resources, "ffprobe", "touch \"$(dirname \"$0\")/ffprobe.ran\"; exit 1");
  // The fake ffmpeg hands its arguments to the real one found on PATH, so the poster is made from
  // the actual file.
  install_fake_tool(resources, "ffmpeg", "exec ffmpeg \"$@\"");
  const fs::path file = make_image(dir / "a.png", 32, 32, "blue");
  const Json preset = {
      {"streams", Json::array({{{"codec_type", "video"}, {"codec_name", "hevc"}, {"width", 32}, {"height", 32}}})},
      {"format", {{"format_name", "heif"}}}};
  const ProbeResult r = probe_media(resources, file, "image", preset);
  // The preset names hevc although the file is a PNG, so facts taken from the file would differ.
  EXPECT_EQ(r.facts, preset);
  EXPECT_TRUE(r.poster.has_value());
  EXPECT_FALSE(fs::exists(resources / "native" / "bin" / "ffprobe.ran"));
}

// ---------------------------------------------------------------------------
// Command lines, recorded by stand-in programs

constexpr const char* kFakeJpeg = "printf '\\377\\330fake\\377\\331'";

// Both programs write down their arguments, and the test compares the whole lists. The seek is 15
// percent of the duration with three decimals: "10.000000" gives 1.500, and "3601.2" gives
// 540.180. A duration that is missing, negative, infinite, not numeric or not text gives 0.000, so
// a poster is still tried from the start.
TEST(MediaProbe, CommandLinesNameTheFileSafelyAndSeekFifteenPercentIn) {
  struct Case {
    const char* kind;
    const char* facts;                // what the stand-in ffprobe prints
    std::vector<std::string> middle;  // the arguments between the filter thread options and the input
    std::vector<std::string> filter;  // the arguments after the input
  };
  // Shared by videos and images: fit inside 480x480, keep the shape, encode as JPEG.
  const std::vector<std::string> picture = {"-vf", "scale=480:480:force_original_aspect_ratio=decrease", "-c:v",
                                            "mjpeg"};
  const Case cases[] = {
      {"video", R"({"format":{"duration":"10.000000"}})", {"-ss", "1.500"}, picture},
      {"video", R"({"format":{}})", {"-ss", "0.000"}, picture},
      {"video", R"({"format":{"duration":"-4"}})", {"-ss", "0.000"}, picture},
      {"video", R"({"format":{"duration":"N/A"}})", {"-ss", "0.000"}, picture},
      {"video", R"({"format":{"duration":"inf"}})", {"-ss", "0.000"}, picture},
      {"video", R"({"format":{"duration":12.5}})", {"-ss", "0.000"}, picture},  // a number, not text
      {"video", R"({"format":{"duration":"3601.2"}})", {"-ss", "540.180"}, picture},
      // A still is turned by the orientation read from the file, not by ffmpeg.
      {"image", R"({"format":{"duration":"10"}})", {"-noautorotate"}, picture},
      {"audio",
       R"({"format":{"duration":"10"}})",
       {},
       {"-filter_complex", "showwavespic=s=480x128:colors=white", "-c:v", "png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.facts);
    TempDir dir;
    const fs::path resources = dir / "resources";
    // The recording line runs first, then the facts are printed. They stand between single quotes
    // in the shell, so a facts text must not hold a single quote.
    install_fake_tool(resources, "ffprobe", record_args_line("ffprobe") + "\nprintf '%s' '" + c.facts + "'");
    // A whole picture of the kind asked for, so that no video is asked
    // again for its first frame.
    install_fake_tool(resources, "ffmpeg",
                      record_args_line("ffmpeg") +
                          "\ncase \" $* \" in *\" png \"*) printf '\\211PNG\\r\\n\\032\\n';; *) " + kFakeJpeg +
                          ";; esac");
    // A leading "-" could pass for an option and "odd:" for a protocol. The name reaches both
    // programs behind "file:" and the folder, where it is neither.
    const fs::path file = dir / "-odd:name.bin";
    write_file(file, "x");
    const std::string input = "file:" + file.string();
    // The result is not looked at; the recorded arguments are what counts.
    probe_media(resources, file, c.kind, std::nullopt);

    EXPECT_EQ(
        recorded_args(resources, "ffprobe"),
        (std::vector<std::string>{"-v", "error", "-show_streams", "-show_format", "-of", "json", "-protocol_whitelist",
                                  "file", "-format_whitelist", kLocalMediaDemuxers, "-i", input}));
    // The list is built in the order ffmpeg reads it. Options before -i apply to the input and
    // those after it to the output, so the two "-threads 1" are not duplicates: the first limits
    // the decoder, the second the encoder.
    std::vector<std::string> expected{"-nostdin", "-v", "error", "-filter_threads", "1", "-filter_complex_threads",
                                      "1"};
    expected.insert(expected.end(), c.middle.begin(), c.middle.end());
    expected.insert(expected.end(), {"-threads", "1", "-protocol_whitelist", "file", "-format_whitelist",
                                     kLocalMediaDemuxers, "-i", input});
    expected.insert(expected.end(), c.filter.begin(), c.filter.end());
    expected.insert(expected.end(),
                    {"-frames:v", "1", "-threads", "1", "-an", "-sn", "-dn", "-f", "image2pipe", "pipe:1"});
    EXPECT_EQ(recorded_args(resources, "ffmpeg"), expected);
  }
}

// ---------------------------------------------------------------------------
// Failure paths: every one is "no facts" or "no poster", never an error

TEST(MediaProbe, FailedFfprobeRunsGiveNullFacts) {
  struct Case {
    const char* what;
    std::string body;
  };
  // Each body but "not JSON" and the plain sleep prints text that would parse, so the failure has
  // to come from the exit code, the cap or the deadline. The capped text is 6 + 4,194,400 + 2 =
  // 4,194,408 bytes, 104 over. In the last case the shell exits at once, but its child still holds
  // the output open, so the deadline must cover the reading as well as the program.
  const Case cases[] = {
      {"exit code", "printf '{\"format\":{}}'; exit 3"},
      {"not JSON", "printf 'streams: none'"},
      {"over the 4 MiB cap", "printf '{\"a\":\"'; head -c 4194400 /dev/zero | tr '\\000' x; printf '\"}'"},
      {"past the deadline", "exec sleep 30"},
      {"past the deadline, output held by a child", "printf '{}'; sleep 30 & exit 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path resources = dir / "resources";
    install_fake_tool(resources, "ffprobe", c.body);
    install_fake_tool(resources, "ffmpeg", kFakeJpeg);
    write_file(dir / "clip.mp4", "x");
    ProbeLimits limits;
    // Shortens the facts step alone; the poster step keeps its default limit. The sleeps last 30
    // seconds, far past this one.
    limits.facts_time = 300ms;
    const ProbeResult r = probe_media(resources, dir / "clip.mp4", "video", std::nullopt, limits);
    EXPECT_TRUE(r.facts.is_null()) << r.facts.dump();
    EXPECT_TRUE(r.poster.has_value());  // the poster step runs all the same
  }
}

// The other side of the cap tried above: an output of exactly 4 MiB is accepted.
TEST(MediaProbe, JustUnderTheFactsCapIsKept) {
  TempDir dir;
  const fs::path resources = dir / "resources";
  // {"a":"xxx..."} of exactly 4,194,304 bytes.
  install_fake_tool(resources, "ffprobe", "printf '{\"a\":\"'; head -c 4194296 /dev/zero | tr '\\000' x; printf '\"}'");
  install_fake_tool(resources, "ffmpeg", "exit 1");
  write_file(dir / "clip.mp4", "x");
  const ProbeResult r = probe_media(resources, dir / "clip.mp4", "video", std::nullopt);
  ASSERT_TRUE(r.facts.is_object());
  // The quotes, braces and key take 6 bytes before the text and 2 after it, so 4,194,304 - 8 are
  // left.
  EXPECT_EQ(r.facts["a"].get<std::string>().size(), 4194296u);
}

// Whether a poster is whole is judged by its ends, not by decoding: the bytes "fake" between FF D8
// and FF D9 pass. The kind decides the format, so a whole JPEG is refused for a sound.
TEST(MediaProbe, OnlyAWholePosterIsKept) {
  struct Case {
    const char* what;
    const char* kind;
    std::string body;
    bool kept;
  };
  const std::string png_signature = "printf '\\211PNG\\r\\n\\032\\n'";
  // The JPEG at the cap has 2 + 2,097,148 + 2 = 2,097,152 bytes, exactly 2 MiB; the one over it
  // has four more. Good bytes do not save a run that fails: a whole JPEG is dropped when the
  // program then exits with 1 or is still running at the deadline.
  const Case cases[] = {
      {"whole JPEG", "image", kFakeJpeg, true},
      {"two bytes FF D9 only", "image", "printf '\\377\\331'", false},
      {"JPEG without end marker", "video", "printf '\\377\\330fake'", false},
      {"JPEG after a stray byte", "video", "printf 'x\\377\\330fake\\377\\331'", false},
      {"whole JPEG, exit code 1", "image", std::string(kFakeJpeg) + "; exit 1", false},
      {"nothing", "image", "exit 0", false},
      {"JPEG over the 2 MiB cap", "image", "printf '\\377\\330'; head -c 2097152 /dev/zero; printf '\\377\\331'",
       false},
      {"JPEG at the 2 MiB cap", "image", "printf '\\377\\330'; head -c 2097148 /dev/zero; printf '\\377\\331'", true},
      {"PNG signature and a byte", "audio", png_signature + "; printf 'x'", true},
      {"PNG signature alone", "audio", png_signature, true},  // more than 7 bytes
      {"cut-off PNG signature", "audio", "printf '\\211PNG\\r\\n\\032'", false},
      {"JPEG for audio", "audio", kFakeJpeg, false},
      {"past the deadline", "image", std::string(kFakeJpeg) + "; exec sleep 30", false},
      {"not executable", "image", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path resources = dir / "resources";
    install_fake_tool(resources, "ffprobe", "printf '{}'");
    const fs::path tool = install_fake_tool(resources, "ffmpeg", c.body);
    // An empty body marks the case where the program exists but lacks the execute bit, so it
    // cannot be started.
    if (c.body.empty()) chmod(tool.c_str(), 0644);
    write_file(dir / "file.bin", "x");
    ProbeLimits limits;
    limits.poster_time = 300ms;
    const ProbeResult r = probe_media(resources, dir / "file.bin", c.kind, std::nullopt, limits);
    EXPECT_EQ(r.poster.has_value(), c.kept);
    // A refused poster must leave the facts as they were, here the empty object that the fake
    // ffprobe printed.
    EXPECT_EQ(r.facts, Json::object());
  }
}

TEST(MediaProbe, MissingProgramsGiveNothing) {
  TempDir dir;
  const fs::path resources = dir / "resources";
  // The programs are in the resources folder but cannot be executed. The file below is a real
  // image, so falling back to the programs on PATH would show up as facts or a poster.
  for (const char* name : {"ffprobe", "ffmpeg"}) chmod(install_fake_tool(resources, name, "exit 0").c_str(), 0644);
  const fs::path file = make_image(dir / "a.png", 16, 16, "green");
  const ProbeResult r = probe_media(resources, file, "image", std::nullopt);
  EXPECT_TRUE(r.facts.is_null());
  EXPECT_FALSE(r.poster.has_value());
}

// ---------------------------------------------------------------------------
// Dimensions from the header when ffprobe leaves them out

TEST(MediaProbe, HeaderFillsDimensionsFfprobeLeftOut) {
  struct Case {
    const char* name;
    std::vector<std::string> codec;
    const char* facts;  // the stand-in ffprobe's output
    const char* kind;
    // Object keys come out in alphabetical order, so "height" stands before "width" whatever order
    // the facts had.
    const char* expected;  // facts afterwards, as compact JSON
  };
  // Each file is really 40x30. A size that is 0 or is text counts as missing and is filled in from
  // the header, in the video stream even when a sound stream comes first. Facts that are null are
  // replaced by a whole object, including the format name. The 7x9 case shows that complete sizes
  // win over the header.
  const Case cases[] = {
      {"a.webp",
       {"-c:v", "libwebp"},
       R"({"streams":[{"codec_type":"video","codec_name":"webp"}]})",
       "image",
       R"({"streams":[{"codec_name":"webp","codec_type":"video","height":30,"width":40}]})"},
      {"b.jpg",
       {},
       R"({"streams":[{"codec_type":"audio"},{"codec_type":"video","width":0,"height":30}]})",
       "image",
       R"({"streams":[{"codec_type":"audio"},{"codec_type":"video","height":30,"width":40}]})"},
      {"c.png",
       {},
       "not json",
       "image",
       R"({"format":{"format_name":"png_pipe"},"streams":[{"codec_name":"png","codec_type":"video","height":30,"width":40}]})"},
      {"d.gif",
       {},
       R"({"streams":[{"codec_type":"video","width":"40","height":30}]})",
       "image",
       R"({"streams":[{"codec_type":"video","height":30,"width":40}]})"},
      // Complete dimensions are left as ffprobe gave them.
      {"e.png",
       {},
       R"({"streams":[{"codec_type":"video","width":7,"height":9}]})",
       "image",
       R"({"streams":[{"codec_type":"video","height":9,"width":7}]})"},
      // Facts that are neither null nor hold a video stream stay as they are.
      {"f.png", {}, R"({"format":{"format_name":"png_pipe"}})", "image", R"({"format":{"format_name":"png_pipe"}})"},
      {"g.png", {}, R"([1,2])", "image", "[1,2]"},
      // Only images are completed.
      {"h.png", {}, "not json", "video", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path resources = dir / "resources";
    install_fake_tool(resources, "ffprobe", std::string("printf '%s' '") + c.facts + "'");
    // The real ffmpeg is needed because the header is read only when a poster was made.
    install_fake_tool(resources, "ffmpeg", "exec ffmpeg \"$@\"");
    const fs::path file = make_image(dir / c.name, 40, 30, "", c.codec);
    const ProbeResult r = probe_media(resources, file, c.kind, std::nullopt);
    ASSERT_TRUE(r.poster.has_value());
    EXPECT_EQ(to_compact(r.facts), c.expected);
  }
}

// The counterpart of the "not json" PNG above: there null facts were filled from the header, here
// the same kind of file keeps null facts because ffmpeg failed.
TEST(MediaProbe, NoPosterMeansNoHeaderRead) {
  TempDir dir;
  const fs::path resources = dir / "resources";
  install_fake_tool(resources, "ffprobe", "exit 1");
  install_fake_tool(resources, "ffmpeg", "exit 1");
  const fs::path file = make_image(dir / "a.png", 40, 30);
  EXPECT_TRUE(probe_media(resources, file, "image", std::nullopt).facts.is_null());
}

// ---------------------------------------------------------------------------
// The header reader

std::string be32_bytes(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// Keeps the low 16 bits and drops the rest. Negative values arrive as their two's complement, so
// le32_bytes(-80), used for a top-down BMP, gives B0 FF FF FF.
std::string le16_bytes(uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le32_bytes(uint32_t v) { return le16_bytes(v) + le16_bytes(v >> 16); }
std::string le24_bytes(uint32_t v) { return le16_bytes(v) + std::string(1, static_cast<char>(v >> 16)); }

// The CRC covers the chunk's name and data but not its length, so length can be wrong while the
// CRC stays right, and crc_delta spoils the CRC alone. The whole header has 8 + 4 + 17 + 4 = 33
// bytes, which is why cutting it to 32 removes the last CRC byte.
std::string png_header(uint32_t width, uint32_t height, int crc_delta = 0, uint32_t length = 13,
                       const std::string& name = "IHDR") {
  std::string chunk = name + be32_bytes(width) + be32_bytes(height) + std::string("\x08\x06\x00\x00\x00", 5);
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(chunk.data()), chunk.size());
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32_bytes(length) + chunk +
         be32_bytes(static_cast<uint32_t>(crc + crc_delta));
}

// A start-of-frame segment with `components` components (each 3 bytes).
std::string jpeg_frame(unsigned marker, int width, int height, int components = 3, int length_delta = 0) {
  // The 8 bytes are the length itself (2), precision (1), height (2), width (2) and component
  // count (1); three components make 17. length_delta changes the filler as well as the length, so
  // a walker still lands on the next segment and only the component count disagrees.
  const int length = 8 + 3 * components + length_delta;
  std::string s{'\xff',
                static_cast<char>(marker),
                static_cast<char>(length >> 8),
                static_cast<char>(length),
                '\x08',
                static_cast<char>(height >> 8),
                static_cast<char>(height),
                static_cast<char>(width >> 8),
                static_cast<char>(width),
                static_cast<char>(components)};
  s += std::string(3 * components + length_delta, '\x01');
  return s;
}
const std::string kSoi("\xff\xd8", 2);
// The explicit sizes here and below are needed because the literals hold zero bytes, at which a
// plain string would end.
const std::string kApp0 = std::string("\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18);
const std::string kScan("\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00", 10);

// The 14-byte file header comes first, then the size of the second header. Size 12 is the old form
// with 16-bit sides; the others have 32-bit sides. The 24 zero bytes at the end do not grow with
// dib, so a header of 108 or 124 bytes is declared but not fully present, and the reader must
// accept that.
std::string bmp_header(uint32_t dib, int32_t width, int32_t height, uint32_t planes = 1) {
  std::string s = "BM" + le32_bytes(1000) + le32_bytes(0) + le32_bytes(54) + le32_bytes(dib);
  if (dib == 12) return s + le16_bytes(width) + le16_bytes(height) + le16_bytes(planes) + le16_bytes(24);
  return s + le32_bytes(width) + le32_bytes(height) + le16_bytes(planes) + le16_bytes(24) + std::string(24, '\0');
}

// The RIFF size leaves out its first 8 bytes but counts "WEBP", the chunk name and the chunk size,
// hence 12 more than the payload. riff_delta makes it too small for the chunk inside.
std::string riff(const std::string& fourcc, const std::string& payload, uint32_t riff_delta = 0) {
  const uint32_t chunk = static_cast<uint32_t>(payload.size());
  return "RIFF" + le32_bytes(chunk + 12 - riff_delta) + "WEBP" + fourcc + le32_bytes(chunk) + payload;
}
// The lowest bit of the tag is 0 for a key frame, and 9D 01 2A is the start code that comes before
// the sides.
std::string vp8_lossy(int width, int height, char tag = '\x00') {
  return riff("VP8 ", std::string(1, tag) + std::string("\x00\x00\x9d\x01\x2a", 5) + le16_bytes(width) +
                          le16_bytes(height) + std::string(10, '\0'));
}
// After the signature byte 2F, the low 14 bits hold width - 1, the next 14 hold height - 1, and
// the version starts at bit 29. So 99 | (49 << 14) is 100x50.
std::string vp8_lossless(uint32_t bits) { return riff("VP8L", "\x2f" + le32_bytes(bits) + std::string(5, '\0')); }
// The sides are stored minus one in 24 bits each, so neither may be 0 here.
std::string vp8_extended(int width, int height) {
  return riff("VP8X", std::string(4, '\0') + le24_bytes(width - 1) + le24_bytes(height - 1));
}

// When codec is null, the header must be refused and the other fields are not looked at.
struct HeaderCase {
  const char* what;
  std::string bytes;
  const char* codec;  // nullptr: none expected
  const char* format;
  int width, height;
};

TEST(ImageHeader, ReadsDimensionsOfEveryKnownFormat) {
  // Many cases sit on an edge. A JPEG frame with a wrong length is passed over and the next one
  // used, but a scan before any frame ends the search. The JPEG cut to 9 bytes stops just before
  // its width, the BMP cut to 27 in the middle of its planes. GIF needs 13 bytes, so 12 fail. The
  // lossy width 0xC000 | 320 has scaling bits on top that must be masked off. The most negative
  // BMP height has no positive 32-bit counterpart.
  const HeaderCase cases[] = {
      {"PNG", png_header(640, 480), "png", "png_pipe", 640, 480},
      {"PNG with a bad CRC", png_header(640, 480, 1), nullptr, nullptr, 0, 0},
      {"PNG with a bad length", png_header(640, 480, 0, 14), nullptr, nullptr, 0, 0},
      {"PNG with another first chunk", png_header(640, 480, 0, 13, "IDAT"), nullptr, nullptr, 0, 0},
      {"PNG cut before its CRC", png_header(640, 480).substr(0, 32), nullptr, nullptr, 0, 0},
      {"PNG of width 0", png_header(0, 480), nullptr, nullptr, 0, 0},
      {"PNG wider than 2^31", png_header(0x80000000u, 480), nullptr, nullptr, 0, 0},
      {"JPEG baseline", kSoi + kApp0 + jpeg_frame(0xC0, 800, 600) + kScan, "mjpeg", "jpeg_pipe", 800, 600},
      {"JPEG progressive", kSoi + kApp0 + jpeg_frame(0xC2, 1024, 768) + kScan, "mjpeg", "jpeg_pipe", 1024, 768},
      {"JPEG greyscale lossless", kSoi + jpeg_frame(0xC3, 5, 7, 1), "mjpeg", "jpeg_pipe", 5, 7},
      {"JPEG arithmetic-coded", kSoi + kApp0 + jpeg_frame(0xC9, 1024, 768) + kScan, nullptr, nullptr, 0, 0},
      {"JPEG with fill bytes and restart markers",
       kSoi + std::string("\xff\xff\xff\xd0\xff\x01", 6) + jpeg_frame(0xC1, 30, 20), "mjpeg", "jpeg_pipe", 30, 20},
      {"JPEG frame length not matching its components, then a good one",
       kSoi + jpeg_frame(0xC0, 9, 9, 3, 1) + jpeg_frame(0xC0, 30, 20), "mjpeg", "jpeg_pipe", 30, 20},
      {"JPEG scan before the frame", kSoi + kScan + jpeg_frame(0xC0, 30, 20), nullptr, nullptr, 0, 0},
      {"JPEG without a marker byte", kSoi + "x" + jpeg_frame(0xC0, 30, 20), nullptr, nullptr, 0, 0},
      {"JPEG with a zero marker", kSoi + std::string("\xff\x00", 2) + jpeg_frame(0xC0, 30, 20), nullptr, nullptr, 0, 0},
      {"JPEG with a length of 1", kSoi + std::string("\xff\xe1\x00\x01", 4) + jpeg_frame(0xC0, 30, 20), nullptr,
       nullptr, 0, 0},
      {"JPEG cut inside its frame", (kSoi + jpeg_frame(0xC0, 30, 20)).substr(0, 9), nullptr, nullptr, 0, 0},
      {"JPEG of height 0", kSoi + jpeg_frame(0xC0, 30, 0), nullptr, nullptr, 0, 0},
      {"GIF89a", "GIF89a" + le16_bytes(300) + le16_bytes(200) + std::string(3, '\0'), "gif", "gif", 300, 200},
      {"GIF87a", "GIF87a" + le16_bytes(1) + le16_bytes(2) + std::string(3, '\0'), "gif", "gif", 1, 2},
      {"GIF of 12 bytes", "GIF89a" + le16_bytes(300) + le16_bytes(200) + std::string(2, '\0'), nullptr, nullptr, 0, 0},
      {"BMP bottom-up", bmp_header(40, 120, 80), "bmp", "bmp_pipe", 120, 80},
      {"BMP top-down", bmp_header(124, 120, -80), "bmp", "bmp_pipe", 120, 80},
      {"BMP version 4", bmp_header(108, 3, 4), "bmp", "bmp_pipe", 3, 4},
      {"BMP core header", bmp_header(12, 33, 44), "bmp", "bmp_pipe", 33, 44},
      {"BMP with two planes", bmp_header(40, 120, 80, 2), nullptr, nullptr, 0, 0},
      {"BMP of negative width", bmp_header(40, -120, 80), nullptr, nullptr, 0, 0},
      {"BMP of the most negative height", bmp_header(40, 120, INT32_MIN), nullptr, nullptr, 0, 0},
      {"BMP with an unknown header size", bmp_header(20, 120, 80), nullptr, nullptr, 0, 0},
      {"BMP cut before its planes", bmp_header(40, 120, 80).substr(0, 27), nullptr, nullptr, 0, 0},
      {"WebP lossy", vp8_lossy(0xC000 | 320, 240), "webp", "webp_pipe", 320, 240},
      {"WebP lossy, not a key frame", vp8_lossy(320, 240, '\x01'), nullptr, nullptr, 0, 0},
      {"WebP lossless", vp8_lossless(99 | (49u << 14)), "webp", "webp_pipe", 100, 50},
      {"WebP lossless of a later version", vp8_lossless(99 | (49u << 14) | (1u << 29)), nullptr, nullptr, 0, 0},
      {"WebP extended", vp8_extended(5000, 3000), "webp", "webp_pipe", 5000, 3000},
      {"WebP with a RIFF size too small", riff("VP8X", std::string(10, '\0'), 1), nullptr, nullptr, 0, 0},
      {"WebP with an unknown chunk", riff("VP9 ", std::string(20, '\0')), nullptr, nullptr, 0, 0},
      {"TIFF", std::string("II*\0", 4) + std::string(60, '\0'), nullptr, nullptr, 0, 0},
      {"empty", "", nullptr, nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto header = image_format_from_codec(c.bytes);
    if (!c.codec) {
      EXPECT_FALSE(header.has_value());
      // There is no header to look into, so the checks below must not run.
      continue;
    }
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->codec_name, c.codec);
    EXPECT_EQ(header->format_name, c.format);
    EXPECT_EQ(header->width, c.width);
    EXPECT_EQ(header->height, c.height);
  }
}

// The headers above are built by hand and could share a mistake with the reader; these come from
// real encoders. The sides are odd and unequal, so swapped or rounded values would show.
TEST(ImageHeader, AgreesWithFfmpegMadeFiles) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> codec;
    const char* expected_codec;
  };
  const Case cases[] = {
      {"a.png", {}, "png"},
      {"a.jpg", {}, "mjpeg"},
      {"a.gif", {}, "gif"},
      {"a.bmp", {}, "bmp"},
      {"lossy.webp", {"-c:v", "libwebp"}, "webp"},
      {"lossless.webp", {"-c:v", "libwebp", "-lossless", "1"}, "webp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto header = image_format_from_codec(read_file(make_image(dir / c.name, 123, 45, "", c.codec)));
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->codec_name, c.expected_codec);
    EXPECT_EQ(header->width, 123);
    EXPECT_EQ(header->height, 45);
  }
}

// Each cut takes away the last byte that holds a side. In the extended and lossy forms the height
// ends at byte 30, so 29 are too few; in the lossless form the packed bits end at byte 25, so 24
// are too few.
TEST(ImageHeader, WebpDimensionsNeedAWholeFirstChunk) {
  EXPECT_EQ(webp_dimensions(vp8_extended(7, 9)), (std::pair<int32_t, int32_t>{7, 9}));
  EXPECT_FALSE(webp_dimensions(vp8_extended(7, 9).substr(0, 29)).has_value());
  EXPECT_FALSE(webp_dimensions(vp8_lossy(7, 9).substr(0, 29)).has_value());
  EXPECT_FALSE(webp_dimensions(vp8_lossless(1).substr(0, 24)).has_value());
  std::string huge = vp8_extended(7, 9);
  // Offset 16 is the chunk size, after "RIFF", its size, "WEBP" and the chunk name. The value is
  // 2^32 - 12, so adding 12 to it in 32 bits would wrap to 0 and make the chunk look as if it
  // fitted.
  huge.replace(16, 4, le32_bytes(4294967284u));
  EXPECT_FALSE(webp_dimensions(huge).has_value());
}

// The whole text has to be a number: spaces, a fraction, a double sign or a hex prefix give no
// value, while one leading "+" is allowed.
TEST(MediaProbe, DecimalTexts) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  const Case cases[] = {
      {"10.000000", 10.0},   {"0.04", 0.04},        {"+2.5", 2.5},          {"-1", -1.0},         {"1e3", 1000.0},
      {".5", 0.5},           {"", std::nullopt},    {"N/A", std::nullopt},  {" 1", std::nullopt}, {"1 ", std::nullopt},
      {"1/2", std::nullopt}, {"+-1", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.text), c.value) << c.text;
  // Infinity and NaN do parse, so a caller that needs a finite number must check for it. The
  // probe's seek does treat "inf" as no duration. NaN is not equal even to itself, so it could not
  // be a row of the table.
  EXPECT_TRUE(std::isinf(*parse_decimal("inf")));
  EXPECT_TRUE(std::isnan(*parse_decimal("nan")));
}

}  // namespace
}  // namespace tovi::test
