// The upscale tool through a real tovi-core: the installation's CPU program
// (the build's tovi-esrgan-cpu) with tiny nearest-neighbour networks under
// the five model names and their digests as test pins, and a stand-in GPU
// program set up with toolboxUpscaleConfigure.
#include <gtest/gtest.h>

#include <fstream>

#include "shared/hash.h"
#include "tests/core/toolbox/tool_library.h"
#include "tests/helpers/tovi-esrgan-cpu/ncnn_writer.h"

namespace tovi::test {
namespace {

// Builds small installations in temporary folders, drives the upscale tool through the library's
// calls and compares sizes, pixels, error texts and stored settings. The CPU tests go through
// CpuInstall, which lays out the program and the networks and takes their digests before a
// ToolLibrary is started with those digests in its environment. Since the networks only repeat
// pixels, the expected picture can be computed here and compared byte for byte. The GPU test is
// one long sequence in which each step builds on the installation saved by an earlier one, so its
// blocks cannot be reordered freely.
struct Stem {
  const char* stem;
  int scale;
};
// The order matters, because the tests pick entries by index and the first choice reported by the
// CPU backend is expected to be entry 0. The two "-x2"/"-x4" stems are one model at two scales,
// reported as "realesr-animevideov3"; the other stems are reported whole as model names.
constexpr Stem kStems[] = {{"realesr-animevideov3-x2", 2},
                           {"realesr-animevideov3-x4", 4},
                           {"realesrgan-x4plus", 4},
                           {"realesrgan-x4plus-anime", 4},
                           {"realesrnet-x4plus", 4}};

// Writes the nearest-neighbour pairs of `stems` into `folder`.
void write_pairs(const fs::path& folder, std::initializer_list<Stem> stems) {
  fs::create_directories(folder);
  for (const Stem& s : stems) ncnn::nearest_network(s.scale).write(folder, s.stem);
}

// Test pins: the digests of the pairs now in `folder`.
std::string pins_of(const fs::path& folder) {
  // The digests describe the files at the moment of the call. A test that damages or removes a
  // file afterwards keeps the old digest as the expected one, which is what makes the change
  // detectable.
  Json models = Json::array();
  for (const Stem& s : kStems) {
    const auto param = sha256_file(folder / (std::string(s.stem) + ".param"));
    const auto bin = sha256_file(folder / (std::string(s.stem) + ".bin"));
    // A file that cannot be hashed gets an empty digest instead of stopping the test here.
    models.push_back({{"stem", s.stem}, {"scale", s.scale}, {"param", param ? *param : ""}, {"bin", bin ? *bin : ""}});
  }
  return to_compact(Json{{"models", {{"realesrgan", {{"schemaVersion", 1}, {"models", models}}}}}});
}

// The image's pixels as RGBA bytes, decoded by Debian's ffmpeg.
std::string rgba_of(const fs::path& image) {
  const ProcessResult r = run_process({"ffmpeg", "-nostdin", "-v", "error", "-i", image.string(), "-frames:v", "1",
                                       "-pix_fmt", "rgba", "-f", "rawvideo", "-"});
  // This expectation does not end the test, so after a failed decode the caller still gets
  // whatever ffmpeg wrote, possibly nothing.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// `rgba` of w × h enlarged by copying each pixel into a scale × scale block.
std::string nearest_rgba(const std::string& rgba, int w, int h, int scale) {
  std::string out;
  // Integer division maps each target pixel to its source. With w = 12 and scale 2, target (5, 3)
  // comes from source (2, 1), which is pixel 1 * 12 + 2 = 14 at byte 56.
  for (int y = 0; y < h * scale; ++y)
    for (int x = 0; x < w * scale; ++x) out += rgba.substr(size_t((y / scale) * w + x / scale) * 4, 4);
  return out;
}

// Asks for the tool list anew on each call, so the answer reflects files and settings changed
// since the last one. The result is a null value when no entry has the id.
Json upscale_entry(ToolLibrary& t) {
  for (const Json& entry : t.lib->result("toolboxList", Json::array()))
    if (entry["id"] == "upscale") return entry;
  return Json();
}

// An installation for the CPU backend. The members initialise in declaration order and each path
// is built from the one before it, so they must stay in this order. The object has to outlive the
// ToolLibrary that runs on its folder, which the tests ensure by declaring it first.
struct CpuInstall {
  TempDir dir;
  fs::path resources = dir / "data" / "resources";
  fs::path models = resources / "native/models/realesrgan";
  std::string pins;

  CpuInstall() {
    fs::create_directories(resources / "native/bin");
    fs::copy_file(std::string(TOVI_BINARY_DIR) + "/native/bin/tovi-esrgan-cpu",
                  resources / "native/bin/tovi-esrgan-cpu");
    write_pairs(models, {kStems[0], kStems[1], kStems[2], kStems[3], kStems[4]});
    // Has to follow write_pairs, as the digests are read from the files just written.
    pins = pins_of(models);
  }
};

TEST(UpscaleTest, CpuProgramEnlargesByTwoAndFourUnderPinnedDigests) {
  CpuInstall install;
  ASSERT_TRUE(ffmpeg_make(install.dir / "media" / "pic.png", "testsrc2=s=12x8", {"-frames:v", "1"}));
  ToolLibrary t(install.dir.path(), {{"TOVI_TEST_MODEL_PINS", install.pins}});
  const int64_t pic = t.add(install.dir / "media" / "pic.png");
  const std::string source = rgba_of(install.dir / "media" / "pic.png");

  const Json entry = upscale_entry(t);
  EXPECT_EQ(entry["available"], true) << entry;
  EXPECT_EQ(entry["setup"]["backend"], "ncnn-cpu");
  EXPECT_EQ(entry["setup"]["directory"], install.models.string());
  EXPECT_EQ(entry["setup"]["choices"].size(), 5u);
  EXPECT_EQ(entry["setup"]["choices"][0], Json::parse(R"({"model":"realesr-animevideov3","scale":2})"));

  // Empty options stand for the default scale of 2, giving 24 × 16 from the 12 × 8 source; scale 4
  // gives 48 × 32.
  for (const auto& [options, scale] : std::vector<std::pair<Json, int>>{{Json::object(), 2}, {{{"scale", 4}}, 4}}) {
    const Json result = t.run("upscale", Json::array({pic}), options);
    ASSERT_EQ(result["created"].size(), 1u) << result;
    const Json made = t.lib->rows("SELECT path,width,height FROM assets WHERE id=?", {result["created"][0]})[0];
    EXPECT_EQ(made["width"], 12 * scale);
    EXPECT_EQ(made["height"], 8 * scale);
    // An exact comparison works because the network copies pixels and the testsrc2 picture is
    // expected to come back without any loss.
    EXPECT_EQ(rgba_of(made["path"].get<std::string>()), nearest_rgba(source, 12, 8, scale)) << scale;
  }

  // One flipped byte fails the runs of that model only.
  const fs::path bin = install.models / "realesrgan-x4plus.bin";
  std::string bytes = read_file(bin);
  // Flipping the lowest bit keeps the file's length, so the damage shows in the digest and not in
  // the size. The pins were taken in the constructor and still hold the digest of the intact file.
  bytes[7] = char(bytes[7] ^ 1);
  write_file(bin, bytes);
  struct Case {
    Json options;
    const char* error;  // none: the run succeeds
  };
  // The second case uses another model with an intact pair, so the damage must not affect it. The
  // fourth leaves out the scale: the default 2 applies, and realesrgan-x4plus exists only at 4.
  // The last names a model that is not among the stems at all.
  const Case cases[] = {
      {{{"scale", 4}, {"model", "realesrgan-x4plus"}}, "Real-ESRGAN 模型完整性校验失败，请重新安装完整应用"},
      {{{"scale", 4}, {"model", "realesrnet-x4plus"}}, nullptr},
      {{{"scale", 3}}, "倍率请选 2 或 4"},
      {{{"model", "realesrgan-x4plus"}}, "找不到所选倍率的模型文件"},
      {{{"scale", 4}, {"model", "realesrgan-x2"}}, "找不到所选倍率的模型文件"},
  };
  for (const Case& c : cases) {
    const Json result = t.run("upscale", Json::array({pic}), c.options);
    if (c.error) {
      EXPECT_EQ(result["created"], Json::array()) << c.options;
      // A failed run reports one error per picture, prefixed with the picture's file name and a
      // full-width colon, and creates no asset.
      EXPECT_EQ(result["errors"], Json::array({std::string("pic.png：") + c.error})) << c.options;
    } else {
      EXPECT_EQ(result["created"].size(), 1u) << result;
    }
  }
  EXPECT_EQ(t.lib->core.finish().exit_code, 0);
}

TEST(UpscaleTest, CpuProgramWithoutAllPinnedPairsIsUnavailable) {
  const char* missing = "当前安装缺少随包 Real-ESRGAN 原版模型";
  CpuInstall install;
  ToolLibrary t(install.dir.path(), {{"TOVI_TEST_MODEL_PINS", install.pins}});
  // One missing file out of the ten is enough to make the whole tool unavailable. The pins were
  // taken before the removal, so the pair is still expected.
  fs::remove(install.models / "realesrnet-x4plus.param");
  EXPECT_EQ(upscale_entry(t)["reason"], missing);

  // The shipped manifest has no digests, and the build ships no pairs.
  CpuInstall shipped;
  // The constructor has written generated pairs here; they must go so that only the shipped
  // manifest is left in the folder.
  fs::remove_all(shipped.models);
  fs::create_directories(shipped.models);
  fs::copy_file(std::string(TOVI_BINARY_DIR) + "/native/models/realesrgan/manifest.json",
                shipped.models / "manifest.json");
  // Started without test pins, so the manifest copied above decides which digests apply.
  ToolLibrary plain(shipped.dir.path());
  const Json entry = upscale_entry(plain);
  EXPECT_EQ(entry["available"], false);
  EXPECT_EQ(entry["reason"], missing);
  EXPECT_EQ(entry["setup"], nullptr);
}

// The stand-in GPU program under its real name in `folder`.
fs::path install_gpu_program(const fs::path& folder, const std::string& name = "realesrgan-ncnn-vulkan") {
  fs::create_directories(folder);
  // Without copy options copy_file throws if the target exists, so each call needs a folder or
  // name not used before.
  fs::copy_file(TOVI_TEST_FAKE_REALESRGAN, folder / name);
  return folder / name;
}

TEST(UpscaleTest, GpuProgramIsConfiguredAndRun) {
  TempDir dir;
  // The environment is fixed when the library starts, so it carries only the path of this file.
  // Rewriting the file's text changes how the GPU program behaves from one run to the next.
  const fs::path mode = dir / "mode";
  const fs::path log = dir / "gpu.log";
  ASSERT_TRUE(ffmpeg_make(dir / "media" / "wide.png", "testsrc2=s=10x6", {"-frames:v", "1"}));
  ToolLibrary t(dir.path(), {{"TOVI_TEST_UPSCALE_MODE", mode.string()}, {"TOVI_TEST_UPSCALE_LOG", log.string()}});
  const int64_t wide = t.add(dir / "media" / "wide.png");
  // Returns the whole reply, because some steps look at "result" and the refusals look at "error".
  const auto configure = [&](bool models_only, const Json& options) {
    return t.lib->call("toolboxUpscaleConfigure", Json::array({models_only, options}));
  };
  const auto saved = [&] {
    return t.lib->rows("SELECT value FROM settings WHERE key='toolbox.realesrgan.installation'");
  };

  // Without a models folder beside it, the program needs one picked.
  const fs::path lone = install_gpu_program(dir / "lone");
  Json reply = configure(false, {{"exe", lone.string()}});
  EXPECT_EQ(reply["result"], Json({{"needsModelDirectory", true}, {"exe", lone.string()}})) << reply;
  EXPECT_TRUE(saved().empty());
  EXPECT_EQ(upscale_entry(t)["reason"], "请先选择本机 Real-ESRGAN（需要兼容的 Vulkan 设备）");

  // Beside a models folder it is saved at once.
  const fs::path program = install_gpu_program(dir / "gpu");
  // Only the x4plus pair is present, so the single choice has scale 4. The run below with default
  // options relies on this to fail.
  write_pairs(dir / "gpu" / "models", {kStems[2]});
  reply = configure(false, {{"exe", program.string()}});
  const Json record = {{"backend", "ncnn-vulkan"},
                       {"runtimeRequirement", "需要可用的 Vulkan 设备及驱动"},
                       {"file", program.string()},
                       {"directory", (dir / "gpu" / "models").string()},
                       {"choices", Json::parse(R"([{"model":"realesrgan-x4plus","scale":4}])")}};
  EXPECT_EQ(reply["result"], record) << reply;
  ASSERT_EQ(saved().size(), 1u);
  // Just the two paths are stored; the backend, the requirement text and the choices appear in the
  // reply but not in the setting.
  EXPECT_EQ(Json::parse(saved()[0]["value"].get<std::string>()),
            Json({{"exe", program.string()}, {"models", (dir / "gpu" / "models").string()}}));
  EXPECT_EQ(upscale_entry(t)["setup"], record);

  // Refusals leave the saved choice alone; a cancelled picker answers null.
  write_file(dir / "script" / "realesrgan-ncnn-vulkan", "#!/bin/sh\n");
  // The execute bits are set so that the script is refused for its content and not for a lack of
  // permission.
  fs::permissions(dir / "script" / "realesrgan-ncnn-vulkan", fs::perms::owner_all);
  // A genuine program under a name that differs only by its extension, so this refusal rests on
  // the name alone.
  const fs::path wrong_case = install_gpu_program(dir / "case", "realesrgan-ncnn-vulkan.EXE");
  struct Refusal {
    bool models_only;
    Json options;
    const char* error;
  };
  const Refusal refusals[] = {
      {false, {{"exe", wrong_case.string()}}, "请选择 realesrgan-ncnn-vulkan 原生程序"},
      {false,
       {{"exe", (dir / "script" / "realesrgan-ncnn-vulkan").string()}},
       "只接受当前平台的原生可执行程序，脚本或改名后的文本文件不能用于推理"},
      {false, {{"exe", lone.string()}, {"models", (dir / "lone").string()}}, "此目录缺少可用的 NCNN 模型文件对"},
      {true, {{"models", (dir / "media").string()}}, "此目录缺少可用的 NCNN 模型文件对"},
  };
  for (const Refusal& r : refusals) {
    const Json answer = configure(r.models_only, r.options);
    // Compares the start only, which leaves room for further text after the message.
    EXPECT_TRUE(answer.value("error", "").starts_with(r.error)) << answer;
  }
  EXPECT_EQ(configure(false, {{"exe", nullptr}})["result"], nullptr);
  EXPECT_EQ(configure(true, {{"models", nullptr}})["result"], nullptr);
  EXPECT_EQ(Json::parse(saved()[0]["value"].get<std::string>())["exe"], program.string());

  // Runs: the pair is handed over in the work folder's "models"; a turned
  // picture counts, a picture of another size does not.
  struct Run {
    const char* mode;
    Json options;
    int width, height;  // 0: the run fails with `error`
    const char* error;
  };
  // The source is 10 × 6, so scale 4 gives 40 × 24, or 24 × 40 when turned. The last run asks for
  // the default scale 2, which the installed x4plus pair does not offer.
  const Run runs[] = {
      {"", {{"scale", 4}}, 40, 24, nullptr},
      {"turn", {{"scale", 4}}, 24, 40, nullptr},
      {"wrong", {{"scale", 4}}, 0, 0, "模型输出尺寸与所选倍率不符，未登记为新版本"},
      {"", Json::object(), 0, 0, "此安装没有所选倍率的模型"},
  };
  for (const Run& r : runs) {
    write_file(mode, r.mode);
    const Json result = t.run("upscale", Json::array({wide}), r.options);
    if (r.error) {
      EXPECT_EQ(result["errors"], Json::array({std::string("wide.png：") + r.error})) << r.mode;
      continue;
    }
    ASSERT_EQ(result["created"].size(), 1u) << result;
    const Json made = t.lib->rows("SELECT width,height FROM assets WHERE id=?", {result["created"][0]})[0];
    EXPECT_EQ(made["width"], r.width) << r.mode;
    EXPECT_EQ(made["height"], r.height) << r.mode;
  }
  // The first line of the log belongs to the first run above, the plain one at scale 4. Its
  // arguments are separated by tabs.
  const std::string first_run = read_file(log).substr(0, read_file(log).find('\n'));
  Args args;
  std::stringstream fields(first_run);
  for (std::string field; std::getline(fields, field, '\t');) args.push_back(field);
  // Six leading fields plus the six compared below make 12. The assertion has to come first, as
  // the lines after it index into the list.
  ASSERT_EQ(args.size(), 12u) << first_run;
  EXPECT_TRUE(args[1].ends_with("/input.png"));
  EXPECT_TRUE(args[5].ends_with("/models"));
  EXPECT_EQ(Args(args.begin() + 6, args.end()), Args({"-n", "realesrgan-x4plus", "-s", "4", "-t", "128"}));

  // A models-only choice keeps the saved program.
  write_pairs(dir / "more", {kStems[0], kStems[1]});
  reply = configure(true, {{"models", (dir / "more").string()}});
  EXPECT_EQ(reply["result"]["file"], program.string()) << reply;
  EXPECT_EQ(reply["result"]["choices"].size(), 2u);
  write_file(mode, "");
  const Json doubled = t.run("upscale", Json::array({wide}));
  ASSERT_EQ(doubled["created"].size(), 1u) << doubled;
  EXPECT_EQ(t.lib->core.finish().exit_code, 0);
}

}  // namespace
}  // namespace tovi::test
