// tovi-file-dialog as the core starts it: refused arguments, no display,
// and one real save dialog on a private X display, answered by keystrokes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

const std::string kHelper = std::string(TOVI_BINARY_DIR) + "/native/bin/tovi-file-dialog";

TEST(FileDialogHelper, RefusesBadArgumentsAndAMissingDisplay) {
  const test::EnvChanges no_display = {{"DISPLAY", test::kUnset}, {"WAYLAND_DISPLAY", test::kUnset}};
  const std::string usage = "用法：tovi-file-dialog open <标题> | open-many <标题> all|images | save <默认文件名>\n";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"open"}, {"open", "a", "b"}, {"open-many", "t"}, {"open-many", "t", "some"}, {"print", "x"}}) {
    std::vector<std::string> argv{kHelper};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = test::run_process(argv, no_display);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, usage);
  }
  const auto r = test::run_process({kHelper, "save", "--display=:0 it's ’q’.png"}, no_display);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "无法显示文件选择窗口\n");
}

// Waits for the dialog's window (up to three minutes: a loaded machine
// starts GTK slowly), gives it the focus and presses Return: the save
// dialog accepts the default name in the folder it opened in.
const char* const kPressReturn = R"(
helper="$1"; name="$2"; out="$3"
"$helper" save "$name" > "$out" &
pid=$!
w=""
for i in $(seq 1800); do
  w=$(xdotool search --name '^保存$' 2>/dev/null | head -n 1)
  [ -n "$w" ] && break
  sleep 0.1
done
[ -n "$w" ] || { kill $pid; exit 3; }
for i in $(seq 50); do
  xdotool windowfocus --sync "$w" 2>/dev/null && break
  sleep 0.1
done
sleep 1
xdotool key Return
wait $pid
)";

TEST(FileDialogHelper, ARealSaveDialogAnswersThePathChosen) {
  test::TempDir dir;
  const fs::path out = dir / "answer";
  const std::string name = "it's ’q’.png";
  // The display harness lets Xvfb choose a free display number itself:
  // `xvfb-run -a` guesses one from lock files, and beside the other display
  // tests of a parallel run it could lose that display to one of them.
  const std::string with_display = std::string(TOVI_SOURCE_DIR) + "/tests/desktop/with_display.sh";
  const auto run = test::run_process({with_display, "sh", "-c", kPressReturn, "press", kHelper, name, out.string()},
                                     {{"NO_AT_BRIDGE", "1"}, {"TOVI_DISPLAY_INNER", test::kUnset}}, "", 300);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string answer = test::read_file(out);
  EXPECT_EQ(fs::path(answer).filename().string(), name) << answer;
  EXPECT_EQ(answer.find('\0'), std::string::npos);
}

}  // namespace
}  // namespace tovi
