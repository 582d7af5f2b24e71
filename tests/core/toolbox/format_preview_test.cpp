// Format extensions through the real tovi-core: the listing and switches,
// cached PNG previews of video, EPS and JPEG XL (the installation runs
// ffmpeg, Ghostscript and the JPEG XL tools through the recording stand-in,
// so the test sees every conversion), the EPUB reader with its stored
// position, a stand-in Ruffle, and default applications of a desktop of
// the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "shared/base64.h"
#include "shared/hash.h"
#include "tests/core/library/ingest_fixtures.h"
#include "tests/core/toolbox/desktop_handler.h"
#include "tests/core/toolbox/live_fixtures.h"
#include "tests/support/library_service.h"
#include "tests/support/zip_writer.h"

namespace tovi::test::format_preview_test {
namespace {

// Expected where a call would have to open a file dialog and neither the host nor the installation
// has one: turning a format on without the nativePicker flag, or leaving a path argument out. A
// path given as null is something else and counts as a cancelled choice.
constexpr const char* kPickerMissing = "当前安装缺少文件选择组件，请通过新版原生宿主选择文件，或安装 toolbox-dialog";

// Member order matters: the log paths and the desktop are built from dir, and lib comes last so
// that the service is destroyed before the folder it works in.
struct FormatLibrary {
  TempDir dir;
  // One line per tool run: the program name, then its arguments, all separated by tabs.
  // conversions() and last_run() depend on that layout.
  fs::path log = dir / "tools.log";
  fs::path ruffle_log = dir / "ruffle.log";
  // Word documents, JPEGs and MOVs open in a viewer of the test's own.
  DesktopHandler desktop{dir / "desktop", {"application/msword", "image/jpeg", "video/quicktime"}};
  // A pointer, because the service can start only after the constructor body has put the tools in
  // place and gathered the environment.
  std::unique_ptr<LibraryService> lib;

  FormatLibrary() {
    const fs::path bin = dir / "data" / "resources" / "native" / "bin";
    fs::create_directories(bin);
    // The same wrapper goes in under five names; the program name at the head of a log line tells
    // the runs apart.
    for (const char* name : {"ffmpeg", "ffprobe", "gs", "djxl", "jxlinfo"})
      fs::copy_file(TOVI_TEST_RECORDING_WRAPPER, bin / name);
    fs::create_directories(dir / "path");
    fs::copy_file(TOVI_TEST_FAKE_RUFFLE, dir / "path" / "ruffle");
    const char* path = std::getenv("PATH");
    EnvChanges env = desktop.env();
    env["TOVI_TEST_TOOL_LOG"] = log.string();
    env["TOVI_TEST_RUFFLE_LOG"] = ruffle_log.string();
    // The test's folder stands first so that its ruffle is found before one installed on the
    // machine; the rest of PATH stays for the other programs.
    env["PATH"] = (dir / "path").string() + ":" + (path ? path : "/usr/bin:/bin");
    lib = std::make_unique<LibraryService>(dir / "data", env);
  }

  // The conversions logged so far: runs of `program` that write a view.png.
  size_t conversions(const std::string& program) const {
    // Before the first tool run there is no log, the stream fails to open and the count is 0.
    std::ifstream in(log);
    size_t count = 0;
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(program + "\t") && line.find("view.png") != std::string::npos) ++count;
    return count;
  }
  // The arguments of the latest logged run of `program`, without its name; empty if it has not
  // run.
  std::vector<std::string> last_run(const std::string& program) const {
    std::ifstream in(log);
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with(program + "\t")) continue;
      // Dropping the arguments of an earlier run is what makes the last matching line win.
      args.clear();
      std::stringstream fields(line.substr(program.size() + 1));
      for (std::string field; std::getline(fields, field, '\t');) args.push_back(field);
    }
    return args;
  }
  // Hands back the whole reply, so that a test can look at either "result" or "error"; lib->result
  // and lib->error are used where the outcome is fixed. `path` is Json so that null can be passed.
  Json preview(const std::string& id, const Json& path) { return lib->call("toolboxPreview", Json::array({id, path})); }
  fs::path previews() const { return dir / "data" / "tool-previews"; }
};

// Rebuilds the core's fingerprint independently: SHA-256 over path, size and last-write time. The
// same value names the cached preview and serves as a book's id, so a change to this format in the
// core must be made here too.
std::string fingerprint_of(const fs::path& path) {
  struct stat info {};
  // EXPECT rather than ASSERT, since an ASSERT cannot leave a function that returns a value. If
  // stat fails, the zeroed struct still gives a defined, non-matching hash.
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  // Time in steps of 100 ns from a shifted origin. Nanoseconds are cut, not rounded: 1999 ns adds
  // 19. The int64_t brace keeps the multiplication in 64 bits.
  const int64_t intervals = (int64_t{info.st_mtim.tv_sec} + 11644473600) * 10000000 + info.st_mtim.tv_nsec / 100;
  return sha256_hex(path.string() + "-" + std::to_string(info.st_size) +
                    "-SystemTime { intervals: " + std::to_string(intervals) + " }");
}

// A failed ASSERT here ends this helper but not the test that called it.
void expect_png_image(const Json& reply, const std::string& message) {
  ASSERT_TRUE(reply.contains("result")) << reply;
  EXPECT_EQ(reply["result"]["message"], message);
  // The text after the comma is how a PNG signature looks in base64, so an empty image or another
  // format fails.
  EXPECT_TRUE(reply["result"]["image"].get<std::string>().starts_with("data:image/png;base64,iVBORw0KGgo"));
}

TEST(FormatPreview, ListsAndSwitchesTheSevenFormats) {
  FormatLibrary f;
  const Json plain = f.lib->result("toolboxFormats", Json::array());
  std::vector<std::string> ids;
  for (const Json& row : plain) {
    ids.push_back(row["id"]);
    EXPECT_EQ(row["userEnabled"], true);
    EXPECT_EQ(row["available"], false) << row;  // no host picker
    // The user's switch is on, yet the format is not enabled: both the switch and the requirements
    // count.
    EXPECT_EQ(row["enabled"], false);
    EXPECT_EQ(row["required"], row["reason"]);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"live", "movie", "epub", "jxl", "swf", "eps", "office"}));

  const Json picker = Json::array({{{"nativePicker", true}}});
  const Json listed = f.lib->result("toolboxFormats", picker);
  // Rows are addressed by position from here on, relying on the order checked above: 0 live, 1
  // movie, 2 epub, 6 office.
  EXPECT_EQ(listed[0]["mode"], "live-pair");
  EXPECT_EQ(listed[0]["name"], "Live Photo 配对预览（JPEG+MOV）");
  EXPECT_EQ(listed[0]["pairAvailable"], true);
  EXPECT_EQ(listed[0]["externalAvailable"], true);
  EXPECT_EQ(listed[6]["mode"], "external-open");
  EXPECT_EQ(listed[6]["externalAvailable"], true);
  EXPECT_EQ(listed[1]["extensions"], Json::array({"mov", "mp4", "mkv", "webm", "m4v", "avi"}));
  EXPECT_EQ(listed[1]["pairReason"], nullptr);
  for (const Json& row : listed) EXPECT_EQ(row["enabled"], true) << row;

  // Off is never refused; on needs the requirements; other stored values mean on.
  EXPECT_EQ(f.lib->result("toolboxFormatToggle", Json::array({"movie", false})), true);
  EXPECT_EQ(f.lib->result("toolboxFormats", picker)[1]["userEnabled"], false);
  // The file does not exist, yet the answer is about the switch: that is checked before the path.
  EXPECT_EQ(f.preview("movie", "/nowhere.mp4")["error"], "扩展已关闭");
  EXPECT_EQ(f.lib->error("toolboxFormatToggle", Json::array({"movie", true})), kPickerMissing);
  EXPECT_EQ(f.lib->result("toolboxFormatToggle", Json::array({"movie", true, {{"nativePicker", true}}})), true);
  // The key says "off" but the value is the switch's state, so a format turned on again leaves
  // "false" behind instead of losing its row.
  EXPECT_EQ(f.lib->rows("SELECT data FROM tool_state WHERE key='off:movie'")[0]["data"], "false");
  // Written past the core: the number 1 is not the boolean true, so it must not read as switched
  // off.
  f.lib->exec("INSERT OR REPLACE INTO tool_state VALUES('off:epub','1')");
  EXPECT_EQ(f.lib->result("toolboxFormats", picker)[2]["userEnabled"], true);
  EXPECT_EQ(f.lib->error("toolboxFormatToggle", Json::array({"pdf", false})), "未知格式");

  EXPECT_EQ(f.preview("pdf", "/x.pdf")["error"], "未知格式");
  // No path argument at all asks for a dialog; the null in the next call stands for a dialog the
  // user closed and gives a null result without an error.
  EXPECT_EQ(f.lib->error("toolboxPreview", Json::array({"movie"})), kPickerMissing);
  const Json cancelled = f.preview("movie", nullptr);
  EXPECT_TRUE(cancelled.contains("result") && cancelled["result"].is_null()) << cancelled;
  EXPECT_EQ(f.preview("movie", "relative.mp4")["error"], "请选择绝对路径");
  // The file has to exist so that the refusal can only be about its extension.
  write_file(f.dir / "clip.txt", "x");
  EXPECT_EQ(f.preview("movie", (f.dir / "clip.txt").string())["error"], "所选文件格式不受支持");
  EXPECT_EQ(f.lib->core.finish().exit_code, 0);
}

TEST(FormatPreview, VideoAndEpsPreviewsAreCachedByFingerprint) {
  FormatLibrary f;
  // The upper-case extension must match the listed "mp4".
  const fs::path movie = f.dir / "Clip.MP4";
  ASSERT_TRUE(make_mp4(movie));
  const fs::path eps = f.dir / "drawing.eps";
  write_file(eps,
             "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 100 50\n"
             "newpath 10 10 moveto 90 40 lineto 5 setlinewidth stroke\nshowpage\n%%EOF\n");

  expect_png_image(f.preview("movie", movie.string()), "已生成视频缩略图");
  expect_png_image(f.preview("eps", eps.string()), "已生成格式预览");
  EXPECT_EQ(f.conversions("ffmpeg"), 1u);
  EXPECT_EQ(f.conversions("gs"), 1u);
  const std::vector<std::string> gs = f.last_run("gs");
  // Eleven fixed switches, the output file, -f and the input make 14; the ASSERT protects the
  // indexing up to gs[13].
  ASSERT_EQ(gs.size(), 14u);
  EXPECT_EQ(std::vector<std::string>(gs.begin(), gs.begin() + 11),
            (std::vector<std::string>{"-dSAFER", "-dNOPAUSE", "-dBATCH", "-dEPSCrop", "-dFIXEDMEDIA", "-dEPSFitPage",
                                      "-g1600x1600", "-dFirstPage=1", "-dLastPage=1", "-sDEVICE=pngalpha", "-r120"}));
  // Ghostscript writes view.png into a folder below the previews folder, not to the final cache
  // name.
  EXPECT_TRUE(gs[11].starts_with("-sOutputFile=" + f.previews().string() + "/") && gs[11].ends_with("/view.png"));
  EXPECT_EQ(gs[12], "-f");
  EXPECT_EQ(gs[13], eps.string());
  // Hash names have no useful order, so they are sorted for the comparison. An exact match also
  // shows that the folders view.png was written in are gone.
  std::vector<std::string> cached = {fingerprint_of(movie) + ".png", fingerprint_of(eps) + ".png"};
  std::sort(cached.begin(), cached.end());
  EXPECT_EQ(names_in(f.previews()), cached);

  // Unchanged files are answered from the cache without a conversion.
  expect_png_image(f.preview("movie", movie.string()), "已生成视频缩略图");
  expect_png_image(f.preview("eps", eps.string()), "已生成格式预览");
  EXPECT_EQ(f.conversions("ffmpeg"), 1u);
  EXPECT_EQ(f.conversions("gs"), 1u);

  // A new last-write time is a new fingerprint.
  fs::last_write_time(movie, fs::last_write_time(movie) + std::chrono::seconds(5));
  expect_png_image(f.preview("movie", movie.string()), "已生成视频缩略图");
  EXPECT_EQ(f.conversions("ffmpeg"), 2u);
  // The movie's old preview stays beside the new one: two movie entries and one EPS entry.
  EXPECT_EQ(names_in(f.previews()).size(), 3u);

  // A video that cannot be decoded fails with ffmpeg's words and leaves no work folder.
  write_file(f.dir / "broken.mp4", "not a video");
  const Json broken = f.preview("movie", (f.dir / "broken.mp4").string());
  ASSERT_TRUE(broken.contains("error")) << broken;
  // Still three entries, so the failed run added neither a preview nor a folder.
  EXPECT_EQ(names_in(f.previews()).size(), 3u);
  EXPECT_EQ(f.lib->core.finish().exit_code, 0);
}

// The width and height in the IHDR chunk of a preview's PNG data address.
std::pair<uint32_t, uint32_t> png_size(const Json& reply) {
  const std::string address = reply["result"]["image"].get<std::string>();
  const std::string prefix = "data:image/png;base64,";
  // Strict decoding rejects damaged base64. The size needs 24 bytes: 8 of signature, 4 of chunk
  // length, 4 of chunk type, then width and height. Anything shorter gives 0 x 0, which matches no
  // case.
  auto bytes = base64_decode_strict(address.substr(prefix.size()));
  if (!bytes || bytes->size() < 24) return {0, 0};
  const auto be32 = [&](size_t at) {
    uint32_t v = 0;
    // Big-endian, as PNG stores it: 00 00 05 00 gives 1280. The cast stops a byte of 0x80 or more
    // from being sign-extended over the higher bits.
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>((*bytes)[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

TEST(FormatPreview, AMovieFrameIsScaledDownToFitButNeverEnlarged) {
  FormatLibrary f;
  struct Case {
    const char* size;
    std::pair<uint32_t, uint32_t> shown;
  };
  // The factor is the smallest of 1280/width, 720/height and 1. For 720x1280 that is 0.5625, and
  // 720 * 0.5625 = 405.
  const Case cases[] = {
      {"320x240", {320, 240}},     // smaller than 1280 by 720: kept
      {"1920x1080", {1280, 720}},  // scaled down to fit
      {"720x1280", {405, 720}},    // upright: its height fits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const fs::path movie = f.dir / (std::string("movie-") + c.size + ".mp4");
    // 0.2 seconds at 5 frames a second is a single frame, enough for a thumbnail.
    ASSERT_TRUE(ffmpeg_make(movie, std::string("testsrc=s=") + c.size + ":d=0.2:r=5", {"-pix_fmt", "yuv420p"}));
    const Json reply = f.preview("movie", movie.string());
    expect_png_image(reply, "已生成视频缩略图");
    EXPECT_EQ(png_size(reply), c.shown);
  }
}

TEST(FormatPreview, JpegXlPreviewsRunDebiansTools) {
  FormatLibrary f;
  const fs::path png = f.dir / "source.png";
  ASSERT_TRUE(make_png(png));
  const fs::path jxl = f.dir / "picture.jxl";
  ASSERT_EQ(run_process({"cjxl", png.string(), jxl.string(), "-q", "90"}).exit_code, 0);
  expect_png_image(f.preview("jxl", jxl.string()), "已生成格式预览");
  EXPECT_EQ(f.conversions("djxl"), 1u);
  expect_png_image(f.preview("jxl", jxl.string()), "已生成格式预览");
  // The second request came from the cache, so the count stays at 1.
  EXPECT_EQ(f.conversions("djxl"), 1u);
  EXPECT_EQ(f.lib->core.finish().exit_code, 0);
}

TEST(FormatPreview, BooksCarryTheirIdAndStoredPosition) {
  FormatLibrary f;
  const fs::path book = f.dir / "小说.epub";
  write_file(book, make_zip(epub_entries({"<h1>One</h1><p>first</p>", "<p>second</p>"})));
  const Json first = f.lib->result("toolboxPreview", Json::array({"epub", book.string()}));
  const std::string id = fingerprint_of(book);
  // The title is the file name. The first chapter takes its title from its heading; the second has
  // none and is named by its position.
  EXPECT_EQ(
      first,
      (Json{{"title", "小说.epub"},
            {"chapters", {{{"title", "One"}, {"text", "One\n\nfirst"}}, {{"title", "第 2 章"}, {"text", "second"}}}},
            {"bookId", id},
            {"position", nullptr}}));
  // Chapter 1 comes back as sent, but size 40 is expected back as 36. Since the id is the file's
  // fingerprint, a book with a new write time gets a different id.
  EXPECT_EQ(f.lib->result("toolboxReaderPosition", Json::array({id, 1, 40})), true);
  EXPECT_EQ(f.lib->result("toolboxPreview", Json::array({"epub", book.string()}))["position"],
            (Json{{"chapter", 1}, {"size", 36}}));
  // One character short of a full hash, with an otherwise ordinary position, so the id is what
  // gets refused.
  EXPECT_EQ(f.lib->error("toolboxReaderPosition", Json::array({id.substr(1), 1, 16})), "书籍标识无效");
  EXPECT_EQ(f.lib->core.finish().exit_code, 0);
}

TEST(FormatPreview, RuffleStartsDetachedAndIsReaped) {
  FormatLibrary f;
  const fs::path movie = f.dir / "movie.swf";
  write_file(movie, "FWS");
  const Json opened = f.preview("swf", movie.string());
  // The request id is copied from the reply itself; the comparison is about the rest.
  EXPECT_EQ(opened, (Json{{"id", opened["id"]}, {"result", {{"message", "已在 Ruffle 中打开"}}}}));
  ASSERT_TRUE(eventually([&] { return fs::exists(f.ruffle_log); }, std::chrono::seconds(60)));
  // The stand-in's noise never reaches the reply lines.
  EXPECT_TRUE(f.lib->call("version", Json::array()).contains("result"));

  std::map<std::string, std::string> facts;
  std::vector<std::string> fds;
  std::istringstream in(read_file(f.ruffle_log));
  for (std::string line; std::getline(in, line);) {
    // "sid 4242" becomes facts["sid"] = "4242", while "fd 0 /dev/null" goes to fds as "0
    // /dev/null".
    const auto space = line.find(' ');
    if (line.starts_with("fd "))
      fds.push_back(line.substr(3));
    else
      facts[line.substr(0, space)] = line.substr(space + 1);
  }
  EXPECT_EQ(facts["sid"], facts["pid"]);  // a session of its own
  EXPECT_EQ(facts["arg"], movie.string());
  // The exact list also proves that no other descriptor of the core was passed on to the player.
  EXPECT_EQ(fds, (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
  // An ended process keeps its /proc entry until its parent collects it, so the entry disappears
  // only after the core has reaped the child.
  const fs::path proc = "/proc/" + facts["pid"];
  EXPECT_TRUE(eventually([&] { return !fs::exists(proc); }, std::chrono::seconds(60))) << "left as a zombie";
  EXPECT_EQ(f.lib->core.finish().exit_code, 0);
}

TEST(FormatPreview, OfficeAndSinglePhotosOpenWithTheDefaultApplication) {
  FormatLibrary f;
  const fs::path doc = f.dir / "Report.DOC";
  write_file(doc, "not really a document");
  EXPECT_EQ(f.lib->result("toolboxPreview", Json::array({"office", doc.string()})),
            (Json{{"mode", "external-open"}, {"message", "已使用系统默认应用打开文档；此操作不提供内置 Office 渲染"}}));
  ASSERT_TRUE(eventually([&] { return fs::exists(f.desktop.opened); }, std::chrono::seconds(60)));
  EXPECT_EQ(read_file(f.desktop.opened), doc.string());
  // Without this the next wait would be satisfied at once by the file left from the document.
  fs::remove(f.desktop.opened);

  const fs::path photo = f.dir / "still.jpg";
  ASSERT_TRUE(make_jpeg(photo));
  // A single path given to the "live" format opens that file alone, where the pair calls take a
  // photo and a video.
  EXPECT_EQ(f.lib->result("toolboxPreview", Json::array({"live", photo.string()}))["message"],
            "已使用默认应用打开单张照片或视频文件；此操作不提供 Live Photo 组合播放");
  ASSERT_TRUE(eventually([&] { return fs::exists(f.desktop.opened); }, std::chrono::seconds(60)));
  EXPECT_EQ(read_file(f.desktop.opened), photo.string());

  // The test's desktop has no handler for spreadsheets. The message gives the extension in lower
  // case although the file has it in capitals.
  const fs::path sheet = f.dir / "Budget.XLSX";
  write_file(sheet, "cells");
  EXPECT_EQ(f.preview("office", sheet.string())["error"], "系统没有为 .xlsx 配置可用的默认应用，请先安装并关联该格式");
  EXPECT_EQ(f.lib->core.finish().exit_code, 0);
}

TEST(FormatPreview, LivePairsThroughTheCore) {
  FormatLibrary f;
  // The photo's identifier is in capitals and the video's in small letters: they must still pair,
  // and the reply gives the lower-case form.
  write_file(f.dir / "p.jpg",
             live_jpeg(f.dir.path(), {exif_segment({.identifier = "ABCDEF01-2345-6789-ABCD-EF0123456789"})}));
  write_file(f.dir / "c.mov", live_mov(f.dir.path(), {.identifier = "abcdef01-2345-6789-abcd-ef0123456789"}));
  // Photo first, then video; the swapped call further down is refused by extension.
  const Json pair = Json::array({(f.dir / "p.jpg").string(), (f.dir / "c.mov").string()});
  EXPECT_EQ(f.lib->result("toolboxLiveInspect", pair),
            (Json{{"identifier", "abcdef01-2345-6789-abcd-ef0123456789"},
                  {"stillTime", 0.0},
                  {"duration", 2.0},
                  {"binding", "Apple MakerNote17 + MOV mdta/mebx SInt8 sample"}}));
  const Json built = f.lib->result("toolboxLivePreview", pair);
  ASSERT_EQ(built["mode"], "live-pair-ready") << built;
  // A token can be read once; the second read below must fail although nothing else has changed.
  const Json read = f.lib->result("toolboxLivePreviewRead", Json::array({built["token"]}));
  EXPECT_EQ(read["message"],
            "已核对照片与 MOV 的配对标识和照片时间点；这是本机组合预览，不生成或改写 Apple 实况照片。");
  EXPECT_EQ(f.lib->error("toolboxLivePreviewRead", Json::array({built["token"]})),
            "配对预览已过期或已读取，请重新选择文件");

  // One null is enough to count as cancelled, even with a valid video beside it.
  const Json cancelled = f.lib->call("toolboxLiveInspect", Json::array({nullptr, pair[1]}));
  EXPECT_TRUE(cancelled.contains("result") && cancelled["result"].is_null()) << cancelled;
  EXPECT_EQ(f.lib->error("toolboxLiveInspect", Json::array({pair[0]})), kPickerMissing);
  EXPECT_EQ(f.lib->error("toolboxLiveInspect", Json::array({pair[1], pair[0]})), "所选文件格式不受支持");
  EXPECT_EQ(f.lib->result("toolboxFormatToggle", Json::array({"live", false})), true);
  // The same pair worked above, so the switch alone causes the refusal.
  EXPECT_EQ(f.lib->error("toolboxLivePreview", pair), "扩展已关闭");
  EXPECT_EQ(f.lib->core.finish().exit_code, 0);
}

}  // namespace
}  // namespace tovi::test::format_preview_test
