/*
 * Checks how a picture's, video's or song's prompt, model and source are found in sidecar files,
 * embedded PNG, JPEG and WebP metadata, probe tags and file names. The first tests write files
 * made by the fixture builders into a temporary folder and send them through read_prompt_metadata,
 * so they also pin which source wins when several have text. The later ones call the steps behind
 * it directly: the PNG chunk reader, the sidecar path list, the text cleaner, the graph walk and
 * the XMP reader. Most are tables whose failure messages carry the row's name or input.
 */
#include "core/library/prompt_metadata.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "tests/core/library/prompt_fixtures.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// The source labels the reader is expected to return: a text file of the same name, the file's own
// information, and the file name. Rows that expect no prompt expect an empty source too, even
// where a model is found.
const char* const kSidecar = "同名文本文件";
const char* const kFileInfo = "文件信息";
const char* const kFileName = "文件名";

// A link is an array of node id and output index, so the sampler's "positive":["6",0] leads to
// node 6. Nodes 6 and 7 both hold text, and only following the sampler's links tells the prompt
// from the negative. The ckpt_name is not expected back as the model: the rows using this graph
// want an empty model, or Flux when a Software chunk names it.
std::string comfy_graph() {
  return R"({"3":{"class_type":"KSampler","inputs":{"negative":["7",0],"positive":["6",0],"seed":1}},)"
         R"("4":{"class_type":"CheckpointLoaderSimple","inputs":{"ckpt_name":"sd_xl_base_1.0.safetensors"}},)"
         R"("6":{"class_type":"CLIPTextEncode","inputs":{"clip":["4",1],"text":"a red fox"}},)"
         R"("7":{"class_type":"CLIPTextEncode","inputs":{"clip":["4",1],"text":"blurry, low quality"}}})";
}

// The same positive text as in comfy_graph, but kept in a node list with widgets_values instead of
// an object keyed by node id.
std::string comfy_workflow() {
  return R"({"last_node_id":7,"nodes":[{"id":6,"type":"CLIPTextEncode","widgets_values":["a red fox"]}],)"
         R"("links":[[1,4,1,6,0,"CLIP"]],"version":0.4})";
}

// Mixes bare and CRLF line ends on purpose: the expected prompt has its three lines joined by
// plain newlines, and everything from "Negative prompt:" on is left out.
const std::string kParameters =
    "a lighthouse on a cliff\nstormy sea, dramatic light\r\nhighly detailed\n"
    "Negative prompt: blurry\nSteps: 20, Sampler: Euler, CFG scale: 7, Model: dreamshaper_8";

// One row of the end-to-end table. The members are filled by position, so a new one belongs at the
// end unless every row is changed with it.
struct FixtureCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // relative path -> bytes
  std::string asset;                                       // relative path
  // Passed to the reader as it stands; it decides whether embedded metadata is read at all,
  // whatever the file's extension.
  std::string kind = "image";
  // Probe output as JSON text, parsed before the call. The text "null" means that there is no
  // probe data.
  std::string meta = "null";
  // The expected results start here; an empty string means the reader should find nothing for that
  // field, not that the field goes unchecked.
  std::string prompt;
  std::string model;
  std::string source;
};

// Several rows put two candidates side by side to fix their order: a sidecar beats an embedded
// Description, cat.png.txt beats cat.txt, and Description beats Title. Others show a fallback: the
// sidecar with invalid UTF-8 is passed over for cat.prompt.txt, and probe tags are used once the
// PNG itself has given nothing.
std::vector<FixtureCase> fixture_cases() {
  // Shaped like a UUID, which is what marks a Midjourney job. After "Job ID:" it is cut from the
  // description; in the file name user_a_fox_in_snow_<job>_2.png the first word, the id and the
  // index go and the underscores become spaces, leaving "a fox in snow".
  const std::string job = "0a1b2c3d-0000-4000-8000-123456789abc";
  // Model names come from different places: a Software or CreatorTool value is mapped to a known
  // name ("Kling AI" becomes 可灵) and "Adobe Photoshop" gives none, a Model chunk is taken as
  // written, and a folder such as seedance/ or veo/ serves when nothing better is there. In the
  // JSON sidecar "ok" is too short to be a prompt, so the text member is used. In the probe tags
  // the "vid:" id, the Lavf version and the title are all passed over, which leaves the synopsis.
  return {
      {"png_parameters_beats_model_chunk",
       {{"00012-1234.png",
         test::png_file({test::text_chunk("parameters", kParameters), test::text_chunk("model", "dreamshaper_8")})}},
       "00012-1234.png",
       "image",
       "null",
       "a lighthouse on a cliff\nstormy sea, dramatic light\nhighly detailed",
       "Stable Diffusion",
       kFileInfo},
      {"png_comfy_prompt_and_workflow",
       {{"ComfyUI_00001_.png",
         test::png_file({test::text_chunk("prompt", comfy_graph()), test::text_chunk("workflow", comfy_workflow())})}},
       "ComfyUI_00001_.png",
       "image",
       "null",
       "a red fox",
       "",
       kFileInfo},
      {"png_comfy_graph_takes_model_from_software",
       {{"out.png", test::png_file({test::itxt_chunk("prompt", comfy_graph(), true),
                                    test::text_chunk("Software", "FLUX.1 [dev]")})}},
       "out.png",
       "image",
       "null",
       "a red fox",
       "Flux",
       kFileInfo},
      {"png_itxt_compressed_description",
       {{"a.png", test::png_file({test::itxt_chunk("Description", "猫咪在窗台上晒太阳", true)})}},
       "a.png",
       "image",
       "null",
       "猫咪在窗台上晒太阳",
       "",
       kFileInfo},
      {"png_itxt_plain_comment",
       {{"a.png", test::png_file({test::itxt_chunk("Comment", "a quiet harbour at dawn", false),
                                  test::text_chunk("Author", "Sora")})}},
       "a.png",
       "image",
       "null",
       "a quiet harbour at dawn",
       "Sora",
       kFileInfo},
      {"png_ztxt_caption",
       {{"a.png", test::png_file({test::ztxt_chunk("Caption", "paper boats on a pond")})}},
       "a.png",
       "image",
       "null",
       "paper boats on a pond",
       "",
       kFileInfo},
      {"png_description_before_title",
       {{"a.png", test::png_file({test::text_chunk("Title", "My picture"),
                                  test::text_chunk("Description", "an owl in moonlight")})}},
       "a.png",
       "image",
       "null",
       "an owl in moonlight",
       "",
       kFileInfo},
      {"png_midjourney_description_job_id",
       {{"a.png", test::png_file({test::text_chunk("Description", "a castle at dusk --ar 16:9 Job ID: " + job)})}},
       "a.png",
       "image",
       "null",
       "a castle at dusk --ar 16:9",
       "Midjourney",
       kFileInfo},
      {"png_latin1_text",
       {{"a.png", test::png_file({test::text_chunk("Comment", "caf\xE9 au lait")})}},
       "a.png",
       "image",
       "null",
       "caf\xC3\xA9 au lait",
       "",
       kFileInfo},
      {"png_xmp_itxt",
       {{"a.png", test::png_file({test::itxt_chunk("XML:com.adobe.xmp",
                                                   test::xmp_description("foggy forest path", "Kling AI"), false)})}},
       "a.png",
       "image",
       "null",
       "foggy forest path",
       "可灵",
       kFileInfo},
      {"png_model_chunk_used_for_description",
       {{"a.png", test::png_file(
                      {test::text_chunk("Description", "a tiny robot"), test::text_chunk("Model", "my-checkpoint")})}},
       "a.png",
       "image",
       "null",
       "a tiny robot",
       "my-checkpoint",
       kFileInfo},
      {"png_aigc_label_is_no_prompt",
       {{"a.png", test::png_file({test::text_chunk(
                      "Comment", R"({"AIGC":{"Label":"1","ContentProducer":"x","ProduceID":"y"}})")})}},
       "a.png",
       "image",
       "null",
       "",
       "",
       ""},
      {"jpeg_xmp",
       {{"photo.jpg", test::jpeg_file({test::jpeg_segment(0xE0, test::bytes("JFIF\0\1\1\0\0\1\0\1\0\0")),
                                       test::jpeg_segment(0xE1, test::exif_user_comment("ignored here")),
                                       test::jpeg_xmp_segment(test::xmp_description("a bowl of ramen, steam rising",
                                                                                    "Adobe Photoshop"))})}},
       "photo.jpg",
       "image",
       "null",
       "a bowl of ramen, steam rising",
       "",
       kFileInfo},
      {"jpeg_exif_user_comment_only",
       {{"photo.jpg", test::jpeg_file({test::jpeg_segment(0xE1, test::exif_user_comment("a snowy village"))})}},
       "photo.jpg",
       "image",
       "null",
       "",
       "",
       ""},
      {"webp_xmp",
       {{"gen.webp",
         test::webp_file({test::riff_chunk("VP8L", std::string(8, '\0')),
                          test::riff_chunk("XMP ", test::xmp_description("neon city in rain", "Midjourney"))})}},
       "gen.webp",
       "image",
       "null",
       "neon city in rain",
       "Midjourney",
       kFileInfo},
      {"sidecar_txt",
       {{"cat.png", test::png_file({test::text_chunk("Description", "from the file")})},
        {"cat.txt", "  a cat asleep on a keyboard\n"}},
       "cat.png",
       "image",
       "null",
       "a cat asleep on a keyboard",
       "",
       kSidecar},
      {"sidecar_png_txt_before_txt",
       {{"cat.png", test::png_file({})}, {"cat.png.txt", "first sidecar"}, {"cat.txt", "second sidecar"}},
       "cat.png",
       "image",
       "null",
       "first sidecar",
       "",
       kSidecar},
      {"sidecar_json_with_model",
       {{"clip.mp4", "not really a video"},
        {"clip.json", R"({"prompt":"ok","text":"a drone shot over rice fields","model":"Kling 2.1"})"}},
       "clip.mp4",
       "video",
       "null",
       "a drone shot over rice fields",
       "Kling 2.1",
       kSidecar},
      {"sidecar_json_input_prompt_default_model",
       {{"seedance/clip.mp4", "x"}, {"seedance/clip.json", R"({"input":{"prompt":"waves at night"}})"}},
       "seedance/clip.mp4",
       "video",
       "null",
       "waves at night",
       "Seedance",
       kSidecar},
      {"sidecar_oversized_ignored",
       {{"cat.png", test::png_file({})}, {"cat.txt", std::string(200001, 'a')}},
       "cat.png",
       "image",
       "null",
       "",
       "",
       ""},
      {"sidecar_invalid_utf8_skipped",
       {{"cat.png", test::png_file({})}, {"cat.png.txt", "bad \xFF\xFE bytes"}, {"cat.prompt.txt", "good one"}},
       "cat.png",
       "image",
       "null",
       "good one",
       "",
       kSidecar},
      {"midjourney_file_name",
       {{"user_a_fox_in_snow_" + job + "_2.png", test::png_file({})}},
       "user_a_fox_in_snow_" + job + "_2.png",
       "image",
       "null",
       "a fox in snow",
       "Midjourney",
       kFileName},
      {"midjourney_folder_no_metadata",
       {{"Midjourney Exports/a.png", test::png_file({})}},
       "Midjourney Exports/a.png",
       "image",
       "null",
       "",
       "Midjourney",
       ""},
      {"video_probe_tags",
       {{"v.mp4", "x"}},
       "v.mp4",
       "video",
       R"({"format":{"tags":{"Comment":"vid:v0300fg10000abc","DESCRIPTION":"Lavf58.76.100",)"
       R"("encoder":"Lavf58","title":"a title is never a prompt","synopsis":"a slow pan across dunes"}}})",
       "a slow pan across dunes",
       "",
       kFileInfo},
      {"video_probe_tags_only_muxer_noise",
       {{"veo/v.mp4", "x"}},
       "veo/v.mp4",
       "video",
       R"({"format":{"tags":{"comment":"vid:v0300fg10000abc","description":"Lavf58.76.100","title":"long title here"}}})",
       "",
       "Veo",
       ""},
      {"audio_probe_lyrics_artist",
       {{"song.mp3", "x"}},
       "song.mp3",
       "audio",
       R"({"format":{"tags":{"artist":"Suno","lyrics":"[Verse] city lights"}}})",
       "[Verse] city lights",
       "Suno",
       kFileInfo},
      {"image_probe_tags_after_empty_file_metadata",
       {{"a.png", test::png_file({})}},
       "a.png",
       "image",
       R"({"format":{"tags":{"comment":"a lantern in fog"}}})",
       "a lantern in fog",
       "",
       kFileInfo},
  };
}

TEST(ReadPromptMetadata, RealShapedFixtures) {
  for (const auto& c : fixture_cases()) {
    // A new folder for each row: several rows use cat.png, and a cat.txt left by one would be
    // picked up as a sidecar by the next.
    TempDir dir;
    for (const auto& [rel, bytes] : c.files) {
      // Some rows place the asset in a subfolder, because the folder name is part of what they
      // test.
      fs::create_directories((dir.path() / rel).parent_path());
      write_file(dir.path() / rel, bytes);
    }
    const fs::path asset = dir.path() / c.asset;
    const Json meta = Json::parse(c.meta);
    // sidecar_paths only lists candidates, most of which do not exist here; the reader has to pass
    // over the missing ones without an error.
    auto got = read_prompt_metadata(asset, c.kind, meta, sidecar_paths(asset));
    // An assertion and not an expectation, since the lines below dereference the result. It ends
    // the whole test, so rows after a failing one are not run.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().joined();
    EXPECT_EQ(got->prompt, c.prompt) << c.name;
    EXPECT_EQ(got->model, c.model) << c.name;
    EXPECT_EQ(got->source, c.source) << c.name;
  }
}

// The sampler's positive text reaches it directly or through string and
// primitive nodes; the negative text must never be stored as the prompt.
TEST(ReadPromptMetadata, ComfyGraphsNeverGiveTheNegativePrompt) {
  // Pieces of a JSON object, not whole ones: the sampler ends in a comma and the negative node
  // does not, so a row adds the opening brace, its own nodes between them and the closing brace.
  const std::string sampler = R"("3":{"class_type":"KSampler","inputs":{"negative":["7",0],"positive":["6",0]}},)";
  const std::string negative = R"("7":{"class_type":"CLIPTextEncode","inputs":{"text":"blurry, low quality"}})";
  // Where only the negative has literal text, node 7 is the single text node in the graph, and a
  // fallback to "the one text there is" would return it; the row wants nothing instead. Node 14
  // holds negative text one link away from node 7, so the exclusion must follow links as well. In
  // the cycle, 6 points to 15 and 15 back to 6, and the walk must end without a prompt. Link 40
  // names a node that is not in the graph.
  const struct {
    const char* name;
    std::string graph;
    std::string prompt;
  } cases[] = {
      {"direct link", comfy_graph(), "a red fox"},
      {"link through a string node",
       "{" + sampler + R"("6":{"class_type":"CLIPTextEncode","inputs":{"text":["10",0]}},)" +
           R"("10":{"class_type":"PrimitiveString","inputs":{"value":"a red fox"}},)" + negative + "}",
       "a red fox"},
      {"link through two nodes",
       "{" + sampler + R"("6":{"class_type":"CLIPTextEncode","inputs":{"text":["11",0]}},)" +
           R"("11":{"class_type":"ShowText","inputs":{"text":["12",0]}},)" +
           R"("12":{"class_type":"StringConstant","inputs":{"string":"a red fox"}},)" + negative + "}",
       "a red fox"},
      {"only the negative has literal text",
       "{" + sampler + R"("6":{"class_type":"CLIPTextEncode","inputs":{"text":["13",0]}},)" +
           R"("13":{"class_type":"LoadPromptFromFile","inputs":{"index":2}},)" + negative + "}",
       ""},
      {"negative text behind a string node",
       "{" + sampler + R"("6":{"class_type":"CLIPTextEncode","inputs":{"text":["40",0]}},)" +
           R"("7":{"class_type":"CLIPTextEncode","inputs":{"text":["14",0]}},)" +
           R"("14":{"class_type":"Text Multiline","inputs":{"text":"blurry, low quality"}}})",
       ""},
      {"two text nodes, one negative",
       R"({"3":{"class_type":"KSampler","inputs":{"negative":["7",0],"positive":["20",0]}},)"
       R"("20":{"class_type":"ConditioningCombine","inputs":{"conditioning_1":["6",0]}},)"
       R"("6":{"class_type":"CLIPTextEncode","inputs":{"text":"a red fox"}},)" +
           negative + "}",
       "a red fox"},
      {"a cycle of text links",
       "{" + sampler + R"("6":{"class_type":"CLIPTextEncode","inputs":{"text":["15",0]}},)" +
           R"("15":{"class_type":"ShowText","inputs":{"text":["6",0]}},)" + negative + "}",
       ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path asset = dir / "out.png";
    write_file(asset, test::png_file({test::text_chunk("prompt", c.graph)}));
    // The default Json means no probe data, and the folder holds no sidecar, so the PNG chunk is
    // the only place a prompt can come from.
    auto got = read_prompt_metadata(asset, "image", Json(), sidecar_paths(asset));
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().joined();
    EXPECT_EQ(got->prompt, c.prompt) << c.name;
    EXPECT_EQ(got->source, c.prompt.empty() ? "" : kFileInfo) << c.name;
  }
}

// The file is a real PNG with a .png name and a usable Description; only the kind passed in says
// video. The empty result shows that the kind decides, not the name or the bytes.
TEST(ReadPromptMetadata, EmbeddedMetadataIsReadForImagesOnly) {
  TempDir dir;
  const fs::path video = dir / "clip.png";
  write_file(video, test::png_file({test::text_chunk("Description", "an image prompt")}));
  auto got = read_prompt_metadata(video, "video", Json(), {});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->prompt, "");
}

// The packets lie in the file without an APP1 segment around them, so they can only be found by
// searching the bytes. In late.jpg the packet starts at 2 + 1048576 = 1048578, past the first
// 1048576 bytes; in early.jpg it starts at offset 2, and the filler after it does no harm.
TEST(ReadPromptMetadata, XmpAfterTheFirstMegabyteIsNotSearched) {
  TempDir dir;
  const std::string xmp = test::xmp_description("hidden too deep");
  std::string filler(1048576, '\0');
  write_file(dir / "late.jpg", test::bytes("\xFF\xD8") + filler + xmp);
  write_file(dir / "early.jpg", test::bytes("\xFF\xD8") + xmp + filler);
  auto late = read_prompt_metadata(dir / "late.jpg", "image", Json(), {});
  auto early = read_prompt_metadata(dir / "early.jpg", "image", Json(), {});
  ASSERT_TRUE(late.ok() && early.ok());
  EXPECT_EQ(late->prompt, "");
  EXPECT_EQ(early->prompt, "hidden too deep");
}

// Separates two outcomes. A file that cannot be read as far as needed is an error, while a chunk
// with bad contents is dropped and the walk goes on; the good Description placed after many of the
// bad chunks proves that it does. The truncated text chunk declares 100 bytes but only 10 follow:
// "Comment", a zero byte and "ab".
TEST(ReadPromptMetadata, FileErrorsAreErrorsAndMalformedChunksAreNot) {
  TempDir dir;
  const std::string good = test::text_chunk("Description", "a green field");
  // The expected prompt is compared only when fails is false. In the last row the two keywords
  // differ only in case and share one entry, so the second text replaces the first.
  struct Case {
    const char* name;
    std::string bytes;
    bool fails;
    const char* prompt;
  } cases[] = {
      {"short signature", test::bytes("\x89PNG"), true, ""},
      {"not a png", "GIF89a and more bytes", false, ""},
      // A text chunk whose declared data runs past the end of the file.
      {"truncated text chunk", test::kPngSignature + test::be32(100) + "tEXtComment" + std::string(1, '\0') + "ab",
       true, ""},
      // A non-text chunk cut short is seeked over; the walk then ends.
      {"truncated image chunk", test::kPngSignature + good + test::be32(1000000) + "IDAT" + "xx", false,
       "a green field"},
      {"no IEND", test::kPngSignature + good, false, "a green field"},
      {"chunk without keyword end", test::png_file({test::png_chunk("tEXt", "Description"), good}), false,
       "a green field"},
      {"ztxt bad method",
       test::png_file({test::png_chunk("zTXt", test::bytes("Comment\0\x01") + test::zlib_compress("nope nope")), good}),
       false, "a green field"},
      {"ztxt corrupt stream", test::png_file({test::png_chunk("zTXt", test::bytes("Comment\0\0") + "garbage!"), good}),
       false, "a green field"},
      {"ztxt truncated stream",
       test::png_file({test::png_chunk(
           "zTXt", test::bytes("Comment\0\0") + test::zlib_compress("a long enough comment").substr(0, 8))}),
       false, ""},
      {"itxt bad flag", test::png_file({test::png_chunk("iTXt", test::bytes("Comment\0\x02\0en\0c\0text here")), good}),
       false, "a green field"},
      {"itxt missing language end", test::png_file({test::png_chunk("iTXt", test::bytes("Comment\0\0\0en"))}), false,
       ""},
      {"keyword not utf8", test::png_file({test::png_chunk("tEXt", test::bytes("Descr\xFFiption\0text text"))}), false,
       ""},
      {"unknown keyword", test::png_file({test::text_chunk("Workflow", "a prompt in the wrong place")}), false, ""},
      {"later chunk replaces earlier",
       test::png_file({test::text_chunk("Description", "first one"), test::text_chunk("description", "second one")}),
       false, "second one"},
  };
  for (const auto& c : cases) {
    const fs::path file = dir / "x.png";
    write_file(file, c.bytes);
    auto got = read_prompt_metadata(file, "image", Json(), {});
    EXPECT_EQ(!got.ok(), c.fails) << c.name;
    // An error result holds no prompt to look at, so the rows that should fail stop at the check
    // above.
    if (got.ok()) {
      EXPECT_EQ(got->prompt, c.prompt) << c.name;
    }
  }
  auto missing = read_prompt_metadata(dir / "missing.png", "image", Json(), {});
  ASSERT_FALSE(missing.ok());
  // The message has to name the file, so that a caller can tell which asset failed.
  EXPECT_NE(missing.error().joined().find("missing.png"), std::string::npos);
}

// Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. A
// reader that lost its guard would therefore hang this test instead of failing it.
TEST(ReadPromptMetadata, AFifoIsRefusedWithoutWaiting) {
  TempDir dir;
  const fs::path fifo = dir / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto got = read_prompt_metadata(fifo, "image", Json(), {});
  EXPECT_FALSE(got.ok());
}

// The budget counts the texts without their keywords. The first three leave out 6 + 7 + 9 = 22
// bytes against three full chunks, so kMax + 22 remain; model takes kMax - 6 and leaves 28.
// Caption with 29 is skipped although 28 of its bytes would fit, and comment with 28 brings the
// budget to zero.
TEST(ReadPngTextChunks, BudgetSkipsWholeTextsNeverCutsThem) {
  TempDir dir;
  // The limit is inclusive. Title comes to 5 + 1 + (kMax - 6) = kMax and is kept, while prompt,
  // with a keyword one letter longer and the same text length, comes to kMax + 1 and is dropped.
  const size_t kMax = 2097152;  // whole chunk data: keyword, zero byte, text
  // Three near-full texts leave kMax + 22 bytes of the 8 MiB budget, the
  // fourth leaves 28.
  const std::string png = test::png_file({
      test::text_chunk("title", std::string(kMax - 6, 't')), test::text_chunk("author", std::string(kMax - 7, 'a')),
      test::text_chunk("software", std::string(kMax - 9, 's')), test::text_chunk("model", std::string(kMax - 6, 'm')),
      test::text_chunk("caption", std::string(29, 'c')),       // longer than what is left
      test::text_chunk("prompt", std::string(kMax - 6, 'p')),  // chunk one byte over the limit
      test::text_chunk("comment", std::string(28, 'k')),       // uses the rest exactly
      test::text_chunk("description", "d"),                    // budget gone: skipped unread
  });
  write_file(dir / "big.png", png);
  const int fd = ::open((dir / "big.png").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The reader works on a descriptor that the test opened and closes itself. Closing it before the
  // assertions keeps it from leaking when one of them ends the test early.
  auto map = read_png_text_chunks(fd);
  ::close(fd);
  ASSERT_TRUE(map.ok()) << map.error().joined();
  // Title, author, software, model and comment. Comment comes after two skipped chunks, so a skip
  // neither ends the walk nor uses up budget.
  EXPECT_EQ(map->size(), 5u);
  EXPECT_EQ(map->count("title"), 1u);
  EXPECT_EQ(map->count("model"), 1u);
  EXPECT_EQ(map->count("comment"), 1u);
  EXPECT_EQ(map->count("caption"), 0u);
  EXPECT_EQ(map->count("prompt"), 0u);
  EXPECT_EQ(map->count("description"), 0u);
}

TEST(ReadPngTextChunks, DeflateBombsAreDroppedAndTheRestStillRead) {
  TempDir dir;
  // Each inflates to 16 MiB from about 16 KiB: over the chunk limit, dropped.
  const std::string bomb = test::ztxt_chunk("Comment", std::string(16u << 20, 'a'));
  // Forty bombs would come to 640 MiB if they were all inflated and kept. If dropped texts were
  // charged to the 8 MiB budget, the two chunks after them would be skipped as well.
  std::vector<std::string> chunks(40, bomb);
  chunks.push_back(test::ztxt_chunk("Caption", "small compressed caption"));
  chunks.push_back(test::text_chunk("Description", "still found after the bombs"));
  write_file(dir / "bomb.png", test::png_file(chunks));
  auto got = read_prompt_metadata(dir / "bomb.png", "image", Json(), {});
  ASSERT_TRUE(got.ok());
  // Both of the last chunks hold a usable text; Description is preferred over Caption although it
  // comes later in the file.
  EXPECT_EQ(got->prompt, "still found after the bombs");
}

// The order is full name plus .txt, then the stem with .txt, .prompt.txt and .json. A candidate
// equal to the file itself is left out, or x.txt would serve as its own sidecar. Only the last
// extension is removed, so b.tar.gz gives b.tar.txt, and the leading dot of .hidden does not start
// an extension. Without an extension the first two candidates are the same path, and the duplicate
// stays in the list.
TEST(SidecarPaths, CandidatesInOrderWithoutTheFileItself) {
  const struct {
    const char* path;
    std::vector<const char*> expected;
  } cases[] = {
      {"/a/cat.png", {"/a/cat.png.txt", "/a/cat.txt", "/a/cat.prompt.txt", "/a/cat.json"}},
      {"/a/x.txt", {"/a/x.txt.txt", "/a/x.prompt.txt", "/a/x.json"}},
      {"/a/x.json", {"/a/x.json.txt", "/a/x.txt", "/a/x.prompt.txt"}},
      {"/a/noext", {"/a/noext.txt", "/a/noext.txt", "/a/noext.prompt.txt", "/a/noext.json"}},
      {"/a/.hidden", {"/a/.hidden.txt", "/a/.hidden.txt", "/a/.hidden.prompt.txt", "/a/.hidden.json"}},
      {"/a/b.tar.gz", {"/a/b.tar.gz.txt", "/a/b.tar.txt", "/a/b.tar.prompt.txt", "/a/b.tar.json"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& p : sidecar_paths(c.path)) got.push_back(p.string());
    // The expected literals are turned into strings so that the two lists are compared by content
    // and in order.
    EXPECT_EQ(got, std::vector<std::string>(c.expected.begin(), c.expected.end())) << c.path;
  }
}

// Length is counted in characters, not bytes: "abcd" passes with four, while "猫猫" fails with two
// although it takes six bytes. The upper limit is 20000, and a longer text is rejected whole, not
// cut. Zero bytes are removed before the count, and the ideographic space U+3000 is trimmed like
// an ordinary one.
TEST(CleanMetadataText, AcceptsOnlyPromptShapedText) {
  // Upper-case hex digits, where the fixture table uses lower case; both must be recognised. A
  // "Job ID:" that no UUID follows is ordinary text and stays.
  const std::string job = "Job ID: 0A1B2C3D-0000-4000-8000-123456789ABC";
  const struct {
    std::string raw;
    std::optional<std::string> expected;
  } cases[] = {
      {"abc", std::nullopt},
      {"abcd", "abcd"},
      {"  \u3000 猫咪真可爱 \n", "猫咪真可爱"},
      {test::bytes("a\0b\0c\0d"), "abcd"},
      {"a castle at dusk --ar 16:9\n" + job + "  ", "a castle at dusk --ar 16:9"},
      {"Job ID: not-a-uuid at all", "Job ID: not-a-uuid at all"},
      {std::string(20000, 'x'), std::string(20000, 'x')},
      {std::string(20001, 'x'), std::nullopt},
      {"prompt with TC260PG inside", std::nullopt},
      {"猫猫", std::nullopt},
  };
  // Only the first 40 bytes go into the failure message, since two rows are about 20000 long.
  for (const auto& c : cases) EXPECT_EQ(clean_metadata_text(c.raw), c.expected) << c.raw.substr(0, 40);
}

TEST(PromptLines, StopAtNegativePromptOrSteps) {
  using Lines = std::vector<std::string>;
  // A stop line at the very start leaves no lines at all, so a parameters text without a prompt
  // does not give its settings as one.
  EXPECT_EQ(prompt_lines("Steps: 20\nnot reached"), Lines{});
  EXPECT_EQ(prompt_lines("a cat\r\nNegative prompt: dog"), Lines{"a cat"});
  // Without a stop line every line is kept, with the carriage return removed. The extra
  // parentheses keep the macro from splitting its arguments at the commas in the braces.
  EXPECT_EQ(prompt_lines("one\ntwo\r\nthree"), (Lines{"one", "two", "three"}));
  // Empty input gives an empty list, not a list with one empty line.
  EXPECT_EQ(prompt_lines(""), Lines{});
}

// Title and title fall on the same lower-case key and the later value stays. Count is a number, so
// it is dropped and not turned into text.
TEST(LowercaseStringMap, StringMembersUnderLowercaseNamesLaterWins) {
  const Json object = Json::parse(R"({"Title":"a","title":"b","Count":3,"ENCODER":"Lavf"})");
  EXPECT_EQ(lowercase_string_map(object), (MetadataMap{{"encoder", "Lavf"}, {"title", "b"}}));
  // The same object without its title: this is the filter that keeps a media title from being
  // stored as a prompt.
  EXPECT_EQ(format_tag_map(object), (MetadataMap{{"encoder", "Lavf"}}));
  // A value that is not an object gives an empty map instead of an error.
  EXPECT_TRUE(lowercase_string_map(Json::array()).empty());
}

// The description stands behind each prompt value, so getting it back means that the graph gave
// nothing and the walk moved on. Two unlinked texts are ambiguous and neither is chosen; a single
// one is taken, also from text_g. Text that opens like JSON but does not parse, or is nested
// 100000 deep, is not used as a prompt in its raw form.
TEST(WalkMetadataValue, ComfyGraphs) {
  const struct {
    const char* name;
    std::string prompt_value;
    std::optional<std::string> expected;
  } cases[] = {
      {"positive link", comfy_graph(), "a red fox"},
      {"two texts no link, walk goes on to description",
       R"({"1":{"inputs":{"text":"first text node"}},"2":{"inputs":{"text":"second text node"}}})", "the description"},
      {"single text node", R"({"9":{"inputs":{"text_g":"a lonely text_g"}},"2":{"inputs":{"seed":3}}})",
       "a lonely text_g"},
      {"link to a node without text does not lead further",
       R"({"1":{"inputs":{"positive":["2",0]}},"2":{"inputs":{"conditioning":["3",0]}},"3":{"inputs":{"text":"deep"}}})",
       "deep"},  // the second pass finds the one text node
      {"cyclic links", R"({"1":{"inputs":{"positive":["2",0]}},"2":{"inputs":{"positive":["1",0]}}})",
       "the description"},
      {"self link", R"({"1":{"inputs":{"positive":["1",0],"text":"loops to itself"}}})", "loops to itself"},
      {"wrong types everywhere", R"({"1":[],"2":{"inputs":[]},"3":{"inputs":{"positive":[5]}},"4":"x"})",
       "the description"},
      {"not an object", "{broken json", "the description"},
      {"too deep", "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}", "the description"},
      {"plain prompt", "  a plain prompt  ", "a plain prompt"},
  };
  for (const auto& c : cases) {
    MetadataMap map{{"prompt", c.prompt_value}, {"description", "the description"}};
    auto got = walk_metadata_value(map);
    // The result carries more than the prompt, so only that member is taken out for the
    // comparison; no result at all becomes nullopt.
    EXPECT_EQ(got ? std::optional<std::string>(got->prompt) : std::nullopt, c.expected) << c.name;
  }
}

// CreatorTool is stored under software, the same key that a PNG Software chunk gets. The first
// value found wins here, unlike PNG chunks, where a later one replaces it. Names are matched by
// case, so Title is ignored next to title. A packet that does not parse gives an empty map,
// without the fields that came before the error.
TEST(ReadXmpFields, FieldsOfTheFirstPacket) {
  const struct {
    const char* name;
    std::string text;
    MetadataMap expected;
  } cases[] = {
      {"description and creator tool",
       "junk before " + test::xmp_description("a foggy pier", "Flux Studio"),
       {{"description", "a foggy pier"}, {"software", "Flux Studio"}}},
      {"attributes untrimmed, first value wins",
       test::xmp_packet(R"(<rdf:Description xmlns:dc="d" dc:title=" attr title "><dc:title>elem</dc:title>)"
                        R"(</rdf:Description>)"),
       {{"title", " attr title "}}},
      {"element before its descendants' attributes",
       test::xmp_packet(R"(<a:description xmlns:a="a"><a:x description="inner"/>outer text</a:description>)"),
       {{"description", "outer text"}}},
      {"element without text gives way to the next",
       test::xmp_packet(R"(<a:title xmlns:a="a">  </a:title><a:title xmlns:a="a">second</a:title>)"),
       {{"title", "second"}}},
      {"rdf only packet",
       R"(<rdf:RDF xmlns:rdf="r"><rdf:Description xmlns:xmp="x" xmp:CreatorTool="tool"/></rdf:RDF>)",
       {{"software", "tool"}}},
      {"case sensitive names", test::xmp_packet(R"(<rdf:Description Title="no" title="yes"/>)"), {{"title", "yes"}}},
      {"no end marker", "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF>", {}},
      {"nothing", "plain text", {}},
      {"parse error", test::xmp_packet("<dc:title>unclosed"), {}},
      {"unbound prefix", "<x:xmpmeta><y:title>t</y:title></x:xmpmeta>", {}},
      {"entity reference without a dtd", test::xmp_packet("<title xmlns=\"t\">&bomb;</title>"), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_xmp_fields(c.text), c.expected) << c.name;
}

TEST(ReadXmpFields, DoctypeDeclarationsAreRefused) {
  // Expanded, the entity would give the title "aaaa", so an empty map shows that it was not used.
  const std::string doctype =
      "<rdf:RDF xmlns:rdf=\"r\"><!DOCTYPE x [<!ENTITY a \"aaaa\">]><title>&a;</title></rdf:RDF>";
  EXPECT_TRUE(read_xmp_fields(doctype).empty());
  // Laughs wrapped in a packet: the declaration alone ends the parse.
  std::string laughs = "<!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  // Each entity is ten references to the one before, and lol1 refers to the plain lol. lol9 would
  // thus expand to 10^9 copies, three billion characters, from a declaration of under a kilobyte.
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&lol" + (i > 1 ? std::to_string(i - 1) : std::string()) + ";";
    laughs += "\">";
  }
  laughs += "]>";
  EXPECT_TRUE(read_xmp_fields("<x:xmpmeta xmlns:x=\"m\">" + laughs + "<title>&lol9;</title></x:xmpmeta>").empty());
}

// Checks results only and sets no time limit; a walk that is too costly shows as a very slow run
// or an exhausted stack.
TEST(ReadXmpFields, HugeAndDeepPacketsStayCheap) {
  std::string deep = "<x:xmpmeta xmlns:x=\"m\">";
  // Only the innermost of the 200000 elements has text of its own, so the outer ones must give way
  // to it. A walk that called itself once per level would need as many stack frames.
  for (int i = 0; i < 200000; ++i) deep += "<description>";
  deep += "bottom";
  for (int i = 0; i < 200000; ++i) deep += "</description>";
  deep += "</x:xmpmeta>";
  EXPECT_EQ(read_xmp_fields(deep), (MetadataMap{{"description", "bottom"}}));

  std::string wide = "<x:xmpmeta xmlns:x=\"m\">";
  // Each of these titles holds a single space, which counts as no text, so the search has to pass
  // all 100000 before it reaches "end". The description is settled by the first attribute.
  for (int i = 0; i < 100000; ++i) wide += "<title description=\"d\"> </title>";
  wide += "<title>end</title></x:xmpmeta>";
  EXPECT_EQ(read_xmp_fields(wide), (MetadataMap{{"description", "d"}, {"title", "end"}}));
}

}  // namespace
}  // namespace tovi
