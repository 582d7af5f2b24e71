// The real ToviDesign started from a program folder without its page
// application: the main window still opens, shows a page that says what is
// missing and where it is looked for, and says the same on standard error.
#include <gtest/gtest.h>

#include "tests/desktop/desktop_program.h"
#include "tests/desktop/page_program.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

class MissingPagesProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TOVI_DISPLAY_TEST")) GTEST_SKIP() << "runs on a private display: tests/desktop/with_display.sh";
  }
};

TEST_F(MissingPagesProgramTest, WithoutUiTheProgramSaysThePageApplicationIsNotInstalled) {
  test::FakeCoreProgram core(test::page_core_script(false));
  const fs::path program = core.program_dir / "ToviDesign";
  fs::copy_file(TOVI_DESKTOP_EXE, program);
  ASSERT_FALSE(fs::exists(core.program_dir / "ui"));
  test::DesktopRun run(program, core.dir.path(), core.data.string());
  ASSERT_FALSE(test::wait_for_window("ToviDesign").empty()) << run.err();
  const std::string expected =
      "页面程序未安装：找不到 " + (core.program_dir / "ui" / "index.html").string() +
      "。页面程序另行提供，不随本程序构建；请把它放在资源目录的 ui 文件夹中，然后重新启动 ToviDesign。\n";
  EXPECT_TRUE(test::eventually([&] { return run.err().find(expected) != std::string::npos; })) << run.err();
}

}  // namespace
}  // namespace tovi
