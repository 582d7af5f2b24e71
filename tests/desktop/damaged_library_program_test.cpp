// The real ToviDesign and tovi-core on a library.db that is no database:
// the start error says the library is damaged and names its backups, and
// the diagnostics window closes without a warning from GLib.
#include <gtest/gtest.h>

#include "tests/desktop/desktop_program.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DesktopRun;
using test::run_process;
using test::wait_for_window;

class DamagedLibraryProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TOVI_DISPLAY_TEST")) GTEST_SKIP() << "runs on a private display: tests/desktop/with_display.sh";
  }
};

void answer(const std::string& window, const char* key) {
  EXPECT_EQ(run_process({"xdotool", "windowactivate", "--sync", window, "key", "--clearmodifiers", key}).exit_code, 0);
}

// A program folder with the real core and a library whose library.db is
// noise, with one backup.
struct DamagedLibrary {
  test::TempDir dir;
  fs::path app = dir / "app";
  fs::path data = dir / "data";
  fs::path backup = data / "backups" / "library-1700000000000-42";

  DamagedLibrary() {
    fs::create_directories(app / "native" / "bin");
    fs::copy_file(TOVI_DESKTOP_EXE, app / "ToviDesign");
    fs::create_symlink(TOVI_CORE_EXE, app / "native" / "bin" / "tovi-core");
    fs::create_directories(backup);
    test::write_file(backup / "library.db", "a backup");
    std::string noise(65536, '\0');
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u >> 13) & 0xff);
    test::write_file(data / "library.db", noise);
  }
};

TEST_F(DamagedLibraryProgramTest, ADamagedLibraryIsSaidAsDamagedWithItsBackups) {
  DamagedLibrary library;
  DesktopRun run(library.app / "ToviDesign", library.dir.path(), library.data.string());
  const std::string box = wait_for_window("ToviDesign 无法启动");
  ASSERT_FALSE(box.empty()) << run.err();
  // The buttons speak the text's language, whatever the locale.
  std::string buttons;
  test::eventually([&] {
    buttons = run_process({"/usr/bin/python3", TOVI_SOURCE_DIR "/tests/desktop/box_buttons.py"}).out;
    return !buttons.empty();
  });
  EXPECT_EQ(buttons, "否(N)\n是(Y)\n");
  // Said on standard error while the box still waits, with how to restore.
  const std::string db = (library.data / "library.db").string();
  const std::string expected = "Error: 资料库文件已损坏，无法打开（文件不是 SQLite 数据库）：" + db +
                               "。找到以下备份（最新的在前），可以用其中一个恢复资料库：\n" + library.backup.string() +
                               "\n恢复方法：先退出 ToviDesign，把损坏的 " + db +
                               " 连同旁边的 library.db-wal 和 library.db-shm 改名留存，再把要用的备份复制为 " + db +
                               "（文件夹形式的备份复制其中的 library.db），然后重新启动 ToviDesign。";
  EXPECT_NE(run.err().find(expected), std::string::npos) << run.err();
  answer(box, "alt+n");
  ASSERT_TRUE(run.wait_exit());
  EXPECT_EQ(run.exit_code, 1);
  // Said once, not again when the run ends.
  EXPECT_EQ(run.err().find(expected), run.err().rfind(expected)) << run.err();
  EXPECT_EQ(run.err().find("其他进程"), std::string::npos) << run.err();
}

TEST_F(DamagedLibraryProgramTest, TheDiagnosticsWindowClosesWithoutAGlibWarning) {
  DamagedLibrary library;
  DesktopRun run(library.app / "ToviDesign", library.dir.path(), library.data.string());
  const std::string box = wait_for_window("ToviDesign 无法启动");
  ASSERT_FALSE(box.empty()) << run.err();
  answer(box, "alt+y");
  const std::string window = wait_for_window("ToviDesign 诊断");
  ASSERT_FALSE(window.empty()) << run.err();
  // Escape closes the window once its page has loaded and has the keyboard
  // (a click in the report gives it).
  bool ended = false;
  for (int i = 0; i < 20 && !(ended = run.wait_exit(3s)); ++i) {
    run_process({"xdotool", "mousemove", "--window", window, "200", "200", "click", "1"});
    answer(window, "Escape");
  }
  ASSERT_TRUE(ended) << run.err();
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err().find("CRITICAL"), std::string::npos) << run.err();
}

}  // namespace
}  // namespace tovi
