// The facts systemInfo reads: the ffmpeg version from stand-in programs in
// native/bin under the resources folder (a version line, a failure, one that
// never ends), the bytes below a folder holding a link to a large file, and
// the schema version and board count of a real library.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/library/system_facts.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {

namespace fs = std::filesystem;

// A process that is gone or only waits to be reaped no longer runs.
bool process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && line.size() > close_paren + 2 && line[close_paren + 2] != 'Z';
}

void put_stand_in(const fs::path& resources, const std::string& script) {
  const fs::path program = resources / "native" / "bin" / "ffmpeg";
  fs::create_directories(program.parent_path());
  write_file(program, "#!/bin/sh\n" + script);
  fs::permissions(program, fs::perms::owner_all);
}

TEST(SystemFacts, FfmpegVersionFromTheBundledProgram) {
  TempDir dir;
  const fs::path resources = dir / "resources";
  struct Case {
    std::string script;
    std::string text;
    std::string word;
  };
  const Case cases[] = {
      {"[ \"$1\" = -version ] || exit 2\nprintf '  ffmpeg version 5.1.6-0+deb12u1 Copyright (c) 2000-2024\\r\\n"
       "built with gcc 12\\n\\n'",
       "ffmpeg version 5.1.6-0+deb12u1 Copyright (c) 2000-2024\r\nbuilt with gcc 12", "5.1.6-0+deb12u1"},
      {"printf 'ffmpeg version\\t7.0\\r\\nnext line'", "ffmpeg version\t7.0\r\nnext line", "7.0"},
      {"printf 'ffmpeg version\\nn7.0 x'", "ffmpeg version\nn7.0 x", "内置"},
      {"printf 'ffmpeg version \\377\\376'", "ffmpeg version \xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"printf 'ffmpeg version 6.0'; exit 1", "", "内置"},
      {"head -c 70000 /dev/zero | tr '\\0' a", "", "内置"},  // more than the output cap
      {"exit 0", "", "内置"},
  };
  for (const Case& c : cases) {
    put_stand_in(resources, c.script);
    EXPECT_EQ(ffmpeg_version_text(resources / "native" / "bin" / "ffmpeg"), c.text) << c.script;
    EXPECT_EQ(ffmpeg_version_of(resources), c.word) << c.script;
  }
  fs::remove(resources / "native" / "bin" / "ffmpeg");
  EXPECT_EQ(ffmpeg_version_text(dir / "no-such-program"), "");
}

TEST(SystemFacts, FfmpegThatNeverEndsShowsBuiltInAndLeavesNoChild) {
  TempDir dir;
  const fs::path resources = dir / "resources";
  const fs::path pids = dir / "pids";
  // The stand-in and a child of its own both hold the output pipe open.
  put_stand_in(resources, "sleep 600 & echo $$ $! > \"" + pids.string() + "\"\nprintf 'ffmpeg version 9'\nwait\n");
  EXPECT_EQ(ffmpeg_version_of(resources), "内置");
  std::istringstream ids(read_file(pids));
  pid_t shell = 0, sleeper = 0;
  ids >> shell >> sleeper;
  ASSERT_GT(shell, 0);
  ASSERT_GT(sleeper, 0);
  for (int i = 0; i < 12000 && (process_running(shell) || process_running(sleeper)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(process_running(shell));
  EXPECT_FALSE(process_running(sleeper));
}

TEST(SystemFacts, FolderBytesCountRegularFilesAndNotWhatLinksReach) {
  TempDir dir;
  const fs::path thumbs = dir / "thumbs";
  fs::create_directories(thumbs / "a" / "b");
  write_file(thumbs / "one", std::string(100, 'x'));
  write_file(thumbs / "a" / "two", std::string(20, 'x'));
  write_file(thumbs / "a" / "b" / "three", std::string(3, 'x'));
  fs::create_directories(thumbs / "locked");
  write_file(thumbs / "locked" / "hidden", std::string(7, 'x'));
  // A large sparse file outside, reached by a link to it and to its folder.
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  {
    const int fd = open((outside / "large").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t{1} << 32), 0);
    close(fd);
  }
  fs::create_symlink(outside / "large", thumbs / "large-link");
  fs::create_directory_symlink(outside, thumbs / "a" / "folder-link");
  fs::create_symlink(dir / "missing", thumbs / "dangling");

  EXPECT_EQ(folder_file_bytes(thumbs), 130u);
  // A folder it cannot read is skipped, the rest still counts (root reads
  // every folder, so this part only holds for other users).
  fs::permissions(thumbs / "locked", fs::perms::none);
  const bool enforced = access((thumbs / "locked").c_str(), R_OK) != 0;
  EXPECT_EQ(folder_file_bytes(thumbs), enforced ? 123u : 130u);
  fs::permissions(thumbs / "locked", fs::perms::owner_all);

  EXPECT_EQ(folder_file_bytes(dir / "no-such-folder"), 0u);
  EXPECT_EQ(folder_file_bytes(thumbs / "one"), 0u);
}

TEST(SystemFacts, SchemaVersionAndBoardCount) {
  TempDir dir;
  AppState state = open_test_library(dir / "data");
  auto version = library_user_version(state.db);
  ASSERT_TRUE(version) << version.error().joined();
  EXPECT_GT(*version, 0);
  ASSERT_TRUE(exec_batch(state.db, "PRAGMA user_version=42"));
  EXPECT_EQ(library_user_version(state.db).value(), 42);

  EXPECT_EQ(count_boards(state.db).value(), 0);
  ASSERT_TRUE(exec_batch(state.db, "INSERT INTO tovi_boards VALUES('a','A','{}',1,1),('b','B','{}',1,1)"));
  EXPECT_EQ(count_boards(state.db).value(), 2);
  ASSERT_TRUE(exec_batch(state.db, "DROP TABLE tovi_boards"));
  EXPECT_FALSE(count_boards(state.db));
}

}  // namespace
}  // namespace tovi::test
