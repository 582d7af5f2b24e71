// The environment layer: clock, random source, helper-program lookup,
// home folder, memory size and opening things with the desktop.
#include "shared/platform_desktop.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test::ScopedEnv;
using test::TempDir;

TEST(PlatformTest, NowMsIsWallClock) {
  const int64_t before =
      std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const int64_t now = now_ms();
  EXPECT_GE(now, before);
  // A clock counting seconds would give a value about a thousand times smaller and fall below this
  // bound.
  EXPECT_GT(now, 1'600'000'000'000);
}

TEST(PlatformTest, RandomBytesFillsEverySize) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{32}, size_t{1000}, size_t{1} << 20}) {
    std::string a(size, '\0'), b(size, '\0');
    ASSERT_TRUE(random_bytes(a.data(), a.size()));
    ASSERT_TRUE(random_bytes(b.data(), b.size()));
    // Short buffers can match by chance, a single byte once in 256 runs, so only sizes from 32 up
    // are compared.
    if (size >= 32) {
      EXPECT_NE(a, b) << size;
    }
    if (size >= 1000) {
      EXPECT_NE(a, std::string(size, '\0')) << size;
    }
  }
}

// The length is one past the largest 32-bit value. One byte of storage is enough because the call
// has to refuse before it writes.
TEST(PlatformTest, RandomBytesRefusesMoreThan32BitLength) {
  unsigned char one;
  auto refused = random_bytes(&one, size_t{1} << 32);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "系统随机数生成失败 (0x00000016)");
}

// ---------------------------------------------------------------------------
// Tools, home, desktop

void make_file(const fs::path& path, fs::perms perms) {
  test::write_file(path, "#!/bin/sh\n");
  // Replaces the whole mode after the write, so the result does not depend on the umask.
  fs::permissions(path, perms);
}

// native_tool_path gives the bundled file when there is one and otherwise the name unchanged, left
// for a PATH search; tool_available then tells whether either place holds something that can be
// run.
TEST(ToolLookupTest, BundledFolderFirstThenPath) {
  TempDir resources, bin;
  const fs::path bundled_dir = resources / "native" / "bin";
  fs::create_directories(bundled_dir);
  make_file(bundled_dir / "ffmpeg", fs::perms::owner_all);
  make_file(bundled_dir / "tovi-noexec", fs::perms::owner_read | fs::perms::owner_write);
  make_file(bin / "tovi-on-path", fs::perms::owner_all);
  make_file(bin / "tovi-plain", fs::perms::owner_read);
  // Folders normally carry execute bits too, so a check of the mode alone would take this one for
  // a tool.
  fs::create_directories(bin / "tovi-folder");
  fs::create_directories(resources / "rel");
  make_file(resources / "rel" / "tovi-relative", fs::perms::owner_all);

  EXPECT_EQ(native_tool_path(resources.path(), "ffmpeg"), bundled_dir / "ffmpeg");
  EXPECT_EQ(native_tool_path(resources.path(), "ffprobe"), fs::path("ffprobe"));
  // No extension is added or recognised on this system.
  EXPECT_EQ(native_tool_path(resources.path(), "ffmpeg.EXE"), fs::path("ffmpeg.EXE"));
  // Seen from the bundled folder this name leads to the real ffmpeg, yet it comes back unchanged:
  // a name with separators is not looked up there.
  EXPECT_EQ(native_tool_path(resources.path(), "../bin/ffmpeg"), fs::path("../bin/ffmpeg"));

  // Four entries: the relative "rel", an empty one, the bin folder and a folder that does not
  // exist. Only bin may yield a tool; tovi-relative is executable under "rel" and still has to
  // count as missing.
  const std::string path_value = "rel::" + bin.path().string() + ":/nonexistent-tovi";
  ScopedEnv path("PATH", path_value.c_str());
  ASSERT_EQ(chdir(resources.path().c_str()), 0);  // "rel" and "" entries point here
  const std::pair<std::string, bool> cases[] = {
      {"ffmpeg", true},       {"tovi-noexec", false},   {"tovi-on-path", true},  {"tovi-plain", false},
      {"tovi-folder", false}, {"tovi-relative", false}, {"tovi-missing", false}, {"", false},
  };
  for (const auto& [name, available] : cases) EXPECT_EQ(tool_available(resources.path(), name), available) << name;
  // The working folder belongs to the whole process, so later tests would otherwise start inside
  // this temporary folder.
  ASSERT_EQ(chdir("/"), 0);
}

// With PATH unset, execvp falls back to a built-in search path where sh is usually found; the
// lookup must not do the same.
TEST(ToolLookupTest, NoPathMeansOnlyBundled) {
  TempDir resources;
  ScopedEnv path("PATH", nullptr);
  EXPECT_FALSE(tool_available(resources.path(), "sh"));
}

TEST(PlatformTest, UserHomeDir) {
  passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  // Copied at once, since getpwuid returns static storage that a later call may overwrite.
  const fs::path passwd_home = entry->pw_dir;
  {
    ScopedEnv home("HOME", "/tovi/home");
    EXPECT_EQ(user_home_dir(), fs::path("/tovi/home"));
  }
  {
    // An empty HOME counts as unset, so the password entry decides.
    ScopedEnv home("HOME", "");
    EXPECT_EQ(user_home_dir(), passwd_home);
  }
  {
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(user_home_dir(), passwd_home);
  }
}

TEST(PlatformTest, TotalPhysicalMemory) {
  auto bytes = total_physical_memory();
  ASSERT_TRUE(bytes.has_value());
  // The bound is 64 MiB in bytes; a figure left in KiB, such as 8,388,608 for 8 GiB, would fall
  // short of it.
  EXPECT_GT(*bytes, uint64_t{64} << 20);
}

TEST(PlatformTest, WindowsBuildNumberIsNone) { EXPECT_FALSE(windows_build_number().has_value()); }

// The key must be the whole "model name", so "model : 85" does not match. The first such line
// decides even when its value is empty: the later one is not tried and the fallback is x86_64.
TEST(PlatformTest, ProcessorNameIsTheFirstModelName) {
  const std::pair<std::string, std::string> cases[] = {
      {"processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz \n\n"
       "processor\t: 1\nmodel name\t: Other\n",
       "Intel(R) Xeon(R) CPU @ 2.20GHz"},
      {"model\t\t: 85\nmodel name:AMD EPYC", "AMD EPYC"},
      {"model name\t:\nmodel name\t: later", "x86_64"},
      {"processor\t: 0\nmodel\t\t: 85\n", "x86_64"},
      {"", "x86_64"},
  };
  for (const auto& [cpuinfo, name] : cases) EXPECT_EQ(processor_name_from_cpuinfo(cpuinfo), name) << cpuinfo;
  EXPECT_FALSE(processor_name().empty());
}

TEST(OpenExternalTest, RefusesNulAndReportsRefusal) {
  // The explicit length of 8 keeps the NUL and the b after it; as a plain C string the target
  // would end at /tmp/a.
  auto nul = open_external(std::string_view("/tmp/a\0b", 8));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message, "无效的打开目标");

  // Nothing handles a made-up scheme: refused, not an error.
  auto refused = open_external("tovi-no-such-scheme-7f3a:whatever");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  auto empty = open_external("");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
}

TEST(ProgramLikeFileTest, DataFilesPassAndAnythingThatCouldRunIsCaught) {
  TempDir dir;
  // The length is given because the bytes contain NULs, which would cut a plain literal short.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  const std::string elf = test::read_file("/bin/true");
  struct Case {
    const char* name;
    std::string bytes;
    bool executable_bit;
    bool program;
  };
  const Case cases[] = {
      {"notes.txt", "just text\n", false, false},
      {"picture.png", png, false, false},
      {"data.json", "{\"a\": 1}\n", false, false},
      {"notes-x.txt", "just text\n", true, true},        // an execute bit
      {"true.png", elf, false, true},                    // a program under a picture's name
      {"run.txt", "#!/bin/sh\necho hi\n", false, true},  // a script
      {"app.txt", "[Desktop Entry]\nType=Application\nExec=/bin/true\n", false, true},  // a launcher
      {"app.desktop", "[Desktop Entry]\nType=Application\nExec=/bin/true\n", false, true},
      {"tool.sh", "echo hi\n", false, true},
  };
  for (const Case& c : cases) {
    const fs::path file = dir / c.name;
    test::write_file(file, c.bytes);
    // Added to the existing mode, so the file stays readable and only the execute bit differs from
    // the first row.
    if (c.executable_bit) fs::permissions(file, fs::perms::owner_exec, fs::perm_options::add);
    EXPECT_EQ(is_program_like_file(file), c.program) << c.name;
  }
  // What cannot be examined as a regular file is treated as a program, so a missing path and a
  // folder both answer true.
  EXPECT_TRUE(is_program_like_file(dir / "missing.txt"));
  EXPECT_TRUE(is_program_like_file(dir.path()));
}

// The launch itself runs in a fresh copy of this test program, because GIO
// reads the XDG folders once per process.
TEST(OpenExternalTest, LaunchesTheHandlerWithoutOurStreams) {
  TempDir dir;
  const fs::path apps = dir / "data" / "applications";
  fs::create_directories(apps);
  fs::create_directories(dir / "config");
  const fs::path handler = dir / "handler.sh";
  // The script writes its streams first, then the target under a temporary name, and renames that
  // last. Once "opened" exists, both files are therefore complete. The links are read through $$,
  // the script's own process, because readlink itself runs with its output captured.
  test::write_file(handler,
                   "#!/bin/sh\n"
                   "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                   "printf '%s' \"$streams\" > \"" +
                       (dir / "streams").string() +
                       "\"\n"
                       "printf %s \"$1\" > \"" +
                       (dir / "opened.tmp").string() +
                       "\"\n"
                       "mv \"" +
                       (dir / "opened.tmp").string() + "\" \"" + (dir / "opened").string() + "\"\n");
  fs::permissions(handler, fs::perms::owner_all);
  // The MimeType line ties the scheme to this entry, and %u hands the opened URI to the script as
  // $1.
  test::write_file(apps / "tovi-test-handler.desktop",
                   "[Desktop Entry]\nType=Application\nName=Tovi test handler\nNoDisplay=true\n"
                   "Exec=" +
                       handler.string() + " %u\nMimeType=x-scheme-handler/tovi-test;\n");
  test::write_file(dir / "config" / "mimeapps.list",
                   "[Default Applications]\nx-scheme-handler/tovi-test=tovi-test-handler.desktop\n");

  // The probe variable lets the child test run instead of skipping. Both search lists point to a
  // folder that was not created, which keeps the system's own handlers out of the choice.
  auto child = test::run_process({"/proc/self/exe", "--gtest_filter=OpenExternalChild.*"},
                                 {{"TOVI_OPEN_EXTERNAL_PROBE", "1"},
                                  {"XDG_DATA_HOME", (dir / "data").string()},
                                  {"XDG_DATA_DIRS", (dir / "none").string()},
                                  {"XDG_CONFIG_HOME", (dir / "config").string()},
                                  {"XDG_CONFIG_DIRS", (dir / "none").string()}});
  ASSERT_EQ(child.exit_code, 0) << child.out << child.err;
  // A skipped test also exits with 0, but then the summary counts no passed test, so this line
  // proves the child really ran.
  ASSERT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
  // The handler may outlive the child that launched it, so its result is polled for up to 12000
  // times 10 ms, or two minutes.
  for (int i = 0; i < 12000 && !fs::exists(dir / "opened"); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(test::read_file(dir / "opened"), "tovi-test:hello/world?x=1");
  EXPECT_EQ(test::read_file(dir / "streams"), "/dev/null\n/dev/null\n/dev/null");
}

// Skips itself in an ordinary run, where no handler for the scheme has been set up.
TEST(OpenExternalChild, OpensTheTestScheme) {
  if (!std::getenv("TOVI_OPEN_EXTERNAL_PROBE")) GTEST_SKIP() << "started by LaunchesTheHandlerWithoutOurStreams";
  auto opened = open_external("tovi-test:hello/world?x=1");
  ASSERT_TRUE(opened);
  EXPECT_TRUE(*opened);
}

}  // namespace
}  // namespace tovi
