// Cut-out, erase and the subject crop through the real tovi-core, Debian's
// ffmpeg and the real tovi-vision running generated models whose answers
// are known: the cut-out model's mask is 255 where red is 255 and 0 where
// red is 0, the erase model fills with one fixed colour. Also the pixel
// cap, the memory lease and the bilinear sampling.
#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "core/toolbox/toolbox_vision_run.h"
#include "shared/base64.h"
#include "tests/core/toolbox/vision_fixtures.h"
#include "tests/support/library_service.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

using namespace test;
using Rgba = std::array<uint8_t, 4>;

constexpr Rgba kRed{255, 0, 0, 255};
constexpr Rgba kBlue{0, 0, 255, 255};
constexpr Rgba kBlack{0, 0, 0, 255};

struct ModelLibrary {
  TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path media = dir.path() / "media";
  Json pins = Json{
      {"models", {{"cutout", pin_of(vision_model("cutout_sharp"))}, {"erase", pin_of(vision_model("erase_colour"))}}}};
  std::unique_ptr<LibraryService> lib;

  ModelLibrary() {
    install_vision_resources(data / "resources");
    fs::create_directories(media);
    lib = std::make_unique<LibraryService>(data, EnvChanges{{"TOVI_TEST_MODEL_PINS", pins.dump()}});
    for (const auto& [kind, name] : {std::pair{"cutout", "cutout_sharp"}, std::pair{"erase", "erase_colour"}}) {
      const Json reply =
          lib->call("toolboxModelInstall", Json::array({kind, {{"source", vision_model(name).string()}}}));
      EXPECT_EQ(reply["result"]["ready"], true) << reply;
    }
  }

  int64_t add_picture(const std::string& name, int width, int height, const std::string& rgba) {
    write_picture(media / name, width, height, rgba);
    const Json ids = lib->result("addPaths", Json::array({Json::array({(media / name).string()}), Json::object()}));
    return ids.is_array() && ids.size() == 1 ? ids[0].get<int64_t>() : 0;
  }

  // The tool's one output file, or the empty path with the run's messages reported.
  fs::path run(const std::string& tool, int64_t id, const Json& options) {
    const Json result = lib->result("toolboxRun", Json::array({tool, Json::array({id}), options}));
    if (!result["created"].is_array() || result["created"].size() != 1) {
      ADD_FAILURE() << tool << " " << options << ": " << result;
      return {};
    }
    return lib->rows("SELECT path FROM assets WHERE id=?", {result["created"][0]})[0]["path"].get<std::string>();
  }
  // The errors of a failed run.
  std::string failure(const std::string& tool, int64_t id, const Json& options) {
    const Json result = lib->result("toolboxRun", Json::array({tool, Json::array({id}), options}));
    EXPECT_EQ(result["created"], Json::array()) << result;
    return result["errors"].dump();
  }
};

// 64×48, blue, with a red square from (16, 12) to (40, 36) whose lower
// half is half transparent.
constexpr int kW = 64, kH = 48;
std::string square_picture() {
  std::string rgba = solid(kW, kH, kBlue);
  paint(rgba, kW, 16, 12, 40, 24, kRed);
  paint(rgba, kW, 16, 24, 40, 36, {255, 0, 0, 128});
  return rgba;
}

TEST(VisionTools, CutoutAlphaFollowsTheRedSquare) {
  ModelLibrary t;
  const int64_t id = t.add_picture("square.png", kW, kH, square_picture());
  struct Case {
    const char* bg;
    Rgba inside, half, outside;
  };
  const Case cases[] = {
      // A full mask keeps the alpha; a zero mask gives alpha 0 and leaves the colour.
      {"transparent", kRed, {255, 0, 0, 128}, {0, 0, 255, 0}},
      // floor((c·a' + bg·(255 − a') + 127) / 255): 128·255 → 128 on black, 255 on white; a' = 0 → bg.
      {"black", kRed, {128, 0, 0, 255}, kBlack},
      {"white", kRed, {255, 127, 127, 255}, {255, 255, 255, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bg);
    const fs::path out = t.run("cutout", id, {{"bg", c.bg}});
    if (out.empty()) continue;
    const std::string rgba = read_picture(out);
    ASSERT_EQ(rgba.size(), size_t{4} * kW * kH);
    for (const auto& [x, y] : {std::pair{18, 14}, std::pair{37, 21}}) EXPECT_EQ(pixel_at(rgba, kW, x, y), c.inside);
    for (const auto& [x, y] : {std::pair{18, 27}, std::pair{37, 33}}) EXPECT_EQ(pixel_at(rgba, kW, x, y), c.half);
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{63, 47}, std::pair{13, 20}, std::pair{43, 20}})
      EXPECT_EQ(pixel_at(rgba, kW, x, y), c.outside);
  }
  // A wrong word is refused before the run, with the option and its words.
  EXPECT_EQ(t.lib->error("toolboxRun", Json::array({"cutout", Json::array({id}), {{"bg", "Black"}}})),
            "不支持的选项: 选项 bg 的值 Black 不在可选值 transparent、black、white 之中");
  // A "bg" that is no text counts as transparent.
  const fs::path numeric = t.run("cutout", id, {{"bg", 3}});
  if (!numeric.empty()) {
    EXPECT_EQ(pixel_at(read_picture(numeric), kW, 0, 0), (Rgba{0, 0, 255, 0}));
  }
}

// A picture whose name ffmpeg would read as a numbered sequence is cut out
// as itself, not as its neighbour "shot001.png" (another size and colour).
TEST(VisionTools, CutoutOfAPatternLikeNameReadsThatPicture) {
  ModelLibrary t;
  write_picture(t.media / "neighbour.png", 32, 32, solid(32, 32, kBlue));
  fs::rename(t.media / "neighbour.png", t.media / "shot001.png");
  write_picture(t.media / "own.png", kW, kH, square_picture());
  fs::rename(t.media / "own.png", t.media / "shot%03d.png");
  const Json ids =
      t.lib->result("addPaths", Json::array({Json::array({(t.media / "shot%03d.png").string()}), Json::object()}));
  ASSERT_EQ(ids.size(), 1u) << ids;
  const fs::path out = t.run("cutout", ids[0].get<int64_t>(), {{"bg", "transparent"}});
  ASSERT_FALSE(out.empty());
  // Read back under a plain name: the output keeps the pattern-like name.
  ASSERT_TRUE(fs::is_regular_file(out)) << out;
  fs::copy_file(out, t.dir / "cut.png");
  const std::string rgba = read_picture(t.dir / "cut.png");
  ASSERT_EQ(rgba.size(), size_t{4} * kW * kH);
  EXPECT_EQ(pixel_at(rgba, kW, 18, 14), kRed);
}

std::string mask_url(int width, int height, int x0, int y0, int x1, int y1, const fs::path& folder) {
  std::string grey = solid(width, height, {0, 0, 0, 255});
  paint(grey, width, x0, y0, x1, y1, {255, 255, 255, 255});
  write_picture(folder / "mask.png", width, height, grey);
  return "data:image/png;base64," + base64_encode(read_file(folder / "mask.png"));
}

TEST(VisionTools, EraseChangesOnlyThePaintedPixels) {
  ModelLibrary t;
  std::string picture = square_picture();
  for (int i = 0; i < kW * kH; ++i) picture[4 * i + 1] = static_cast<char>(i % 251);  // no two pixels alike
  const int64_t id = t.add_picture("erase.png", kW, kH, picture);
  // The mask is drawn at half size: it is scaled to the picture by nearest neighbour.
  const fs::path out = t.run("erase", id, {{"mask", mask_url(kW / 2, kH / 2, 5, 5, 10, 8, t.dir.path())}});
  ASSERT_FALSE(out.empty());
  const std::string rgba = read_picture(out);
  ASSERT_EQ(rgba.size(), picture.size());
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const bool painted = x >= 10 && x < 20 && y >= 10 && y < 16;
      const Rgba before = pixel_at(picture, kW, x, y);
      const Rgba after = pixel_at(rgba, kW, x, y);
      if (!painted) {
        ASSERT_EQ(after, before) << x << "," << y;
        continue;
      }
      // The model's fill (−3.2, 255.7, 12.5) clamped to bytes; alpha kept.
      EXPECT_EQ(after[0], 0);
      EXPECT_EQ(after[1], 255);
      EXPECT_TRUE(after[2] == 12 || after[2] == 13) << int(after[2]);
      EXPECT_EQ(after[3], before[3]);
    }
  }
  const std::string nothing = t.failure("erase", id, {{"mask", mask_url(kW, kH, 0, 0, 0, 0, t.dir.path())}});
  EXPECT_NE(nothing.find("请先涂抹擦除区域"), std::string::npos) << nothing;
}

TEST(VisionTools, SubjectCropCentresOnTheSubject) {
  ModelLibrary t;
  // At 1024² the model sees the picture unscaled: an 8×8 red block is 64
  // subject pixels, one pixel less is 63.
  std::string picture = solid(1024, 1024, kBlack);
  paint(picture, 1024, 500, 600, 508, 608, kRed);
  const int64_t subject = t.add_picture("subject.png", 1024, 1024, picture);
  paint(picture, 1024, 507, 607, 508, 608, kBlack);
  const int64_t faint = t.add_picture("faint.png", 1024, 1024, picture);

  const fs::path out = t.run("crop", subject, {{"focus", "subject"}, {"crop", "wide"}});
  ASSERT_FALSE(out.empty());
  const Json asset = t.lib->rows("SELECT width,height FROM assets WHERE path=?", {out.string()})[0];
  EXPECT_EQ(asset["width"], 1024);
  EXPECT_EQ(asset["height"], 576);  // round(1024 · 9 / 16)
  // The block's centre row 604 lands at the middle of the 576 rows: y = 604 − 288 = 316.
  const std::string rgba = read_picture(out);
  EXPECT_EQ(pixel_at(rgba, 1024, 500, 600 - 316), kRed);
  EXPECT_EQ(pixel_at(rgba, 1024, 507, 607 - 316), kRed);
  EXPECT_EQ(pixel_at(rgba, 1024, 500, 599 - 316), kBlack);

  EXPECT_NE(t.failure("crop", faint, {{"focus", "subject"}, {"crop", "wide"}})
                .find("未识别到明确主体，请尝试中心或自由坐标裁剪"),
            std::string::npos);
  EXPECT_EQ(t.lib->error("toolboxRun",
                         Json::array({"crop", Json::array({subject}), {{"focus", "subject"}, {"crop", "custom"}}})),
            "不支持的选项: 选项 crop 的值 custom 不在可选值 wide、portrait、square 之中");
}

TEST(VisionTools, LowMemoryBudgetRefusesTheRun) {
  ModelLibrary t;
  const int64_t id = t.add_picture("square.png", kW, kH, square_picture());
  t.lib->exec("UPDATE model_service_config SET memory_budget_mib=1000");
  const std::string message = t.failure("cutout", id, Json::object());
  EXPECT_NE(message.find("模型内存预算不足：任务预计需要 1536 MiB，当前剩余 1000 MiB"), std::string::npos) << message;
}

// The picture size rules, on the functions themselves with this test's
// library: the cap is inclusive (also for a width that ffmpeg's decoder
// pads to a multiple of 64 inside) and a larger picture writes nothing.
TEST(VisionTools, TwentyMillionPixelsIsTheLimit) {
  ModelLibrary t;
  ScopedEnv pins("TOVI_TEST_MODEL_PINS", t.pins.dump().c_str());
  const struct {
    const char* size;
    bool accepted;
  } cases[] = {{"5000x4000", true}, {"952381x21", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const fs::path input = t.dir / (std::string(c.size) + ".png");
    // A raw source keeps odd sizes exactly, where a generated one rounds them.
    const ProcessResult made =
        run_process({"ffmpeg", "-v", "error", "-f", "rawvideo", "-pixel_format", "rgb24", "-video_size", c.size, "-i",
                     "/dev/zero", "-vf", "lutrgb=r=255", "-frames:v", "1", input.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const fs::path work = t.dir / (std::string("work-") + c.size);
    fs::create_directories(work);
    const fs::path output = work / "out.png";
    const Status run = run_vision_tool(t.lib->state, "cutout", input, output, Json::object(), work, std::nullopt);
    if (c.accepted) {
      ASSERT_TRUE(run.ok()) << run.error().joined();
      EXPECT_EQ(pixel_at(read_picture(output), 5000, 4999, 3999), kRed);
    } else {
      ASSERT_FALSE(run.ok());
      EXPECT_EQ(run.error().message, "本机图片模型单次最多处理2000万像素，请先缩小图片");
      EXPECT_TRUE(names_in(work).empty());
    }
  }
}

TEST(VisionTools, BilinearSampleOfAPlane) {
  // 2×2 plane of two channels: channel 1 is 0, 100 / 200, 255.
  const uint8_t plane[] = {9, 0, 9, 100, 9, 200, 9, 255};
  const struct {
    double x, y;
    uint8_t expected;
  } cases[] = {
      {0, 0, 0},   {1, 0, 100},  {0, 1, 200},
      {1, 1, 255}, {0.5, 0, 50}, {0.5, 0.5, 139},  // (0 + 100 + 200 + 255) / 4 = 138.75
      {-3, -3, 0}, {7, 7, 255},                    // clamped into the plane
  };
  for (const auto& c : cases) EXPECT_EQ(sample_plane(plane, 2, 2, c.x, c.y, 1, 2), c.expected) << c.x << "," << c.y;
  // Halfway between 0 and 1 rounds away from zero.
  const uint8_t pair[] = {0, 1};
  EXPECT_EQ(sample_plane(pair, 2, 1, 0.5, 0, 0, 1), 1);
}

TEST(VisionTools, CompositingIsExactIntegerArithmetic) {
  // One pixel sampled from the middle of a uniform plane: every alpha and
  // mask pair against the floor formula, for each background.
  for (const CutoutBackground bg :
       {CutoutBackground::kTransparent, CutoutBackground::kBlack, CutoutBackground::kWhite}) {
    for (uint32_t a = 0; a < 256; a += 17) {
      for (uint32_t m = 0; m < 256; m += 15) {
        const std::vector<uint8_t> mask(4, static_cast<uint8_t>(m));
        uint8_t pixel[4] = {200, 7, 255, static_cast<uint8_t>(a)};
        compose_cutout(pixel, 1, 1, mask.data(), 2, bg);
        const uint32_t alpha = (a * m + 127) / 255;
        if (bg == CutoutBackground::kTransparent) {
          EXPECT_EQ(pixel[0], 200);
          EXPECT_EQ(pixel[3], alpha);
          continue;
        }
        const uint32_t fill = bg == CutoutBackground::kWhite ? 255 : 0;
        EXPECT_EQ(pixel[0], (200 * alpha + fill * (255 - alpha) + 127) / 255);
        EXPECT_EQ(pixel[1], (7 * alpha + fill * (255 - alpha) + 127) / 255);
        EXPECT_EQ(pixel[3], 255);
      }
    }
  }
}

}  // namespace
}  // namespace tovi
