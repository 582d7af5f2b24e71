// Library files going out of the desktop program on the private display of
// tests/desktop/with_display.sh: images and file lists on the clipboard
// (read back and put there by xclip), dragging files into a drop target
// that xdotool drives, and, through the real program, showing a file in a
// file manager on the session bus and the page methods around them.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "desktop/clipboard.h"
#include "desktop/desktop_state.h"
#include "desktop/native_media.h"
#include "desktop/shell_transfer.h"
#include "shared/base64.h"
#include "shared/media_input.h"
#include "shared/platform_texts.h"
#include "tests/core/library/prompt_fixtures.h"
#include "tests/core/toolbox/desktop_handler.h"
#include "tests/desktop/desktop_program.h"
#include "tests/desktop/page_program.h"

// POSIX leaves this declaration to the program. Helper hands it to posix_spawn, so a child sees
// the environment as it stands at that moment, with the display and the session bus in it.
extern char** environ;

namespace tovi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

// Only the presence of the variable counts: set to an empty text it still answers true.
bool on_display() { return std::getenv("TOVI_DISPLAY_TEST") != nullptr; }

// A program of the test's own, started and killed by it.
struct Helper {
  // Stays -1 until a spawn fills it in. The destructor must skip such values, because kill with -1
  // signals every process the user may signal.
  pid_t pid = -1;
  // Taken by value because posix_spawn wants writable char pointers: they point into these
  // strings, which live until the call has returned. There is no PATH search, so the first
  // argument must be a path to the program.
  explicit Helper(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
  }
  ~Helper() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    // Reaps the child, so no zombie stays behind and the program is gone before the next test
    // starts.
    waitpid(pid, nullptr, 0);
  }
};

// The width and height a PNG's header gives.
std::pair<uint32_t, uint32_t> png_size(const std::string& png) {
  // A PNG starts with 8 signature bytes, then the first chunk's length (4) and type (4), so "IHDR"
  // stands at 12, the width at 16 and the height at 20. Anything shorter than 24 bytes or with
  // another first chunk answers 0 × 0.
  if (png.size() < 24 || png.compare(12, 4, "IHDR") != 0) return {0, 0};
  // Reads four bytes, most significant first. The step through unsigned char keeps bytes above 127
  // from turning negative: 900 is stored as 00 00 03 84 and comes out as 3 · 256 + 132.
  const auto at = [&](size_t i) {
    return uint32_t{static_cast<unsigned char>(png[i])} << 24 | uint32_t{static_cast<unsigned char>(png[i + 1])} << 16 |
           uint32_t{static_cast<unsigned char>(png[i + 2])} << 8 | uint32_t{static_cast<unsigned char>(png[i + 3])};
  };
  return {at(16), at(20)};
}

// A PNG made by ffmpeg: noise or one colour.
fs::path make_png(const fs::path& out, int width, int height, bool noise) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::string source =
      noise ? "nullsrc=s=" + size + ",format=rgb24,geq=r=random(1)*255:g=random(2)*255:b=random(3)*255"
            : "color=c=red:s=" + size;
  // Noise is stored uncompressed, so its size follows from its pixels.
  auto made = test::run_process({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", source, "-frames:v", "1",
                                 "-pix_fmt", "rgb24", "-compression_level", noise ? "0" : "9", out});
  EXPECT_EQ(made.exit_code, 0) << made.err;
  return out;
}

// A one-colour PNG made larger than the clipboard takes as it is by a
// private chunk before its end: converting it costs little on a loaded
// machine, where noise of the same size takes ffmpeg longer than the
// conversion's limit.
fs::path make_padded_png(const fs::path& out, int width, int height, size_t padding) {
  make_png(out, width, height, false);
  std::string png = test::read_file(out);
  EXPECT_GT(png.size(), size_t{12});
  // The closing IEND chunk has no data and so takes exactly 12 bytes: length, type and checksum.
  // The padding goes right before it. The small first letter of the chunk's type marks it as one
  // that decoders may skip.
  png.insert(png.size() - 12, test::png_chunk("paDs", std::string(padding, '\x5a')));
  test::write_file(out, png);
  return out;
}

// Gives each test its own folder, laid out with an ffmpeg whose runs can be counted. The test body
// is the UI thread: whatever needs the clipboard served while it waits has to go through off_ui.
class ClipboardOnDisplayTest : public testing::Test {
 protected:
  // Declared first, since the paths below are built from it and log_env in turn reads tool_log;
  // members are initialised in this order.
  test::TempDir dir;
  fs::path resources = dir / "app";
  fs::path tool_log = dir / "tools.log";
  test::ScopedEnv log_env{"TOVI_TEST_TOOL_LOG", tool_log.c_str()};

  void SetUp() override {
    if (!on_display()) GTEST_SKIP() << "runs on a private display: tests/desktop/with_display.sh";
    // Static, so GTK is initialised once per process and later tests reuse the answer.
    static const bool gtk_ready = gtk_init_check(nullptr, nullptr);
    ASSERT_TRUE(gtk_ready);
    // The packaged ffmpeg notes each run and runs Debian's.
    fs::create_directories(resources / "native" / "bin");
    fs::create_symlink(TOVI_TEST_RECORDING_WRAPPER, resources / "native" / "bin" / "ffmpeg");
  }

  // Runs `work` on a thread of its own while this thread, the UI thread,
  // serves the main loop, as the program's event loop does.
  template <class F>
  static auto off_ui(F work) -> decltype(work()) {
    // The async policy is required: a deferred task would never report ready and the loop below
    // would not end. As this returns only after the work is done, the work may capture the
    // caller's locals by reference.
    auto done = std::async(std::launch::async, std::move(work));
    while (done.wait_for(0ms) != std::future_status::ready) {
      // FALSE means not to block when no event is pending, so the loop gets back to checking the
      // future. The short sleep after it keeps the wait from using a whole processor.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(2ms);
    }
    // Hands on the result, or throws again here what the work threw.
    return done.get();
  }

  static std::string clipboard_as(const std::string& target) {
    // When this process owns the clipboard, xclip gets its bytes from our own main loop. Waiting
    // for xclip directly on the UI thread would leave both sides waiting for each other.
    return off_ui([&] { return test::run_process({"xclip", "-o", "-selection", "clipboard", "-t", target}).out; });
  }
  // xclip keeps serving the selection in the background until it is taken.
  // It takes the selection only after it has gone to the background, so
  // this waits until the clipboard offers the new target.
  void put_on_clipboard(const std::string& target, const std::string& bytes) {
    const fs::path file = dir / "clip-in";
    test::write_file(file, bytes);
    ASSERT_TRUE(off_ui([&] {
      // Target and path are put between single quotes for the shell, so neither may contain one.
      // The redirection keeps the xclip that stays in the background from holding on to the output
      // of this run.
      test::run_process(
          {"sh", "-c", "xclip -selection clipboard -t '" + target + "' -i '" + file.string() + "' >/dev/null 2>&1"});
      return eventually([&] {
        // TARGETS is the selection's list of the formats it offers, printed one per line. Whole
        // lines are compared, so a longer name that merely contains the target does not count.
        std::istringstream offered(test::run_process({"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"}).out);
        for (std::string line; std::getline(offered, line);)
          if (line == target) return true;
        return false;
      });
    }));
  }

  // One entry per run, in order, with the arguments separated by tabs. No log file means that
  // ffmpeg was not run, which is why the tests remove the log before each case.
  std::vector<std::string> ffmpeg_runs() const {
    std::vector<std::string> runs;
    if (!fs::exists(tool_log)) return runs;
    std::istringstream lines(test::read_file(tool_log));
    for (std::string line; std::getline(lines, line);) runs.push_back(line);
    return runs;
  }
};

TEST_F(ClipboardOnDisplayTest, CopyImageTakesSmallPngFilesAsTheyAreAndConvertsTheRest) {
  struct Case {
    const char* name;
    fs::path file;
    std::pair<uint32_t, uint32_t> size;
    bool converted;
  };
  // Converted pictures are fitted into 4096 × 4096 with their proportions kept: 5000 × 1500 is
  // scaled by 0.8192 to 4096 × 1228.8, rounded to 1229. The 320 × 240 frame is already smaller and
  // is not enlarged.
  const Case cases[] = {
      {"a 2 MiB PNG written in capitals", make_png(dir / "small.PNG", 900, 800, true), {900, 800}, false},
      {"a 20 MiB PNG", make_padded_png(dir / "large.png", 5000, 1500, size_t{20} << 20), {4096, 1229}, true},
      {"a video's first frame", test::make_noise_clip(dir / "clip.mp4"), {320, 240}, true},
  };
  // Guards the case itself: 900 · 800 pixels of 3 bytes plus one filter byte for each of 800 rows
  // make 2,160,800 bytes, just above 2 MiB (2,097,152).
  ASSERT_GT(fs::file_size(cases[0].file), size_t{2} << 20);
  ASSERT_GT(fs::file_size(cases[1].file), size_t{16} << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(tool_log);
    auto copied = off_ui([&] { return copy_asset_image_to_clipboard(resources, c.file); });
    ASSERT_TRUE(copied) << copied.error().joined();
    EXPECT_EQ(png_size(clipboard_as("image/png")), c.size);
    if (!c.converted) {
      EXPECT_TRUE(ffmpeg_runs().empty());
      continue;
    }
    ASSERT_EQ(ffmpeg_runs().size(), 1u);
    // The log separates arguments by tabs, so the shared input arguments are joined the same way
    // to form the expected line.
    std::string input_args;
    for (const std::string& arg : media_input_args(c.file)) input_args += (input_args.empty() ? "" : "\t") + arg;
    // The whole command is compared, so a changed or reordered option shows up here. The first
    // thread limit stands before the input and applies to decoding, the second to the encoder.
    EXPECT_EQ(ffmpeg_runs()[0],
              "ffmpeg\t-nostdin\t-v\terror\t-threads\t1\t" + input_args +
                  "\t-map\t0:v:0\t-frames:v\t1\t-vf\tscale=w='min(iw,4096)':h='min(ih,4096)':force_original_aspect_"
                  "ratio=decrease\t-threads\t1\t-c:v\tpng\t-f\timage2pipe\tpipe:1");
  }
}

TEST_F(ClipboardOnDisplayTest, CopyImageRefusesWhatCannotBecomeAClipboardImage) {
  fs::create_directories(dir / "folder.png");
  fs::create_directories(dir / "folder.mp4");
  test::write_file(dir / "broken.jpg", "not a picture at all");
  struct Case {
    const char* name;
    fs::path file;
    std::string error;
    bool converted;
  };
  // The wide picture, the folder and the missing file are refused without starting ffmpeg. Only
  // the broken JPEG gets as far as a conversion, and its single run also shows that a failed one
  // is not repeated.
  const Case cases[] = {
      {"9000 × 2000 pixels", make_png(dir / "wide.png", 9000, 2000, false), "剪贴板图片的尺寸超出限制", false},
      {"a file ffmpeg cannot read", dir / "broken.jpg", "无法将素材转换为剪贴板图片", true},
      {"a folder", dir / "folder.mp4", "素材文件不可用", false},
      {"a PNG that is gone", dir / "gone.png", "无法读取素材文件: No such file or directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(tool_log);
    auto copied = off_ui([&] { return copy_asset_image_to_clipboard(resources, c.file); });
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().joined(), c.error);
    EXPECT_EQ(ffmpeg_runs().size(), c.converted ? 1u : 0u);
  }
}

TEST_F(ClipboardOnDisplayTest, PngDataFromThePageIsCheckedBeforeItReachesTheClipboard) {
  const std::string png = test::read_file(make_png(dir / "a.png", 64, 48, false));
  std::string no_header = png;
  // Overwrites the type of the first chunk, at bytes 12 to 15, and leaves the signature intact, so
  // this text passes the signature check and fails at the header.
  no_header.replace(12, 4, "JUNK");
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // 16 MiB are 16,777,216 bytes, which Base64 writes as 5,592,406 groups of 4, or 22,369,624
  // characters; the first case has one more. The last one keeps 40 bytes, past the 33 that
  // signature and header take, so its size can be read and only decoding fails.
  const Case cases[] = {
      {"one character over the limit", std::string(22'369'625, 'A'), "剪贴板图片超过 16 MiB"},
      {"seven bytes", base64_encode("\x89PNG\r\n\x1a"), "剪贴板需要有效的 PNG 图片"},
      {"not Base64", "iVBOR w0K", "剪贴板图片编码无效: Base64 内容无效"},
      {"no header", base64_encode(no_header), "无法读取 PNG 图片尺寸: 缺少 IHDR 文件头"},
      {"cut short", base64_encode(png.substr(0, 40)), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto copied = off_ui([&] { return copy_png_to_clipboard(c.text); });
    ASSERT_FALSE(copied);
    // An empty expected text marks the case whose cause is worded by the decoder: the message is
    // compared, and of the cause only that there is exactly one.
    if (c.error.empty()) {
      EXPECT_EQ(copied.error().message, "无法解码 PNG 图片");
      EXPECT_EQ(copied.error().causes.size(), 1u);
    } else {
      EXPECT_EQ(copied.error().joined(), c.error);
    }
  }
  // The same picture unaltered goes through, so the refusals above come from what was done to it.
  auto copied = off_ui([&] { return copy_png_to_clipboard(base64_encode(png)); });
  ASSERT_TRUE(copied) << copied.error().joined();
  EXPECT_EQ(png_size(clipboard_as("image/png")), (std::pair<uint32_t, uint32_t>{64, 48}));
}

TEST_F(ClipboardOnDisplayTest, PastingTakesLocalFilesFirstThenAnImageStoredByTheCore) {
  test::FakeCoreProgram program(
      Json{{"requests",
            {{"version", {{"result", "fake"}}}, {"nativeSaveBlob", {{"result", {"/library/web-drops/clip.png"}}}}}}});
  LibraryLocation location{program.data, program.data, {}, false, false};
  auto started = start_core(program.program_dir, location, {program.core, program.data / ".diagnostics"});
  ASSERT_TRUE(started) << started.error().joined();
  const std::shared_ptr<DesktopState> state = std::move(started).value();
  // Reads the core's event log afresh on each call and returns the arguments of every
  // nativeSaveBlob request so far, oldest first.
  const auto saved = [&] {
    std::vector<Json> calls;
    for (const auto& event : program.events_of("service")) {
      const Json line = Json::parse(event["line"].get<std::string>());
      if (line.value("method", "") == "nativeSaveBlob") calls.push_back(line["args"]);
    }
    return calls;
  };
  const std::string png = test::read_file(make_png(dir / "shot.png", 30, 20, false));
  struct Case {
    const char* name;
    std::string target;
    std::string bytes;
    Json answer;
    size_t saves;
  };
  // `saves` is the running total over the cases, not the count of one: 0 after the files, 1 after
  // the screenshot, and still 1 after the text. In the file list the web address is dropped, %20
  // becomes a space and the order is kept.
  const Case cases[] = {
      {"files copied in a file manager", "text/uri-list",
       "file:///library/a%20b.png\r\nhttps://example.org/c.png\r\nfile:///library/d.mp4\r\n",
       Json::array({"/library/a b.png", "/library/d.mp4"}), 0},
      {"a screenshot", "image/png", png, Json::array({"/library/web-drops/clip.png"}), 1},
      {"text only", "UTF8_STRING", "just words", Json::array(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_on_clipboard(c.target, c.bytes);
    auto pasted = off_ui([&] { return paste_clipboard_files(state); });
    ASSERT_TRUE(pasted) << pasted.error().joined();
    EXPECT_EQ(*pasted, c.answer);
    // The core's log is written by another process and may lag behind the answer, hence the wait.
    ASSERT_TRUE(eventually([&] { return saved().size() == c.saves; }));
  }
  // The screenshot reached the core as an RGBA PNG of its own size.
  const Json call = saved().at(0);
  ASSERT_EQ(call.size(), 3u);
  EXPECT_EQ(call[0], "clipboard");
  EXPECT_EQ(call[1], "image/png");
  auto stored = base64_decode_strict(call[2].get<std::string>());
  ASSERT_TRUE(stored);
  EXPECT_EQ(png_size(*stored), (std::pair<uint32_t, uint32_t>{30, 20}));
  // Signature (8), chunk length and type (8) and size (8) put the bit depth at byte 24 and the
  // colour type at 25. The picture was made as rgb24, so alpha here shows that it was encoded anew
  // rather than passed through.
  EXPECT_EQ((*stored)[25], 6);  // colour type: RGB with alpha
}

TEST_F(ClipboardOnDisplayTest, DownloadsIsTheXdgUserFolder) {
  // The test overwrites user-dirs.dirs in this folder, so the variable has to name a private one;
  // without it the test stops before writing.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  ASSERT_NE(config, nullptr);
  const fs::path downloads = dir / "下载";
  fs::create_directories(downloads);
  struct Case {
    const char* name;
    std::string line;
    std::string answer;
  };
  const Case cases[] = {
      // First: once a folder was read, a reload that finds none keeps it.
      {"none set", "XDG_MUSIC_DIR=\"" + downloads.string() + "\"\n",
       std::string(kDownloadsUnreadable) + ": XDG 用户目录未设置下载目录"},
      {"an existing folder", "XDG_DOWNLOAD_DIR=\"" + downloads.string() + "\"\n", downloads.string()},
      {"a folder that is gone", "XDG_DOWNLOAD_DIR=\"" + (dir / "gone").string() + "\"\n", kDownloadsInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(config);
    test::write_file(fs::path(config) / "user-dirs.dirs", c.line);
    // GLib keeps the user folders in memory after the first look, so without this call the new
    // file would go unnoticed.
    g_reload_user_special_dirs_cache();
    auto folder = downloads_dir();
    EXPECT_EQ(folder ? folder->string() : folder.error().joined(), c.answer);
  }
}

// ---- drag-out ----

class DragOutOnDisplayTest : public ClipboardOnDisplayTest {
 protected:
  GtkWidget* window = nullptr;
  std::string window_id;
  // The flags are atomic because GTK's signal handlers set them on the UI thread while the driving
  // thread polls them.
  std::atomic<bool> began{false};
  std::atomic<bool> pressed{false};
  std::atomic<bool> accepted{false};  // a target under the pointer takes the drag
  fs::path dropped = dir / "dropped";

  void SetUp() override {
    ClipboardOnDisplayTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be asked for again
    // here, before a window is made without a display.
    if (IsSkipped()) return;
    // A title of its own: the previous test's window may still be listed
    // while the window manager lets it go.
    static int windows = 0;
    const std::string title = "tovi drag window " + std::to_string(++windows);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), 300, 300);
    gtk_window_move(GTK_WINDOW(window), 0, 400);
    g_signal_connect(window, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gpointer self) {
                       auto* test = static_cast<DragOutOnDisplayTest*>(self);
                       test->accepted = false;
                       // Each drag has a context of its own, so the handler is connected anew
                       // every time. Action 0 means that whatever is under the pointer does not
                       // take the drag.
                       g_signal_connect(context, "action-changed",
                                        G_CALLBACK(+[](GdkDragContext*, GdkDragAction action, gpointer flag) {
                                          static_cast<std::atomic<bool>*>(flag)->store(action != 0);
                                        }),
                                        &test->accepted);
                       // Set last: once the driving thread sees it, `accepted` has been reset and
                       // its handler is connected.
                       test->began = true;
                     }),
                     this);
    // A plain window is not sent button presses unless it asks for them.
    gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(window, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer flag) {
                       static_cast<std::atomic<bool>*>(flag)->store(true);
                       return FALSE;
                     }),
                     &pressed);
    gtk_widget_show_all(window);
    window_id = off_ui([&] { return test::wait_for_window(title); });
    ASSERT_FALSE(window_id.empty());
  }
  void TearDown() override {
    if (window) gtk_widget_destroy(window);
    // The pointer belongs to the display and outlives the test, so a button still held would spoil
    // the next one.
    xdotool({"mouseup", "1"});
  }

  static void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    test::run_process(args);
  }
  static void move_into(const std::string& window, int x, int y) {
    xdotool({"mousemove", "--sync", "--window", window, std::to_string(x), std::to_string(y)});
  }
  // Presses the primary button over our window, as a page's drag starts,
  // and waits for the press to reach the window: until then the window
  // manager holds the pointer (it sees a press first to focus and raise),
  // and a drag could not take it.
  void press_over_window() {
    // Cleared first, so that an earlier press is not taken for this one.
    pressed = false;
    off_ui([this] {
      move_into(window_id, 150, 150);
      xdotool({"mousedown", "1"});
      return 0;
    });
    ASSERT_TRUE(off_ui([this] { return eventually([&] { return pressed.load(); }); }));
  }
  // Drives the drag from another thread once it has begun: `finish` ends it.
  std::thread drive(std::function<void()> finish) {
    // Has to be started before drag_files_out, which keeps the UI thread until the drag is over.
    // The caller joins the thread before anything that `finish` refers to goes away.
    return std::thread([this, finish = std::move(finish)] {
      // If no drag begins, the button is let go all the same, so that drag_files_out is not left
      // with a held button.
      if (!eventually([&] { return began.load(); })) return xdotool({"mouseup", "1"});
      finish();
    });
  }
};

TEST_F(DragOutOnDisplayTest, ADropOnATargetAnswersTheFileCountAndHandsItTheFiles) {
  const fs::path a = dir / "a b.png", b = dir / "c.mp4";
  test::write_file(a, "a");
  test::write_file(b, "b");
  Helper target({TOVI_TEST_DROP_TARGET, dropped.string()});
  const std::string target_id = off_ui([] { return test::wait_for_window("tovi drop target"); });
  ASSERT_FALSE(target_id.empty());
  press_over_window();
  auto driver = drive([&] {
    // Moves in steps, so the target sees the drag come in and accepts it,
    // and lets go once its acceptance has come back, as a hand would.
    move_into(window_id, 200, 150);
    for (int x = 50; x <= 250; x += 50) move_into(target_id, x, 150);
    // The result is not checked here: without acceptance the button still has to go up to end the
    // drag, and the file count then tells.
    eventually([&] { return accepted.load(); });
    xdotool({"mouseup", "1"});
  });
  auto count = drag_files_out(window, {a, b});
  // Joined before the first ASSERT: a failing one returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  driver.join();
  ASSERT_TRUE(count) << count.error().joined();
  EXPECT_EQ(*count, 2u);
  // The target is a separate process and may write its file only after the drag has answered here.
  ASSERT_TRUE(eventually([&] { return fs::exists(dropped); }));
  EXPECT_EQ(test::read_file(dropped), "file://" + dir.path().string() + "/a%20b.png\nfile://" + b.string() + "\n");
}

TEST_F(DragOutOnDisplayTest, EscapeARefusedDropOrAReleasedButtonAnswerNothingDropped) {
  const fs::path a = dir / "a.png";
  test::write_file(a, "a");
  struct Case {
    const char* name;
    std::function<void()> finish;
  };
  const Case cases[] = {
      {"Escape",
       [] {
         xdotool({"key", "Escape"});
       }},
      // Our own window takes no drops.
      {"let go where nothing takes it",
       [this] {
         move_into(window_id, 60, 60);
         move_into(window_id, 40, 40);
         xdotool({"mouseup", "1"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one window, so without this the second driver would act on the first drag's
    // flag before its own had begun.
    began = false;
    press_over_window();
    auto driver = drive(c.finish);
    auto count = drag_files_out(window, {a});
    driver.join();
    // Escape ends the drag with the button still down. It has to be up before the next case
    // presses it; a second release does no harm.
    xdotool({"mouseup", "1"});
    ASSERT_TRUE(count) << count.error().joined();
    EXPECT_EQ(*count, 0u);
    EXPECT_TRUE(began.load());
  }
  // The button is already up when the drag is asked for: none starts.
  began = false;
  auto count = drag_files_out(window, {a});
  ASSERT_TRUE(count) << count.error().joined();
  EXPECT_EQ(*count, 0u);
  EXPECT_FALSE(began.load());
  // Nothing to drag while the button is held is the caller's error.
  press_over_window();
  // Unlike the call before it, this one has the button held, so the answer is an error rather than
  // a count of 0. TearDown lets the button go.
  auto empty = drag_files_out(window, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().joined(), "没有可拖出的文件");
}

// ---- the real program: reveal, share and the clipboard's page methods ----

class FilesOutProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!on_display()) GTEST_SKIP() << "runs on a private display: tests/desktop/with_display.sh";
  }
};

// Every answer the page gets goes back to the core as a report.
constexpr const char kAnswers[] = R"JS(
async function answer(name, method, args) { var r = await call(method, args); report(name, r[0], r[1]); }
)JS";

TEST_F(FilesOutProgramTest, RevealAsksTheFileManagerOnTheSessionBus) {
  test::TempDir files;
  const fs::path record = files / "shown";
  const fs::path a = files / "a b.png", b = files / "c.png";
  test::write_file(a, "a");
  test::write_file(b, "b");
  Helper manager({"/usr/bin/python3", TOVI_SOURCE_DIR "/tests/desktop/fake_file_manager.py", record.string()});
  // The fake manager has to be ready before the program looks for one on the bus. The long limit
  // allows for a slow Python start on a loaded machine.
  ASSERT_TRUE(eventually([&] { return fs::exists(record.string() + ".ready"); }, 120s));
  // The paths are pasted into single-quoted script strings, so they may hold no quote or
  // backslash. The core's faked answer to `paths` lists b before a, which makes the first file
  // differ from the one revealPath shows.
  test::PageProgram app(std::string(kAnswers) + R"JS(
(async function () {
  if (role !== 'main') return;
  await answer('path', 'revealPath', [')JS" +
                            a.string() + R"JS(']);
  await answer('gone', 'revealPath', [')JS" +
                            (files / "gone.png").string() + R"JS(']);
  await answer('not text', 'revealPath', [7]);
  await answer('assets', 'reveal', [[4, 5]]);
  report('done');
})();
)JS",
                        false, Json{{"paths", {{"result", Json::array({b.string(), a.string()})}}}});
  test::DesktopRun run(app.program, app.core.dir.path(), app.core.data.string());
  ASSERT_TRUE(app.wait_report("done")) << run.err();
  EXPECT_EQ(*app.report("path"), Json::parse(R"(["path", null, true])"));
  EXPECT_EQ(*app.report("gone"), Json::parse(R"(["gone", "无法定位文件或目录: No such file or directory", null])"));
  EXPECT_EQ(*app.report("not text"), Json::parse(R"(["not text", "缺少文件或目录路径", null])"));
  // reveal shows the first file and answers how many it was given.
  EXPECT_EQ(*app.report("assets"), Json::parse(R"(["assets", null, 2])"));
  // Two lines for four calls: a from revealPath, then b from reveal. The missing file and the
  // number never reached the file manager.
  EXPECT_EQ(test::read_file(record), "file://" + files.path().string() + "/a%20b.png\nfile://" + b.string() + "\n");
}

TEST_F(FilesOutProgramTest, WithoutAFileManagerOnTheBusRevealOpensTheFolder) {
  test::TempDir desk;
  test::DesktopHandler handler(desk.path(), {"inode/directory"});
  std::vector<std::unique_ptr<test::ScopedEnv>> env;
  // Set before the program starts so that it inherits them, and held until the test ends.
  for (const auto& [name, value] : handler.env()) env.push_back(std::make_unique<test::ScopedEnv>(name, value.c_str()));
  const fs::path folder = desk / "some folder";
  fs::create_directories(folder);
  test::write_file(folder / "a.png", "a");
  test::PageProgram app(std::string(kAnswers) + R"JS(
(async function () {
  if (role === 'main') await answer('path', 'revealPath', [')JS" +
                        (folder / "a.png").string() + R"JS(']);
})();
)JS");
  test::DesktopRun run(app.program, app.core.dir.path(), app.core.data.string());
  ASSERT_TRUE(app.wait_report("path")) << run.err();
  EXPECT_EQ(*app.report("path"), Json::parse(R"(["path", null, true])"));
  ASSERT_TRUE(eventually([&] { return fs::exists(handler.opened); }, 120s));
  // The handler gets the folder that holds the file, not the file itself.
  EXPECT_EQ(test::read_file(handler.opened), folder.string());
}

TEST_F(FilesOutProgramTest, ShareIsRefusedAsTheCapabilitiesSayAndFileListsReachTheClipboard) {
  test::TempDir files;
  const fs::path a = files / "a b.png", b = files / "c.png";
  test::PageProgram app(std::string(kAnswers) + R"JS(
(async function () {
  if (role !== 'main') return;
  await answer('share', 'shareFiles', [[4, 5]]);
  var caps = await call('nativeCapabilities');
  report('capability', caps[1].features.nativeShare);
  await answer('paths', 'copyPaths', [[4, 5]]);
  // Waits for the test to read the paths back and put "next" there.
  for (;;) { var r = await call('readClipboardText'); if (r[1] === 'next') break; await sleep(100); }
  await answer('files', 'copyFiles', [[4, 5]]);
})();
)JS",
                        false, Json{{"paths", {{"result", Json::array({a.string(), b.string()})}}}});
  test::DesktopRun run(app.program, app.core.dir.path(), app.core.data.string());
  ASSERT_TRUE(app.wait_report("paths")) << run.err();
  // The refusal and the capability's reason must be the same text, so both are compared with one
  // constant.
  EXPECT_EQ(*app.report("share"), Json({"share", kShareUnavailable, nullptr}));
  EXPECT_EQ(*app.report("capability"), Json({"capability", {{"available", false}, {"reason", kShareUnavailable}}}));
  EXPECT_EQ(*app.report("paths"), Json::parse(R"(["paths", null, 2])"));
  // One path per line with no newline after the last. The files were never created, so copying a
  // list does not depend on their existence.
  EXPECT_EQ(test::run_process({"xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"}).out,
            a.string() + "\n" + b.string());

  test::write_file(files / "next", "next");
  // This is the signal the page polls for: copyFiles would replace the paths on the clipboard, so
  // it may run only after they have been read above.
  test::run_process({"sh", "-c", "xclip -selection clipboard -i '" + (files / "next").string() + "' >/dev/null 2>&1"});
  ASSERT_TRUE(app.wait_report("files")) << run.err();
  EXPECT_EQ(*app.report("files"), Json::parse(R"(["files", null, 2])"));
  const std::string uri_a = "file://" + files.path().string() + "/a%20b.png", uri_b = "file://" + b.string();
  // The same copy is offered in two formats. text/uri-list ends every line with CR LF, the last
  // included; the file managers' format starts with the word "copy", separates by plain newlines
  // and has none at the end.
  EXPECT_EQ(test::run_process({"xclip", "-o", "-selection", "clipboard", "-t", "text/uri-list"}).out,
            uri_a + "\r\n" + uri_b + "\r\n");
  EXPECT_EQ(test::run_process({"xclip", "-o", "-selection", "clipboard", "-t", "x-special/gnome-copied-files"}).out,
            "copy\n" + uri_a + "\n" + uri_b);
}

}  // namespace
}  // namespace tovi
