// The ocr tool through a real tovi-core: the probe of a stand-in tovi-ocr
// (tests/core/toolbox/fake_ocr.c) as the catalogue and a run see it, the
// grey picture ffmpeg prepares for it, the replies a run turns into
// messages or errors, and one run of the real program on printed text.
#include <gtest/gtest.h>

#include <string>

#include "shared/media_input.h"
#include "shared/platform_texts.h"
#include "tests/core/toolbox/tool_library.h"

namespace tovi::test {
namespace {

// The probe reply of a working helper, for tests that look at what happens after the probe.
const std::string kAvailable =
    R"({"available":true,"languages":["en"],"maxImageDimension":10000,"packaged":true,"protocolVersion":1})";

struct OcrLibrary {
  TempDir dir;
  std::unique_ptr<ToolLibrary> t;

  // A library whose installation holds `helper` as tovi-ocr (none: no helper).
  explicit OcrLibrary(const EnvChanges& env, const char* helper = TOVI_TEST_FAKE_OCR) {
    if (helper) {
      const fs::path bin = dir / "data" / "resources" / "native" / "bin";
      fs::create_directories(bin);
      fs::copy_file(helper, bin / "tovi-ocr");
    }
    // Built only after the helper is in place, so a probe finds it whenever it happens. This is
    // why `t` is a pointer and not a plain member.
    t = std::make_unique<ToolLibrary>(dir.path(), env);
  }

  // Looks the tool up in the catalogue by its id, since its position there is not fixed by these
  // tests. Gives null if the catalogue has no such entry.
  Json ocr_entry() {
    for (const Json& entry : t->lib->result("toolboxList", Json::array()))
      if (entry["id"] == "ocr") return entry;
    return Json();
  }
};

// Checks one probe result from two sides: the catalogue entry must show the reason, and a run must
// be refused with the same text.
TEST(OcrTool, TheProbeDecidesWhetherTheToolIsOffered) {
  struct Case {
    const char* name;
    EnvChanges env;
    bool installed;
    std::string reason;  // empty: available
  };
  // A reply that says "available" is not enough: another protocol, an empty language list or a
  // dimension of 16385 still makes the tool unavailable, each with the text for its kind of
  // failure. When the helper itself gives a reason, that reason is shown, and a fixed text stands
  // in when it gives none. The sleep of 5 s goes past the 3 s a probe may take.
  const std::vector<Case> cases = {
      {"available", {{"TOVI_TEST_OCR_PROBE", kAvailable}}, true, ""},
      {"unavailable with a reason",
       {{"TOVI_TEST_OCR_PROBE", R"({"available":false,"protocolVersion":1,"reason":"没有语言数据"})"}},
       true,
       "没有语言数据"},
      {"unavailable without a reason",
       {{"TOVI_TEST_OCR_PROBE", R"({"available":false,"protocolVersion":1})"}},
       true,
       kSystemOcrUnavailable},
      {"protocol 2",
       {{"TOVI_TEST_OCR_PROBE", R"({"available":true,"languages":["en"],"maxImageDimension":10,"packaged":true,)"
                                R"("protocolVersion":2})"}},
       true,
       kOcrHelperIncompatible},
      {"no languages",
       {{"TOVI_TEST_OCR_PROBE", R"({"available":true,"languages":[],"maxImageDimension":10,"packaged":true,)"
                                R"("protocolVersion":1})"}},
       true,
       kOcrHelperStateInvalid},
      {"dimension out of range",
       {{"TOVI_TEST_OCR_PROBE", R"({"available":true,"languages":["en"],"maxImageDimension":16385,)"
                                R"("packaged":true,"protocolVersion":1})"}},
       true,
       kOcrHelperStateInvalid},
      {"slower than 3 s", {{"TOVI_TEST_OCR_SLEEP", "5"}}, true, "文字识别操作超时，请换用较小图片后重试"},
      {"not installed", {}, false, kOcrHelperMissing},
  };
  // Each case needs a library of its own, because the environment and the installed helper are
  // settled when it is built.
  for (const Case& c : cases) {
    OcrLibrary library(c.env, c.installed ? TOVI_TEST_FAKE_OCR : nullptr);
    const Json entry = library.ocr_entry();
    EXPECT_EQ(entry["available"], c.reason.empty()) << c.name << entry;
    // The helper's requirement is expected last in the list. Its id is "windowsOcr" on this
    // platform too, so the id must not be taken as a sign of the system.
    const Json requirement = entry["requirements"].back();
    EXPECT_EQ(requirement["id"], "windowsOcr") << c.name;
    EXPECT_EQ(requirement["reason"], c.reason) << c.name;
    if (c.reason.empty()) continue;
    // A run is refused with the same reason.
    ASSERT_TRUE(make_png(library.dir / "media" / "a.png"));
    // The picture is a valid one, so the refusal can only come from the state of the helper.
    const int64_t id = library.t->add(library.dir / "media" / "a.png");
    EXPECT_EQ(library.t->lib->error("toolboxRun", Json::array({"ocr", Json::array({id}), Json::object()})), c.reason)
        << c.name;
  }
}

TEST(OcrTool, PicturesShrinkToTheSmallerOfTheHelpersLimitAnd3200) {
  struct Case {
    int limit;
    const char* size;
    const char* prepared;
  };
  // The longer side is held to min(limit, 3200). For 6000x3000 and a limit of 10000 that is 3200,
  // and the height follows as 3000 * 3200 / 6000 = 1600; a limit of 1000 gives 1000x500. 800x600
  // is under both bounds and must not be enlarged.
  const std::vector<Case> cases = {
      {10000, "6000x3000", "3200x1600"},
      {1000, "6000x3000", "1000x500"},
      {10000, "800x600", "800x600"},
      {1000, "800x600", "800x600"},
  };
  for (const Case& c : cases) {
    const std::string probe = R"({"available":true,"languages":["en"],"maxImageDimension":)" + std::to_string(c.limit) +
                              R"(,"packaged":true,"protocolVersion":1})";
    OcrLibrary library({{"TOVI_TEST_OCR_PROBE", probe}});
    const fs::path picture = library.dir / "media" / "picture.png";
    ASSERT_TRUE(make_png(picture, "white", c.size));
    // Marks the log before the run, so that the ffmpeg calls made for the test picture are left
    // out of the search below.
    const size_t from = library.t->log_lines();
    const Json run = library.t->run("ocr", Json::array({library.t->add(picture)}));
    EXPECT_EQ(run["messages"], Json::array({std::string("picture.png\n") + c.prepared})) << run;
    EXPECT_EQ(run["created"], Json::array());
    // The one preparing run, its input built like every other.
    std::vector<Args> prepared;
    // Other ffmpeg calls may be logged after the mark, so the preparing one is picked by its
    // output name.
    for (Args& args : library.t->ffmpeg_runs(from))
      if (!args.empty() && args.back().ends_with("/ocr-input.png")) prepared.push_back(std::move(args));
    ASSERT_EQ(prepared.size(), 1u) << c.size;
    const std::string side = std::to_string(std::min(c.limit, 3200));
    // The whole argument list is compared in order, so a dropped memory, thread or pixel limit
    // fails the test. In the filter, min(iw, side) and min(ih, side) make a box no larger than the
    // picture, which prevents enlarging; for 6000x3000 and 3200 that box is 3200x3000, and the
    // aspect ratio option reduces it to 3200x1600.
    Args expected = {"-nostdin", "-v", "error", "-max_alloc", "268435456", "-threads", "1", "-max_pixels", "100000000"};
    for (const std::string& arg : media_input_args(picture)) expected.push_back(arg);
    expected.insert(expected.end(),
                    {"-frames:v", "1", "-vf",
                     "scale=w='min(iw," + side + ")':h='min(ih," + side + ")':force_original_aspect_ratio=decrease",
                     "-pix_fmt", "gray", "-threads:v", "1", "-update", "1", prepared[0].back()});
    // The output path is taken from the call itself, because its directory is not known here; its
    // file name was checked when the call was picked.
    EXPECT_EQ(prepared[0], expected);
  }
}

// A name ffmpeg would read as a numbered sequence is that one picture, not
// its neighbour "img001.png" (told apart by size).
TEST(OcrTool, APatternLikeNameIsReadAsItsOwnPicture) {
  const std::string probe =
      R"({"available":true,"languages":["en"],"maxImageDimension":10000,"packaged":true,"protocolVersion":1})";
  OcrLibrary library({{"TOVI_TEST_OCR_PROBE", probe}});
  const fs::path picture = library.dir / "media" / "img%03d.png";
  // The neighbour is what "%03d" would resolve to. It is 400x300 and the wanted picture 800x600,
  // so the size in the message tells which one was read.
  ASSERT_TRUE(make_png(library.dir / "media" / "img001.png", "white", "400x300"));
  const int64_t id = library.t->add(picture.parent_path() / "img001.png");
  // Made under a plain name and then copied, because ffmpeg expands "%03d" in an output name as
  // well and would write to a numbered file instead.
  ASSERT_TRUE(make_png(library.dir / "media" / "plain.png", "white", "800x600"));
  fs::copy_file(library.dir / "media" / "plain.png", picture);
  const int64_t pattern = library.t->add(picture);
  // Makes sure the two pictures are separate entries in the library, or the run below would prove
  // nothing.
  ASSERT_NE(id, pattern);
  const Json run = library.t->run("ocr", Json::array({pattern}));
  EXPECT_EQ(run["messages"], Json::array({std::string("img%03d.png\n800x600")})) << run;
}

TEST(OcrTool, RepliesBecomeMessagesOrErrors) {
  struct Case {
    EnvChanges env;
    std::string message;  // empty: an error
    std::string error;
  };
  // Text is passed on unchanged, with its leading blanks and last line break. Text of nothing but
  // white space becomes a fixed message, not an error. A reply that is no object or has another
  // protocol gets a different error from one whose text is not a string.
  const std::vector<Case> cases = {
      {{{"TOVI_TEST_OCR_REPLY", R"({"protocolVersion":1,"text":"  第一行\nsecond  \n"})"}}, "  第一行\nsecond  \n", ""},
      {{{"TOVI_TEST_OCR_REPLY", "{\"protocolVersion\":1,\"text\":\" \\n \\n\"}"}}, "未识别到文字", ""},
      {{{"TOVI_TEST_OCR_REPLY", R"({"protocolVersion":2,"text":"x"})"}}, "", kOcrReplyInvalid},
      {{{"TOVI_TEST_OCR_REPLY", R"(["text"])"}}, "", kOcrReplyInvalid},
      {{{"TOVI_TEST_OCR_REPLY", R"({"protocolVersion":1,"text":7})"}}, "", kOcrReplyWithoutText},
      // A helper that fails without a word gives an empty reason.
      {{{"TOVI_TEST_OCR_EXIT", "3"}}, "", ""},
  };
  for (const Case& c : cases) {
    // The case is const, so its environment is copied before the probe reply is added. With a good
    // probe in each case, what fails is the recognition.
    EnvChanges env = c.env;
    env["TOVI_TEST_OCR_PROBE"] = kAvailable;
    OcrLibrary library(env);
    ASSERT_TRUE(make_png(library.dir / "media" / "p.png"));
    const Json run = library.t->run("ocr", Json::array({library.t->add(library.dir / "media" / "p.png")}));
    if (!c.message.empty()) {
      EXPECT_EQ(run["messages"], Json::array({"p.png\n" + c.message})) << run;
      EXPECT_EQ(run["errors"], Json::array());
    } else {
      // An error is prefixed with the file name and a full-width colon, so the helper that fails
      // silently leaves just "p.png：".
      EXPECT_EQ(run["errors"], Json::array({"p.png：" + c.error})) << run;
    }
  }
}

// The cap counts the bytes of the whole reply, not of the text in it: 2097152 bytes (2 MiB) pass
// and one more fails.
TEST(OcrTool, ARecognitionReplyMayFillItsCapExactly) {
  TempDir replies;
  for (const size_t size : {size_t{2097152}, size_t{2097153}}) {
    const std::string head = R"({"protocolVersion":1,"text":")", tail = "\"}";
    const fs::path reply = replies / std::to_string(size);
    write_file(reply, head + std::string(size - head.size() - tail.size(), 'x') + tail);
    // The reply goes through a file because Linux limits a single environment string to 128 KiB.
    OcrLibrary library({{"TOVI_TEST_OCR_PROBE", kAvailable}, {"TOVI_TEST_OCR_REPLY_FILE", reply.string()}});
    ASSERT_TRUE(make_png(library.dir / "media" / "p.png"));
    const Json run = library.t->run("ocr", Json::array({library.t->add(library.dir / "media" / "p.png")}));
    if (size == 2097152) {
      ASSERT_EQ(run["messages"].size(), 1u);
      // The JSON around the text takes 31 bytes, 29 before it and 2 after. The text is therefore
      // 2097121 bytes, and the message 6 more for "p.png\n"; a shorter one would mean the text was
      // cut.
      EXPECT_EQ(run["messages"][0].get<std::string>().size(), std::string("p.png\n").size() + size - 31);
    } else {
      EXPECT_EQ(run["errors"], Json::array({"p.png：文字识别结果超过上限"}));
    }
  }
}

// LANG alone is to choose the language, so the variables that would take precedence over it are
// unset, whatever the machine running the test has.
TEST(OcrTool, TheRealHelperReadsPrintedEnglish) {
  // The probe's 3 s and recognition's 45 s are for a user's machine; a busy
  // test machine may need longer for the real helper.
  OcrLibrary library({{"LANG", "en_US.UTF-8"},
                      {"LANGUAGE", kUnset},
                      {"LC_ALL", kUnset},
                      {"LC_MESSAGES", kUnset},
                      {"TOVI_TEST_OCR_LIMIT_MS", "300000"}},
                     TOVI_BINARY_DIR "/native/bin/tovi-ocr");
  const fs::path picture = library.dir / "media" / "note.jpg";
  ASSERT_TRUE(ffmpeg_make(picture,
                          "color=c=white:s=900x160,drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf:"
                          "text='Quick brown fox 2026':fontsize=64:fontcolor=black:x=30:y=40",
                          {"-frames:v", "1"}));
  // The catalogue is asked first, so a helper that cannot start is reported as such and not as a
  // failed recognition.
  const Json entry = library.ocr_entry();
  EXPECT_EQ(entry["available"], true) << entry;
  const Json run = library.t->run("ocr", Json::array({library.t->add(picture)}));
  ASSERT_EQ(run["messages"].size(), 1u) << run;
  const std::string message = run["messages"][0];
  // Only the start is compared, which leaves room for whatever follows the line, such as a line
  // break.
  EXPECT_TRUE(message.starts_with("note.jpg\nQuick brown fox 2026")) << message;
}

}  // namespace
}  // namespace tovi::test
