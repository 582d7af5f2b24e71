// Tool runs through a real tovi-core: toolboxRun sent directly and as a
// native job, over media that ffmpeg makes at test time and that addPaths
// adds. The installation's ffmpeg and ffprobe are a recording stand-in
// that notes each command line and runs Debian's programs, so the tests
// read the filter chains and command lines the run really used.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "shared/platform_texts.h"
#include "tests/core/toolbox/tool_library.h"

namespace tovi::test {
namespace {

// True when the wanted arguments stand next to each other in that order, which ties an option to
// its value: {"-crf", "24"} does not match a 24 that follows another option. std::search returns
// the end iterator when nothing matches.
bool has_sequence(const Args& args, const Args& wanted) {
  return std::search(args.begin(), args.end(), wanted.begin(), wanted.end()) != args.end();
}

// Used for failure messages only, so the trailing space does no harm.
std::string joined(const Args& args) {
  std::string text;
  for (const auto& a : args) text += a + " ";
  return text;
}

// An 80x80 image: the left half pure red, the right half pure blue.
bool make_red_blue(const fs::path& out) {
  return ffmpeg_make(out, "color=c=red:s=40x80,format=rgb24[l];color=c=blue:s=40x80,format=rgb24[r];[l][r]hstack",
                     {"-frames:v", "1"});
}

// The input's group, prompt and model are written straight into the database, so the checks can
// tell what the run copies to its output from what the import sets itself. The second run on the
// same input then shows how versions and the group carry on.
TEST(ToolRuns, ResizeImportsAnOutputWithVersionsAndASecondRunAddsTheThird) {
  TempDir dir;
  ASSERT_TRUE(make_jpeg(dir / "media" / "cat.jpg"));
  ToolLibrary t(dir.path());
  const int64_t input = t.add(dir / "media" / "cat.jpg");
  // Without a group of its own, the input shares a new one with its output.
  t.lib->exec("UPDATE assets SET grp=NULL,prompt='a cat',prompt_src='manual',model='m1',model_manual=1 WHERE id=?",
              {input});

  // A run answers with four lists. One input that succeeds fills created alone and leaves errors,
  // messages and exports as empty arrays, not as missing keys.
  const Json first = t.run("resize", Json::array({input}), {{"size", 48}});
  ASSERT_EQ(first["created"].size(), 1u) << first;
  EXPECT_EQ(first["errors"], Json::array());
  EXPECT_EQ(first["messages"], Json::array());
  EXPECT_EQ(first["exports"], Json::array());
  const int64_t made = first["created"][0];

  const auto names = t.products();
  ASSERT_EQ(names.size(), 1u);
  std::smatch match;
  // The three numbers joined by dashes are captured because the group below is built from the same
  // token. The extension is .png although the input is a JPEG.
  ASSERT_TRUE(std::regex_match(names[0], match, std::regex("cat · 图片缩放 ([0-9]+-[0-9]+-[0-9]+)\\.png"))) << names[0];
  const std::string token = match[1];

  const Json asset = t.lib->rows("SELECT path,kind,width,height,grp,grp_manual FROM assets WHERE id=?", {made})[0];
  EXPECT_EQ(asset["path"], (dir / "data" / "工具产物" / names[0]).string());
  EXPECT_EQ(asset["kind"], "image");
  EXPECT_EQ(asset["width"], 48);  // 96x64 scaled to a long edge of 48, probed on import
  EXPECT_EQ(asset["height"], 32);
  EXPECT_EQ(asset["grp"], "m:" + token);
  EXPECT_EQ(asset["grp_manual"], 1);
  // The input had its group cleared above, so finding the token here shows that the run writes to
  // the input's row as well as to the output's.
  EXPECT_EQ(t.lib->rows("SELECT grp FROM assets WHERE id=?", {input})[0]["grp"], "m:" + token);
  // The whole row is compared at once: the prompt and model come over together with the fields
  // that mark them as set by hand.
  EXPECT_EQ(t.lib->rows("SELECT prompt,prompt_src,model,model_manual FROM assets WHERE id=?", {made})[0],
            Json::parse(R"({"prompt":"a cat","prompt_src":"manual","model":"m1","model_manual":1})"));
  EXPECT_EQ(t.lib->count("SELECT count(*) FROM tool_results WHERE asset_id=? AND input_id=? AND tool='resize'",
                         {made, input}),
            1);
  // No work folder is left in the library folder.
  for (const auto& name : names_in(dir / "data")) EXPECT_FALSE(name.starts_with(".tool-")) << name;

  // Running again on the original input, not on the first output, gives that input a third version
  // instead of starting a new list.
  const Json second = t.run("resize", Json::array({input}), {{"size", 24}});
  ASSERT_EQ(second["created"].size(), 1u) << second;
  // The versions hang on the input's id. Number 1 is the original file, still linked at its own
  // path, and the two outputs follow as managed files.
  const auto versions = t.lib->rows(
      "SELECT ver_no,label,storage,path,tool_id FROM asset_versions WHERE asset_id=? ORDER BY ver_no", {input});
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(versions[0]["label"], "原件");
  EXPECT_EQ(versions[0]["storage"], "linked");
  EXPECT_EQ(versions[0]["path"], (dir / "media" / "cat.jpg").string());
  EXPECT_EQ(versions[0]["tool_id"], "");
  for (size_t i = 1; i < 3; ++i) {
    // Numbers start at 1 while the rows are indexed from 0, so row 1 holds version 2 and row 2
    // holds version 3.
    EXPECT_EQ(versions[i]["ver_no"], static_cast<int>(i + 1));
    EXPECT_EQ(versions[i]["label"], "图片缩放");
    EXPECT_EQ(versions[i]["storage"], "managed");
    EXPECT_EQ(versions[i]["tool_id"], "resize");
  }
  // The second output joins the group the first run made.
  EXPECT_EQ(t.lib->rows("SELECT grp FROM assets WHERE id=?", {second["created"][0]})[0]["grp"], "m:" + token);
  EXPECT_EQ(t.lib->core.finish().exit_code, 0);
}

// Several inputs make one output, so there is no single original to take a version, a group or a
// prompt from. What the output does take over is the projects and tags of its inputs.
TEST(ToolRuns, CollageOfThreeLinksEveryInputAndMakesNoGroup) {
  TempDir dir;
  ToolLibrary t(dir.path());
  Json ids = Json::array();
  const char* colours[] = {"red", "green", "blue"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(make_png(dir / "media" / ("c" + std::to_string(i) + ".png"), colours[i]));
    ids.push_back(t.add(dir / "media" / ("c" + std::to_string(i) + ".png")));
  }
  t.lib->exec("INSERT INTO projects(name) VALUES('合集')");
  // The project goes to the second input only and the tag to the third only. The output having one
  // of each below therefore shows that it collects from every input and not just from the first.
  t.lib->exec("INSERT INTO asset_projects VALUES(?,(SELECT id FROM projects WHERE name='合集'))", {ids[1]});
  t.lib->exec("INSERT INTO tags(name) VALUES('参考')");
  t.lib->exec("INSERT INTO asset_tags VALUES(?,(SELECT id FROM tags WHERE name='参考'))", {ids[2]});

  // Marks the present end of the command log, so that tool_runs(before) returns the collage's own
  // commands without those logged earlier.
  const size_t before = t.log_lines();
  const Json result = t.run("collage", ids, {{"layout", "row"}, {"cell", 64}});
  ASSERT_EQ(result["created"].size(), 1u) << result;
  const int64_t made = result["created"][0];
  // One result row for each input, all pointing to the same output.
  EXPECT_EQ(t.lib->count("SELECT count(*) FROM tool_results WHERE asset_id=? AND tool='collage'", {made}), 3);
  const Json asset = t.lib->rows("SELECT grp_manual,width,height FROM assets WHERE id=?", {made})[0];
  // Compared with "not 1" so that the check holds for a null as well as for 0.
  EXPECT_NE(asset["grp_manual"], 1);  // the run sets no group
  EXPECT_EQ(t.lib->count("SELECT count(*) FROM assets WHERE grp LIKE 'm:%'"), 0);
  EXPECT_EQ(t.lib->count("SELECT count(*) FROM assets WHERE prompt IS NOT NULL"), 0);
  // Three cells of 64 side by side give 192 by 64.
  EXPECT_EQ(asset["width"], 192);
  EXPECT_EQ(asset["height"], 64);
  EXPECT_EQ(t.lib->count("SELECT count(*) FROM asset_projects WHERE asset_id=?", {made}), 1);
  EXPECT_EQ(t.lib->count("SELECT count(*) FROM asset_tags WHERE asset_id=?", {made}), 1);
  EXPECT_EQ(t.lib->count("SELECT count(*) FROM asset_versions"), 0);
  const auto names = t.products();
  ASSERT_EQ(names.size(), 1u);
  // The product takes its stem from the first input in the list, c0.
  EXPECT_TRUE(names[0].starts_with("c0 · 拼图 ")) << names[0];
  // One chunk: one ffmpeg command with every input.
  const auto runs = t.tool_runs(before);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(has_sequence(runs[0], {"-map", "[out]"}));
  EXPECT_EQ(std::count(runs[0].begin(), runs[0].end(), "-i"), 3);
  EXPECT_EQ(t.lib->core.finish().exit_code, 0);
}

// The palette tool makes no asset: its files are listed under exports and its text under messages.
// Both halves of the image cover 3200 pixels, and blue is expected before red in the message, the
// GPL file and the ASE file alike.
TEST(ToolRuns, PaletteOfRedAndBlueWritesExactFiles) {
  TempDir dir;
  ASSERT_TRUE(make_red_blue(dir / "media" / "rb.png"));
  ToolLibrary t(dir.path());
  const int64_t input = t.add(dir / "media" / "rb.png");
  const Json result = t.run("palette", Json::array({input}));
  EXPECT_EQ(result["created"], Json::array());
  EXPECT_EQ(result["messages"], Json::array({"rb.png\n已保存 ASE 和 GPL 色板\n#0000FF #FF0000"}));
  // An assertion, since the two entries are indexed right after: the ASE file first, then the GPL
  // file with the same stem.
  ASSERT_EQ(result["exports"].size(), 2u) << result;
  const fs::path ase = result["exports"][0].get<std::string>();
  const fs::path gpl = result["exports"][1].get<std::string>();
  EXPECT_EQ(ase.parent_path(), dir / "data" / "调色板");
  EXPECT_EQ(ase.extension(), ".ase");
  EXPECT_EQ(gpl.stem(), ase.stem());
  EXPECT_EQ(read_file(gpl),
            "GIMP Palette\nName: ToviDesign\nColumns: 8\n# Local image colors\n0 0 255\t#0000FF\n255 0 0\t#FF0000\n");

  // Header, then per colour: type 1, length 36, 8 units of "Color k\0",
  // "RGB ", three big-endian floats (0 or 1) and type 2.
  auto block = [](char k, const std::string& rgb) {
    // The explicit length of 8 is needed because the literal holds zero bytes, and a plain C
    // string would end at the first one. The block length of 36 counts what follows it: 2 bytes of
    // name length, 16 of name, 4 of "RGB ", 12 of floats and 2 of type.
    std::string b = std::string("\x00\x01\x00\x00\x00\x24\x00\x08", 8);
    // Each character becomes a big-endian UTF-16 unit, a zero byte and then the letter. "Color 1"
    // has 7 characters, and the two zero bytes added next are the terminator that makes it 8
    // units.
    for (char c : std::string("Color ") + k) b += std::string{'\0', c};
    b += std::string("\x00\x00", 2) + "RGB " + rgb + std::string("\x00\x02", 2);
    return b;
  };
  const std::string zero("\x00\x00\x00\x00", 4);
  // 1.0 as a big-endian IEEE 754 float has the bytes 3f 80 00 00.
  const std::string one("\x3f\x80\x00\x00", 4);
  // The 12 bytes of header are the signature, version 1.0 and a block count of 2. Blue is colour
  // 1, so its block has the float 1 in the last place, and red has it in the first.
  const std::string expected = std::string("ASEF\x00\x01\x00\x00\x00\x00\x00\x02", 12) + block('1', zero + zero + one) +
                               block('2', one + zero + zero);
  EXPECT_EQ(read_file(ase), expected);
  EXPECT_EQ(t.lib->core.finish().exit_code, 0);
}

// The command lines of one run each, read from the recording stand-in.
TEST(ToolRuns, FilterChainsAndCommandLines) {
  TempDir dir;
  const fs::path media = dir / "media";
  // Large enough for the default edge of 1024 to shrink it, small enough to
  // crop and encode quickly.
  ASSERT_TRUE(make_png(media / "wide.png", "gray", "1600x1200"));
  // RGB from the start: a YUV source would round the odd size down.
  ASSERT_TRUE(ffmpeg_make(media / "odd.png", "color=c=gray:s=401x301,format=rgb24", {"-frames:v", "1"}));
  ASSERT_TRUE(make_jpeg(media / "photo.jpg"));
  // Four seconds long, so the GIF case's default of 3 seconds is a real cut and not the whole
  // clip.
  ASSERT_TRUE(ffmpeg_make(media / "clip.mp4", "testsrc=s=64x48:d=4:r=10", {"-pix_fmt", "yuv420p"}));
  // The labels out0 and out1 make the lavfi input deliver a picture stream and a sound stream from
  // one graph, which the audio cases need.
  ASSERT_TRUE(ffmpeg_make(media / "talk.mp4", "testsrc=s=64x48:d=2:r=10[out0];sine=d=2[out1]",
                          {"-pix_fmt", "yuv420p", "-c:a", "aac"}));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(make_png(media / ("g" + std::to_string(i) + ".png"), "white", "40x30"));
  ToolLibrary t(dir.path());
  std::map<std::string, int64_t> id;
  for (const char* name : {"wide.png", "odd.png", "photo.jpg", "clip.mp4", "talk.mp4"}) id[name] = t.add(media / name);
  Json grid = Json::array();
  for (int i = 0; i < 5; ++i) grid.push_back(t.add(media / ("g" + std::to_string(i) + ".png")));
  // The first three of the five grid images, shared by the row collages here and after the loop.
  Json three = Json::array({grid[0], grid[1], grid[2]});

  // Options a row leaves out show the tool's defaults. For resize, 1600x1200 with none shrinks to
  // 1024x768; 50 percent of 401x301 is 200.5 by 150.5, which rounds up to 201x151; and dimensions
  // mode with only a size of 300 keeps a default height of 768 and ignores the proportions.
  struct Case {
    const char* tool;
    Json ids;
    Json options;
    Args present;      // consecutive arguments of the tool's ffmpeg run
    // Empty by default, so most rows can omit it. The crop row without options uses it to show
    // that nothing to crop or turn means no "-vf" at all.
    Args absent = {};  // arguments the run must not hold
  };
  // Preset crops are centred: "wide" takes 1600x900 from 1600x1200 at y = (1200-900)/2 = 150, and
  // "portrait" takes 900x1200 at x = (1600-900)/2 = 350. A custom crop fills a missing size with
  // what is left, so y 200.4 rounds to 200 and the height becomes 1200-200 = 1000. Turning by 180
  // is written as two flips, with the asked flip after them. A rotate of "90" as text adds
  // transpose=clock, while the row with the number 90 expects the flip alone.
  const Case cases[] = {
      {"resize", {id["wide.png"]}, Json::object(), {"-vf", "scale=1024:768:flags=lanczos"}},
      {"resize", {id["odd.png"]}, {{"mode", "percent"}, {"size", 50}}, {"-vf", "scale=201:151:flags=lanczos"}},
      {"resize", {id["wide.png"]}, {{"mode", "dimensions"}, {"size", "300"}}, {"-vf", "scale=300:768:flags=lanczos"}},
      {"crop", {id["wide.png"]}, {{"crop", "wide"}}, {"-vf", "crop=1600:900:0:150:exact=1"}},
      {"crop", {id["wide.png"]}, {{"crop", "portrait"}}, {"-vf", "crop=900:1200:350:0:exact=1"}},
      {"crop",
       {id["wide.png"]},
       {{"crop", "square"}, {"rotate", "90"}},
       {"-vf", "crop=1200:1200:200:0:exact=1,transpose=clock"}},
      {"crop", {id["wide.png"]}, {{"crop", "custom"}}, {"-vf", "crop=1600:1200:0:0:exact=1"}},
      {"crop",
       {id["wide.png"]},
       {{"crop", "custom"}, {"x", 100}, {"y", "200.4"}, {"width", 1000}},
       {"-vf", "crop=1000:1000:100:200:exact=1"}},
      {"crop", {id["photo.jpg"]}, {{"rotate", "180"}, {"flip", "horizontal"}}, {"-vf", "hflip,vflip,hflip"}},
      {"crop", {id["photo.jpg"]}, {{"rotate", 90}, {"flip", "vertical"}}, {"-vf", "vflip"}},
      {"crop", {id["photo.jpg"]}, Json::object(), {"-frames:v", "1", "-c:v", "png", "-threads:v", "1"}, {"-vf"}},
      {"collage",
       three,
       {{"layout", "row"}, {"cell", 512}},
       {"-filter_complex_threads", "1", "-threads", "1", "-max_pixels", "80000000"}},
      {"collage",
       grid,
       Json::object(),
       {"-map", "[out]", "-frames:v", "1", "-threads:v", "1", "-c:v", "png", "-update", "1"}},
      {"compress", {id["photo.jpg"]}, Json::object(), {"-frames:v", "1", "-q:v", "8"}},
      {"compress", {id["photo.jpg"]}, {{"quality", 99.5}}, {"-q:v", "2"}},
      {"compress", {grid[0]}, {{"quality", 500}}, {"-frames:v", "1", "-compression_level", "9"}},
      {"convert", {id["photo.jpg"]}, {{"format", "webp"}, {"quality", 70}}, {"-c:v", "libwebp", "-quality", "70"}},
      {"video",
       {id["clip.mp4"]},
       Json::object(),
       {"-map", "0:v:0", "-map", "0:a?", "-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2", "-c:v", "libx264", "-crf", "24",
        "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags", "+faststart"}},
      {"trim", {id["talk.mp4"]}, {{"start", 0.5}, {"end", 2}, {"crf", 30.4}}, {"-t", "1.5", "-map", "0:v:0"}},
      {"gif",
       {id["clip.mp4"]},
       Json::object(),
       {"-t", "3", "-an", "-filter_complex",
        "fps=12,scale=640:-1:flags=lanczos,split[a][b];[a]palettegen[p];[b][p]paletteuse", "-loop", "0"}},
      {"audio", {id["talk.mp4"]}, {{"audio", "wav"}}, {"-vn", "-map", "0:a:0", "-c:a", "pcm_s16le"}},
      {"audio", {id["talk.mp4"]}, Json::object(), {"-vn", "-map", "0:a:0", "-c:a", "aac"}},
      {"frame", {id["clip.mp4"]}, {{"start", 1}}, {"-ss", "1"}},
  };
  // Some rows pin a derived value. Trim from 0.5 to 2 must pass the duration 1.5, not the end
  // time, and a JPEG quality of 99.5 comes out as "-q:v 2". The PNG row sends a quality of 500 and
  // still succeeds with a fixed compression level.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + to_compact(c.options));
    const size_t before = t.log_lines();
    const Json result = t.run(c.tool, c.ids, c.options);
    EXPECT_EQ(result["errors"], Json::array());
    // A compressed copy that is not smaller is a message instead.
    EXPECT_EQ(result["created"].size() + result["messages"].size(), 1u) << result;
    const auto runs = t.tool_runs(before);
    // One command for one chunk. A second ffmpeg run, or none, would make the checks on the first
    // one meaningless.
    ASSERT_EQ(runs.size(), 1u);
    const Args& args = runs.front();
    EXPECT_TRUE(has_sequence(args, c.present)) << joined(args);
    for (const auto& word : c.absent) EXPECT_EQ(std::count(args.begin(), args.end(), word), 0) << joined(args);
    EXPECT_EQ(args[0], "-nostdin");
    // Library files are read as files only, never as a protocol or a pattern.
    EXPECT_TRUE(has_sequence(args, {"-protocol_whitelist", "file"})) << joined(args);
  }

  // The collage graphs: a row of three, and five in the default grid.
  const size_t before = t.log_lines();
  // Both collages run again after one log mark, so the two graphs come out in this order: the row
  // first, the grid second.
  t.run("collage", three, {{"layout", "row"}, {"cell", 512}});
  t.run("collage", grid, Json::object());
  const auto runs = t.tool_runs(before);
  // The graph is the argument right after "-filter_complex". The loop stops one short of the end
  // so that reading the next argument stays in range.
  std::vector<std::string> graphs;
  for (const Args& args : runs)
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "-filter_complex") graphs.push_back(args[i + 1]);
  ASSERT_EQ(graphs.size(), 2u);
  EXPECT_TRUE(
      graphs[0].starts_with("[0:v]format=rgba,scale=512:512:force_original_aspect_ratio=decrease:flags=lanczos,"
                            "pad=512:512:(ow-iw)/2:(oh-ih)/2:color=0x00000000,setsar=1[t0];"))
      << graphs[0];
  // Cells stand 512 apart in the row, at x = 0, 512 and 1024, all at y = 0.
  EXPECT_TRUE(graphs[0].ends_with(";[t0][t1][t2]xstack=inputs=3:layout=0_0|512_0|1024_0:fill=0x00000000[out]"))
      << graphs[0];
  // Five images in the default grid take three columns: three cells in the first row and two in
  // the second, at y = 512. The sixth place is left to the transparent fill.
  EXPECT_TRUE(graphs[1].ends_with("xstack=inputs=5:layout=0_0|512_0|1024_0|0_512|512_512:fill=0x00000000[out]"))
      << graphs[1];
  // The newest asset is the grid collage, and it measures three cells of 512 across and two down,
  // 1536x1024, with the empty place included.
  const Json made = t.lib->rows("SELECT width,height FROM assets ORDER BY id DESC LIMIT 1")[0];
  EXPECT_EQ(made["width"], 1536);
  EXPECT_EQ(made["height"], 1024);
  EXPECT_EQ(t.lib->core.finish().exit_code, 0);
}

// Two kinds of failure are kept apart. A request that is wrong as a whole is answered with an
// error and starts nothing, while a problem found when a chunk is prepared is an entry in the
// result's errors list and the request itself succeeds.
TEST(ToolRuns, FailuresOfRunsAndOfChunks) {
  TempDir dir;
  const fs::path media = dir / "media";
  ASSERT_TRUE(make_png(media / "a.png", "gray", "400x300"));
  ASSERT_TRUE(ffmpeg_make(media / "b.bmp", "color=c=red:s=16x16", {"-frames:v", "1"}));
  ASSERT_TRUE(make_mp4(media / "clip.mp4"));
  ToolLibrary t(dir.path());
  const int64_t a = t.add(media / "a.png");
  const int64_t b = t.add(media / "b.bmp");
  const int64_t clip = t.add(media / "clip.mp4");

  // Refused before any chunk: the reply's error.
  struct RunCase {
    const char* tool;
    Json ids;
    Json options;
    const char* error;
  };
  Json many = Json::array();
  // One more than the limit of 1000. It is the same id each time, so the length of the list as
  // sent is what counts, repeats included.
  for (int i = 0; i < 1001; ++i) many.push_back(a);
  // A single bad id refuses the whole selection, even beside a valid one: the text "2" and the
  // number 1.5 are not taken as ids. An id that no asset has is named in the error. Option values
  // are matched exactly, so "WAV" is refused where "wav" is allowed.
  const RunCase refused[] = {
      {"resize", Json::object(), Json::object(), "需要选中素材"},
      {"resize", Json::array(), Json::object(), "每次可选择 1–1000 项"},
      {"resize", many, Json::object(), "每次可选择 1–1000 项"},
      {"resize", Json::array({a, "2"}), Json::object(), "素材 ID 无效"},
      {"resize", Json::array({1.5}), Json::object(), "素材 ID 无效"},
      {"resize", Json::array({999}), Json::object(), "所选素材不存在或离线: 素材 ID 999"},
      {"resize", Json::array({clip}), Json::object(), "选区包含该工具不支持的素材"},
      {"convert", Json::array({a}), {{"format", "bmp"}}, "未知的工具选项"},
      {"audio",
       Json::array({clip}),
       {{"audio", "WAV"}},
       "未知的工具选项: 选项 audio 的值 WAV 不在可选值 m4a、wav 之中"},
      // Option names a tool does not read, and words its text options do
      // not take, are refused with the option and what it allows.
      {"trim", Json::array({clip}), {{"time", 5}}, "不支持的选项: 视频截取没有选项 time，可用的选项：start、end、crf"},
      {"palette", Json::array({a}), {{"x", 1}}, "不支持的选项: 提取调色板没有选项 x，此工具没有可设置的选项"},
      {"resize",
       Json::array({a}),
       {{"mode", "sideways"}},
       "不支持的选项: 选项 mode 的值 sideways 不在可选值 edge、dimensions、percent 之中"},
      {"crop",
       Json::array({a}),
       {{"rotate", "45"}},
       "不支持的选项: 选项 rotate 的值 45 不在可选值 0、90、180、270 之中"},
      {"collage",
       Json::array({a, b}),
       {{"layout", "ring"}},
       "不支持的选项: 选项 layout 的值 ring 不在可选值 row、column、grid 之中"},
      {"erase", Json::array({a, b}), Json::object(), kVisionHelperMissing},
  };
  for (const RunCase& c : refused) {
    // Cut to 40 characters, as the case with 1001 ids would otherwise flood the trace.
    SCOPED_TRACE(std::string(c.tool) + " " + to_compact(c.ids).substr(0, 40));
    const size_t before = t.log_lines();
    const std::string error = t.lib->error("toolboxRun", Json::array({c.tool, c.ids, c.options}));
    // Only the start is compared, which lets a row leave out the details that follow, as the "bmp"
    // row does.
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    // Refusing must come before any work: no ffmpeg command was logged since the mark.
    EXPECT_TRUE(t.tool_runs(before).empty());
  }
  EXPECT_TRUE(t.products().empty());

  // Failing chunks: "name：message" entries, nothing created.
  const RunCase failing[] = {
      {"resize", Json::array({a}), {{"mode", "dimensions"}, {"size", 20000}, {"height", 5000}}, "输出尺寸超过安全上限"},
      {"crop", Json::array({a}), {{"crop", "custom"}, {"x", 400}}, "参数 x 必须在 0 和 399 之间"},
      {"crop", Json::array({a}), {{"crop", "custom"}, {"x", true}}, "请输入数值"},
      {"crop", Json::array({a}), {{"crop", "custom"}, {"x", "ten"}}, "invalid float literal"},
      {"compress", Json::array({b}), Json::object(), "不支持此原格式压缩，请使用格式转换"},
      {"collage", Json::array({a}), Json::object(), "拼图需要2–64张图片"},
      {"trim", Json::array({clip}), {{"start", 5}, {"end", 5}}, "结束时间应晚于开始时间"},
      {"trim", Json::array({clip}), {{"start", 5}}, "结束时间应晚于开始时间"},
      {"video", Json::array({clip}), {{"end", 100000}}, "参数 end 必须在 0 和 86400 之间"},
      {"video", Json::array({clip}), {{"crf", 50}}, "参数 crf 必须在 12 和 44 之间"},
  };
  // These options pass the check of names and words and fail on their values. A crop at x 400 in
  // an image 400 wide leaves no pixel, so the largest x is 399. Trim with a start of 5 and no end
  // fails just like an end of 5, because the default end is not later than that.
  for (const RunCase& c : failing) {
    SCOPED_TRACE(std::string(c.tool) + " " + to_compact(c.options));
    const Json result = t.run(c.tool, c.ids, c.options);
    EXPECT_EQ(result["created"], Json::array());
    // The entry is prefixed with the file name of the input, found here by comparing the id the
    // row was built with.
    const std::string name = c.ids[0] == a ? "a.png" : c.ids[0] == b ? "b.bmp" : "clip.mp4";
    EXPECT_EQ(result["errors"], Json::array({name + "：" + c.error})) << result;
  }
  // A converted BMP works where compressing it does not.
  EXPECT_EQ(t.run("convert", Json::array({b}), {{"format", "png"}})["created"].size(), 1u);
  // The converted BMP is the only product, so none of the failing chunks above left a file behind.
  EXPECT_EQ(t.products().size(), 1u);
  EXPECT_EQ(t.lib->core.finish().exit_code, 0);
}

// The tools compare the request with the clip's length and streams first, so the user gets a
// message that names the problem and the real length instead of ffmpeg's own output or an empty
// file.
TEST(ToolRuns, VideoToolsRefuseWhatTheClipDoesNotHoldBeforeFfmpegRuns) {
  TempDir dir;
  const fs::path media = dir / "media";
  // Two seconds of picture without sound, and two with sound.
  ASSERT_TRUE(ffmpeg_make(media / "mute.mp4", "testsrc=s=64x48:d=2:r=10", {"-pix_fmt", "yuv420p"}));
  ASSERT_TRUE(ffmpeg_make(media / "talk.mp4", "testsrc=s=64x48:d=2:r=10[out0];sine=d=2[out1]",
                          {"-pix_fmt", "yuv420p", "-c:a", "aac"}));
  ToolLibrary t(dir.path());
  const int64_t mute = t.add(media / "mute.mp4");
  const int64_t talk = t.add(media / "talk.mp4");

  struct Case {
    const char* tool;
    int64_t id;
    Json options;
    const char* error;  // the chunk's errors entry; none: the run makes one asset
  };
  // The start must lie before the end of the clip: 2 is already refused for a clip of 2 seconds,
  // since no picture is left to cut. Only the start is held to this, and an end of 30 is accepted.
  const Case cases[] = {
      {"trim", mute, {{"start", 20}, {"end", 30}}, "mute.mp4：开始时间 20 秒不在视频之内：这段视频只有 2 秒"},
      {"trim", talk, {{"start", 2}, {"end", 3}}, "talk.mp4：开始时间 2 秒不在视频之内：这段视频只有 2 秒"},
      {"gif", mute, {{"start", 2.5}, {"end", 4}}, "mute.mp4：开始时间 2.5 秒不在视频之内：这段视频只有 2 秒"},
      {"frame", mute, {{"start", 9}}, "mute.mp4：开始时间 9 秒不在视频之内：这段视频只有 2 秒"},
      {"audio", mute, Json::object(), "mute.mp4：这段视频没有音轨，无法提取音频"},
      {"audio", mute, {{"audio", "wav"}}, "mute.mp4：这段视频没有音轨，无法提取音频"},
      // The range's end past the clip's end still cuts what there is.
      {"trim", mute, {{"start", 1}, {"end", 30}}, nullptr},
      {"audio", talk, Json::object(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + to_compact(c.options));
    const size_t before = t.log_lines();
    // Counted anew for each case, because the rows that succeed add products to the same folder.
    const size_t products = t.products().size();
    const Json result = t.run(c.tool, Json::array({c.id}), c.options);
    if (c.error) {
      EXPECT_EQ(result["errors"], Json::array({c.error})) << result;
      EXPECT_EQ(result["created"], Json::array());
      // An empty log since the mark proves that the refusal came from the check and not from a
      // failed ffmpeg run.
      EXPECT_TRUE(t.tool_runs(before).empty());
      EXPECT_EQ(t.products().size(), products);
    } else {
      EXPECT_EQ(result["errors"], Json::array()) << result;
      EXPECT_EQ(result["created"].size(), 1u) << result;
    }
  }
  // The two clips added above plus one output from each of the two rows that succeed.
  EXPECT_EQ(t.lib->rows("SELECT count(*) AS n FROM assets")[0]["n"], 4);
  EXPECT_EQ(t.lib->core.finish().exit_code, 0);
}

TEST(ToolRuns, FormatsAndAwkwardNames) {
  TempDir dir;
  const fs::path media = dir / "media";
  // With "-update 1" ffmpeg writes to the name as it stands. Without it the image writer would
  // expand %03d to a frame number, and the file with the awkward name would not exist.
  ASSERT_TRUE(ffmpeg_make(media / "shot%03d.png", "testsrc=s=64x48", {"-frames:v", "1", "-update", "1"}));
  // Half transparent, so that the AVIF case has an alpha plane worth keeping.
  ASSERT_TRUE(ffmpeg_make(media / "alpha.png", "color=c=red@0.5:s=32x32,format=rgba", {"-frames:v", "1"}));
  ASSERT_TRUE(ffmpeg_make(media / "web.webp", "testsrc=s=64x48", {"-frames:v", "1"}));
  ASSERT_TRUE(ffmpeg_make(media / "anim.gif", "testsrc=s=32x32:d=0.3:r=10"));
  ASSERT_TRUE(ffmpeg_make(media / "talk.mp4", "testsrc=s=64x48:d=1:r=10[out0];sine=d=1[out1]",
                          {"-pix_fmt", "yuv420p", "-c:a", "aac"}));
  ASSERT_TRUE(make_mp4(media / "silent.mp4"));
  ToolLibrary t(dir.path());

  // A name that reads like an image sequence is that one file, in the run
  // and in the probe of the imported output whose stem keeps the pattern.
  const int64_t shot = t.add(media / "shot%03d.png");
  const Json resized = t.run("resize", Json::array({shot}), {{"size", 32}});
  ASSERT_EQ(resized["created"].size(), 1u) << resized;
  const Json out = t.lib->rows("SELECT name,width,height FROM assets WHERE id=?", {resized["created"][0]})[0];
  EXPECT_TRUE(out["name"].get<std::string>().starts_with("shot%03d · 图片缩放 ")) << out;
  // 64x48 brought to a long edge of 32 gives 32x24. Having a size at all shows that the imported
  // file with %03d in its name could be probed.
  EXPECT_EQ(out["width"], 32);
  EXPECT_EQ(out["height"], 24);

  // AVIF carries the colour picture and the alpha plane as two streams.
  const Json avif = t.run("convert", Json::array({t.add(media / "alpha.png")}), {{"format", "avif"}, {"quality", 80}});
  // Stops here on failure, since the path lookup reads the first created id.
  ASSERT_EQ(avif["created"].size(), 1u) << avif;
  const std::string avif_path =
      t.lib->rows("SELECT path FROM assets WHERE id=?", {avif["created"][0]})[0]["path"].get<std::string>();
  EXPECT_TRUE(avif_path.ends_with(".avif"));
  // Debian's demuxer shows only the primary image; the file names its
  // alpha plane as an auxiliary image.
  EXPECT_NE(read_file(avif_path).find("urn:mpeg:mpegB:cicp:systems:auxiliary:alpha"), std::string::npos);
  // The log is read from its beginning, so it also holds the resize run. One matching command
  // among them is enough.
  bool two_streams = false;
  for (const Args& args : t.tool_runs())
    two_streams = two_streams || has_sequence(args, {"-map", "[m]", "-map", "[a]", "-c:v", "libaom-av1", "-cpu-used",
                                                     "6", "-crf", "13", "-still-picture", "1"});
  EXPECT_TRUE(two_streams);

  // WebP compressed in its own format; a GIF cannot be.
  const Json webp = t.run("compress", Json::array({t.add(media / "web.webp")}), {{"quality", 10}});
  EXPECT_EQ(webp["errors"], Json::array()) << webp;
  // Either outcome is right: a smaller copy becomes an asset, and one that is not smaller becomes
  // a message. What matters is that WebP is accepted without an error.
  EXPECT_EQ(webp["created"].size() + webp["messages"].size(), 1u) << webp;
  EXPECT_EQ(t.run("compress", Json::array({t.add(media / "anim.gif")}))["errors"],
            Json::array({"anim.gif：不支持此原格式压缩，请使用格式转换"}));

  // Video with and without sound; the sound alone as an audio asset.
  const int64_t talk = t.add(media / "talk.mp4");
  const int64_t silent = t.add(media / "silent.mp4");
  // The silent clip must work too: the video tool maps its sound as "0:a?", where the question
  // mark makes the stream optional.
  for (const int64_t video : {talk, silent}) {
    const Json made = t.run("video", Json::array({video}));
    EXPECT_EQ(made["created"].size(), 1u) << made;
  }
  const Json gif = t.run("gif", Json::array({silent}), {{"end", 0.5}});
  EXPECT_EQ(gif["created"].size(), 1u) << gif;
  const Json audio = t.run("audio", Json::array({talk}));
  ASSERT_EQ(audio["created"].size(), 1u) << audio;
  // The kind and extension are read back from the library, so they show what the import made of
  // the file.
  const Json sound = t.lib->rows("SELECT kind,ext FROM assets WHERE id=?", {audio["created"][0]})[0];
  EXPECT_EQ(sound["kind"], "audio");
  EXPECT_EQ(sound["ext"], "m4a");
  EXPECT_EQ(t.lib->core.finish().exit_code, 0);
}

TEST(ToolRuns, AnAssetTrashedWhileItsToolRunsLeavesNothing) {
  TempDir dir;
  ASSERT_TRUE(make_png(dir / "media" / "slow.png"));
  ToolLibrary t(dir.path(), {{"TOVI_TEST_PAUSE_ON", "slow.png"}, {"TOVI_TEST_PAUSE_SECONDS", "3"}});
  const int64_t input = t.add(dir / "media" / "slow.png");
  // Taken after the add, so the comparison at the end covers only what the run and the trashing
  // do.
  const int64_t assets = t.lib->count("SELECT count(*) FROM assets");
  // Armed after the add, so the pause that is waited for belongs to the tool and not to the
  // import.
  t.arm_pause();

  const int64_t job = t.start_job("resize", Json::array({input}));
  // Trashing any earlier could reach the core before the chunk has begun, and the request would
  // then fail for a different reason.
  ASSERT_TRUE(eventually([&] { return !t.paused().empty(); }));
  t.lib->result("trash", Json::array({Json::array({input})}));
  const Json status = t.finished_job(job);
  // The job itself counts as done: losing the input is an error of that chunk, not of the job.
  EXPECT_EQ(status["state"], "done") << status;
  EXPECT_EQ(status["result"]["created"], Json::array());
  EXPECT_EQ(status["result"]["errors"], Json::array({"slow.png：处理期间原素材已被移除"})) << status;
  EXPECT_EQ(t.products(), std::vector<std::string>());
  // The same count as before means that no output was added and also that trashing keeps the
  // input's row.
  EXPECT_EQ(t.lib->count("SELECT count(*) FROM assets"), assets);
  EXPECT_EQ(t.lib->count("SELECT count(*) FROM tool_results"), 0);
  EXPECT_EQ(t.lib->count("SELECT count(*) FROM asset_versions"), 0);
  EXPECT_EQ(t.lib->core.finish().exit_code, 0);
}

// Ten inputs make ten chunks, and the pause on the third fixes the point of the cancel. What was
// finished by then must be kept and reported, although the job ends as cancelled.
TEST(ToolRuns, AJobCancelledInItsThirdChunkAnswersTheFirstThree) {
  TempDir dir;
  ToolLibrary t(dir.path(), {{"TOVI_TEST_PAUSE_ON", "img03.png"}, {"TOVI_TEST_PAUSE_SECONDS", "2"}});
  Json ids = Json::array();
  for (int i = 1; i <= 10; ++i) {
    // Numbers are padded to two digits, so that i = 3 gives img03.png, the name the pause waits
    // for, and i = 10 gives img10.png.
    const fs::path file = dir / "media" / ("img" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".png");
    ASSERT_TRUE(make_png(file, "orange", "20x20"));
    ids.push_back(t.add(file));
  }
  t.arm_pause();
  const int64_t job = t.start_job("resize", ids, {{"size", 10}});
  ASSERT_TRUE(eventually([&] { return !t.paused().empty(); }));
  // The third chunk is still running, so only the first two count as completed.
  EXPECT_EQ(t.lib->result("nativeJobStatus", Json::array({job}))["completed"], 2);
  t.lib->result("nativeJobCancel", Json::array({job}));
  const Json status = t.finished_job(job);
  EXPECT_EQ(status["state"], "cancelled") << status;
  // The chunk running when the cancel came finishes (its ffmpeg had
  // already written the output); no later chunk starts.
  EXPECT_EQ(status["result"]["created"].size(), 3u) << status;
  // The files agree with the answer: three outputs, and none from the seven inputs that were not
  // reached.
  EXPECT_EQ(t.products().size(), 3u);
  EXPECT_EQ(t.lib->core.finish().exit_code, 0);
}

// Chunks already committed are real assets, so a database error in the job's own bookkeeping must
// not make the answer forget them. A trigger causes that error at a known point.
TEST(ToolRuns, AFailedCheckpointAfterCommittedChunksKeepsTheirResults) {
  TempDir dir;
  ToolLibrary t(dir.path());
  Json ids = Json::array();
  for (int i = 1; i <= 4; ++i) {
    const fs::path file = dir / "media" / ("img0" + std::to_string(i) + ".png");
    ASSERT_TRUE(make_png(file, "teal", "20x20"));
    ids.push_back(t.add(file));
  }
  // The progress write before the third chunk fails.
  t.lib->exec(
      "CREATE TRIGGER refuse_progress BEFORE UPDATE OF checkpoint_json ON native_jobs "
      "WHEN json_extract(NEW.checkpoint_json,'$.completed')=2 BEGIN SELECT RAISE(ABORT,'progress refused'); END");
  // The write for the third chunk carries completed = 2 and is aborted by the trigger. The job
  // still ends as done, with the two earlier outputs in its result.
  const Json status = t.finished_job(t.start_job("resize", ids, {{"size", 10}}));
  EXPECT_EQ(status["state"], "done") << status;
  EXPECT_EQ(status["result"]["created"].size(), 2u) << status;
  // A single error for four inputs: the job stops at img03.png and does not go on to report or
  // process the fourth.
  ASSERT_EQ(status["result"]["errors"].size(), 1u) << status;
  const std::string error = status["result"]["errors"][0];
  EXPECT_TRUE(error.starts_with("img03.png：")) << error;
  // The text raised by the trigger is carried through to the user's message, after the name of the
  // input.
  EXPECT_NE(error.find("progress refused"), std::string::npos) << error;
  EXPECT_EQ(t.products().size(), 2u);
  EXPECT_EQ(t.lib->core.finish().exit_code, 0);
}

// Unlike the image job above, whose running chunk is allowed to finish, a video run is cut off by
// the cancel. Its pause of 120 seconds stands in for a long encode.
TEST(ToolRuns, CancellingAVideoJobEndsItsFfmpeg) {
  TempDir dir;
  ASSERT_TRUE(make_mp4(dir / "media" / "long.mp4"));
  ToolLibrary t(dir.path(), {{"TOVI_TEST_PAUSE_ON", "long.mp4"}, {"TOVI_TEST_PAUSE_SECONDS", "120"}});
  const int64_t input = t.add(dir / "media" / "long.mp4");
  t.arm_pause();
  const int64_t job = t.start_job("video", Json::array({input}));
  ASSERT_TRUE(eventually([&] { return !t.paused().empty(); }));
  // Kept before the cancel, as this process id is what the last check looks for.
  const pid_t ffmpeg = t.paused().front();
  t.lib->result("nativeJobCancel", Json::array({job}));
  const Json status = t.finished_job(job);
  EXPECT_EQ(status["state"], "cancelled") << status;
  // The interrupted chunk is listed as cancelled under its file's name, and its partial output
  // does not become a product.
  EXPECT_EQ(status["result"]["errors"], Json::array({"long.mp4：任务已取消"})) << status;
  // Signal 0 sends nothing and only asks whether the process exists. A process that has ended but
  // has not been reaped still counts as existing, so ESRCH also shows that the core collected its
  // child.
  EXPECT_TRUE(eventually([&] { return ::kill(ffmpeg, 0) != 0 && errno == ESRCH; }, std::chrono::seconds(120)));
  EXPECT_EQ(t.products(), std::vector<std::string>());
  EXPECT_EQ(t.lib->core.finish().exit_code, 0);
}

// SIGKILL gives the core no chance to tidy up, so the work folder stays in the library folder. The
// next core to open that folder has to remove it.
TEST(ToolRuns, AKilledCoresWorkFolderIsReclaimedAtTheNextStart) {
  TempDir dir;
  ASSERT_TRUE(make_mp4(dir / "media" / "long.mp4"));
  ToolLibrary t(dir.path(), {{"TOVI_TEST_PAUSE_ON", "long.mp4"}, {"TOVI_TEST_PAUSE_SECONDS", "120"}});
  const int64_t input = t.add(dir / "media" / "long.mp4");
  t.arm_pause();
  // Sent as a raw line without waiting for the reply, which would not come while ffmpeg is held
  // and the core is about to be killed.
  t.lib->core.send_line(to_compact(Json{{"id", 99}, {"method", "toolboxRun"}, {"args", {"video", {input}, {}}}}));
  // The tool's ffmpeg has written its output and waits.
  ASSERT_TRUE(eventually([&] { return !t.paused().empty(); }));
  const fs::path data = dir / "data";
  std::vector<fs::path> work;
  for (const std::string& name : names_in(data))
    if (name.starts_with(".tool-")) work.push_back(data / name);
  // Exactly one folder must be there before the kill, or the later check that it is gone would
  // prove nothing.
  ASSERT_EQ(work.size(), 1u);
  EXPECT_GT(fs::file_size(work[0] / "output.mp4"), 0u);

  ::kill(t.lib->core.pid(), SIGKILL);
  // The handle to the dead core is dropped before a second one opens the same library folder.
  t.lib.reset();
  ::kill(t.paused().front(), SIGKILL);
  {
    // Starting a service on the same folder is what triggers the clean-up. No tool is run here.
    LibraryService again(data);
    EXPECT_FALSE(fs::exists(work[0]));
    // Only the input remains: the output left in the work folder was not imported.
    EXPECT_EQ(again.count("SELECT count(*) FROM assets"), 1);
  }
}

// Gone, or ended and waiting only to be reaped by whoever took it over.
bool process_ended(pid_t pid) {
  // The line reads like "123 (ffmpeg) Z 1 ...". The name in parentheses may itself hold spaces or
  // a closing parenthesis, so the last one is searched for, and the state letter stands two
  // characters after it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // No line to read means that the process has no entry in /proc any more, so it is gone.
  if (!std::getline(stat, line)) return true;
  const auto close_paren = line.rfind(')');
  // The length is tested before the state letter is read, so a cut-off line counts as ended
  // instead of being read past its end. Z is a zombie and X is dead.
  return close_paren == std::string::npos || line.size() <= close_paren + 2 || line[close_paren + 2] == 'Z' ||
         line[close_paren + 2] == 'X';
}

// The core killed outright while a video job's ffmpeg runs: ffmpeg ends
// with it instead of running on beside a library nobody serves.
TEST(ToolRuns, KillingTheCoreDuringAVideoJobEndsItsFfmpeg) {
  TempDir dir;
  ASSERT_TRUE(make_mp4(dir / "media" / "long.mp4"));
  ToolLibrary t(dir.path(), {{"TOVI_TEST_PAUSE_ON", "long.mp4"}, {"TOVI_TEST_PAUSE_SECONDS", "120"}});
  const int64_t input = t.add(dir / "media" / "long.mp4");
  t.arm_pause();
  // The job's id is not kept, since the core that would answer for its status is killed below.
  t.start_job("video", Json::array({input}));
  ASSERT_TRUE(eventually([&] { return !t.paused().empty(); }));
  const pid_t ffmpeg = t.paused().front();
  // Proves that ffmpeg is alive just before the kill, so its end afterwards can be put down to the
  // core's death.
  ASSERT_EQ(::kill(ffmpeg, 0), 0);
  // SIGKILL cannot be caught, so no shutdown code in the core can end ffmpeg here. It has to end
  // without the core's help.
  ASSERT_EQ(::kill(t.lib->core.pid(), SIGKILL), 0);
  // The exit code is not compared with 0 as in the other tests, because this core was ended by a
  // signal.
  t.lib->core.finish();
  // Asking with signal 0 would not do here: with its parent dead, ffmpeg may linger as a zombie
  // until its new parent reaps it, and kill would still find it. process_ended accepts that state.
  EXPECT_TRUE(eventually([&] { return process_ended(ffmpeg); }, std::chrono::seconds(120)));
}

}  // namespace
}  // namespace tovi::test
