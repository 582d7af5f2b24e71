// Finding outside programs: the ELF check that tells a program of this
// machine from anything else, the PATH walk, and the desktop's default
// application of a file extension.
#include <gtest/gtest.h>

#include <fstream>

#include "shared/platform_desktop.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// A copy of `from` at `to`, executable, with `patch` applied at `offset`.
void copy_program(const fs::path& from, const fs::path& to, size_t offset = 0, std::string patch = {}) {
  // Callers may name a target in a folder that does not exist yet, such as rel/tovi-tool.
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  if (!patch.empty()) {
    // Opening for both reading and writing keeps the existing bytes, where writing alone would
    // empty the file. The stream closes at the end of this block, so the patch is on disk before
    // the copy is examined.
    std::fstream file(to, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(patch.data(), static_cast<std::streamsize>(patch.size()));
  }
  // Sets the mode to exactly 0700 whatever the source had. A shared library, often installed
  // without execute permission, is thus refused for its content and not for its mode.
  fs::permissions(to, fs::perms::owner_all);
}

// Most refused files are a working program changed in one respect, so each of them pins down a
// single check.
TEST(NativeExecutableTest, OnlyProgramsOfThisMachine) {
  TempDir dir;
  copy_program(TOVI_TEST_CHILD, dir / "pie");
  copy_program(TOVI_TEST_CHILD_STATIC, dir / "static");
  // The machine field is two bytes at offset 18, low byte first. The explicit length 2 keeps the
  // zero byte, at which a plain C string would end.
  copy_program(TOVI_TEST_CHILD, dir / "arm", 18, std::string("\xb7\x00", 2));    // e_machine EM_AARCH64
  copy_program(TOVI_TEST_CHILD, dir / "elf32", 4, std::string("\x01", 1));       // ELFCLASS32
  copy_program(TOVI_TEST_CHILD, dir / "big-endian", 5, std::string("\x02", 1));  // ELFDATA2MSB
  copy_program("/lib/x86_64-linux-gnu/libz.so.1", dir / "library.so");           // ET_DYN, no interpreter
  copy_program(TOVI_TEST_CHILD, dir / "not-executable");
  // The bytes equal those of the accepted "pie", so only the missing execute permission can refuse
  // this one.
  fs::permissions(dir / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
  test::write_file(dir / "script", "#!/bin/sh\nexit 0\n");
  fs::permissions(dir / "script", fs::perms::owner_all);
  // Three bytes, one fewer than the ELF magic, so the check must cope with a file that ends inside
  // it. The literal is split because E is a hex digit and would be taken into the \x7f escape.
  test::write_file(dir / "short",
                   "\x7f"
                   "EL");
  fs::permissions(dir / "short", fs::perms::owner_all);
  // A folder normally carries execute bits as well, so a permission test alone would accept it.
  fs::create_directories(dir / "folder");

  const std::pair<const char*, bool> cases[] = {
      {"pie", true},         {"static", true},          {"arm", false},    {"elf32", false}, {"big-endian", false},
      {"library.so", false}, {"not-executable", false}, {"script", false}, {"short", false}, {"folder", false},
      {"missing", false},
  };
  for (const auto& [name, native] : cases) EXPECT_EQ(is_native_executable(dir / name), native) << name;
}

TEST(FindInPathTest, FirstNativeProgramInAnAbsoluteFolder) {
  TempDir dir;
  // Executable but not a native program: the walk must pass over it and go on to later folders.
  test::write_file(dir / "scripts" / "tovi-tool", "#!/bin/sh\n");
  fs::permissions(dir / "scripts" / "tovi-tool", fs::perms::owner_all);
  copy_program(TOVI_TEST_CHILD, dir / "rel" / "tovi-tool");
  copy_program(TOVI_TEST_CHILD, dir / "first" / "tovi-tool");
  copy_program(TOVI_TEST_CHILD, dir / "second" / "tovi-tool");
  ASSERT_EQ(chdir(dir.path().c_str()), 0);  // the "rel" and empty entries would point here

  // The entries are, in order, a relative folder holding a real program, an empty one, the
  // script's folder, one that does not exist, then two good folders. Getting first/tovi-tool back
  // shows that the first four were skipped and that the earlier of the two matches wins.
  const std::string path = "rel::" + (dir / "scripts").string() + ":/nonexistent-tovi:" + (dir / "first").string() +
                           ":" + (dir / "second").string();
  {
    ScopedEnv env("PATH", path.c_str());
    EXPECT_EQ(find_in_path("tovi-tool"), dir / "first" / "tovi-tool");
    EXPECT_EQ(find_in_path("tovi-missing"), std::nullopt);
    EXPECT_EQ(find_in_path(""), std::nullopt);
    // This path does exist below the current folder, so the empty result shows that a name with a
    // slash is not looked up.
    EXPECT_EQ(find_in_path("first/tovi-tool"), std::nullopt);
  }
  {
    const std::string only_scripts = (dir / "scripts").string();
    ScopedEnv env("PATH", only_scripts.c_str());
    EXPECT_EQ(find_in_path("tovi-tool"), std::nullopt);
  }
  {
    ScopedEnv env("PATH", nullptr);
    EXPECT_EQ(find_in_path("tovi-tool"), std::nullopt);
  }
  // The working folder belongs to the whole process, so it is moved out before the temporary
  // folder goes away and later tests start from a valid place.
  ASSERT_EQ(chdir("/"), 0);
}

// GIO reads the XDG folders once per process, so the lookups run in a
// fresh copy of this test program with the folders set.
TEST(DefaultAppTest, AssociationsOfATemporaryDesktop) {
  TempDir dir;
  const fs::path apps = dir / "data" / "applications";
  fs::create_directories(apps);
  fs::create_directories(dir / "system");
  // The system's MIME database, but none of its applications.
  fs::create_directory_symlink("/usr/share/mime", dir / "system" / "mime");
  // A plain script is enough here: the child test expects this path back, so the default
  // application need not be an ELF program as a find_in_path match must.
  const fs::path viewer = dir / "viewer";
  test::write_file(viewer, "#!/bin/sh\n");
  fs::permissions(viewer, fs::perms::owner_all);
  // Lies outside the data folders and is named without a path in its desktop entry, so only the
  // PATH given to the child leads to it.
  test::write_file(dir / "bin" / "tovi-bare-viewer", "#!/bin/sh\n");
  fs::permissions(dir / "bin" / "tovi-bare-viewer", fs::perms::owner_all);
  const char* docx = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  const char* pptx = "application/vnd.openxmlformats-officedocument.presentationml.presentation";
  test::write_file(apps / "tovi-viewer.desktop", "[Desktop Entry]\nType=Application\nName=Viewer\nExec=" +
                                                     viewer.string() + " %f\nMimeType=" + docx + ";\n");
  test::write_file(
      apps / "tovi-bare.desktop",
      std::string("[Desktop Entry]\nType=Application\nName=Bare\nExec=tovi-bare-viewer %f\nMimeType=") + pptx + ";\n");
  test::write_file(apps / "tovi-gone.desktop",
                   "[Desktop Entry]\nType=Application\nName=Gone\nExec=/nonexistent/tovi-gone %f\n"
                   "MimeType=application/pdf;\n");
  // Makes each entry the default for its type. The pdf default names a program that does not
  // exist, which must give no result.
  test::write_file(dir / "config" / "mimeapps.list", std::string("[Default Applications]\n") + docx +
                                                         "=tovi-viewer.desktop\n" + pptx +
                                                         "=tovi-bare.desktop\napplication/pdf=tovi-gone.desktop\n");

  // /proc/self/exe still names this test program until the new process executes it, so no path to
  // the binary is needed. The filter limits the run to the probing test below.
  auto child = test::run_process({"/proc/self/exe", "--gtest_filter=DefaultAppChild.*"},
                                 {{"TOVI_DEFAULT_APP_PROBE", dir.path().string()},
                                  {"PATH", (dir / "bin").string()},
                                  {"XDG_DATA_HOME", (dir / "data").string()},
                                  {"XDG_DATA_DIRS", (dir / "system").string()},
                                  {"XDG_CONFIG_HOME", (dir / "config").string()},
                                  {"XDG_CONFIG_DIRS", (dir / "none").string()}});
  ASSERT_EQ(child.exit_code, 0) << child.out << child.err;
  // The exit code is also 0 when the filter matches nothing or the test skips itself, so the count
  // of passed tests is what proves the lookups ran.
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
}

TEST(DefaultAppChild, LooksUpEachExtension) {
  // In an ordinary run of the whole program the variable is unset and the test skips, since the
  // desktop it expects has not been built.
  const char* probe = std::getenv("TOVI_DEFAULT_APP_PROBE");
  if (!probe) GTEST_SKIP() << "started by AssociationsOfATemporaryDesktop";
  const fs::path dir = probe;
  // The expected paths are rebuilt from the folder passed in, so the names here must stay in step
  // with the files the parent test writes.
  const std::pair<const char*, std::optional<fs::path>> cases[] = {
      {"docx", dir / "viewer"},                    // absolute program of the association
      {"pptx", dir / "bin" / "tovi-bare-viewer"},  // bare program name, found on PATH
      {"pdf", std::nullopt},                       // associated program is missing
      {"xlsx", std::nullopt},                      // known type, no association
      {"toviunknownext", std::nullopt},            // no type at all
      {"", std::nullopt},                          // nothing asked
      {"do cx", std::nullopt},                     // not letters and digits
      {"../docx", std::nullopt},
  };
  for (const auto& [extension, program] : cases) EXPECT_EQ(default_app_for_extension(extension), program) << extension;
}

}  // namespace
}  // namespace tovi
