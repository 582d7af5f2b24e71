// The durable writes every program shares: the write-all loop and the
// atomic file writer, against real files and pipes.
#include "shared/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::names_in;
using test::read_file;
using test::write_file;

// Exercises three ways of writing: a loop that writes all bytes to a descriptor and answers 0 or
// the system's error code, a writer that only creates new names, and one that replaces a file as a
// whole. Each test works in a temporary folder of its own or on a pipe, and checks what is left on
// disk after a refusal as well as after a success.
TEST(WriteAllTest, WritesMoreThanAPipeHoldsAndAnswersTheSystemCode) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const std::string bytes(1 << 20, 'p');
  std::string got;
  // The reader has to run alongside: 1 MiB is more than a pipe holds by default, so the write
  // blocks until someone drains it.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_EQ(write_all(fds[1], bytes), 0);
  // Must come before the join: read() answers 0 only once the writing end is closed, and until
  // then the thread would wait for more.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(got, bytes);

  // A descriptor open only for reading cannot be written.
  const int read_only = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(write_all(read_only, "x"), EBADF);
  close(read_only);
  EXPECT_EQ(write_all(-1, ""), 0) << "nothing to write is no write";
}

TEST(WriteNewFileTest, CreatesOnlyNewNamesAndNeverThroughALink) {
  test::TempDir dir;
  EXPECT_TRUE(write_new_file(dir / "a.png", "bytes"));
  EXPECT_EQ(read_file(dir / "a.png"), "bytes");
  EXPECT_FALSE(write_new_file(dir / "a.png", "other"));
  EXPECT_EQ(read_file(dir / "a.png"), "bytes");

  // The link points at a name that does not exist. An ordinary create would follow it and make the
  // target, so the target's absence is checked too.
  fs::create_symlink(dir / "target", dir / "link");
  EXPECT_FALSE(write_new_file(dir / "link", "through"));
  EXPECT_FALSE(fs::exists(dir / "target"));

  // Relative to an open folder, which keeps being the folder written into
  // after its name moved.
  fs::create_directory(dir / "drops");
  const int folder = ::open((dir / "drops").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  fs::rename(dir / "drops", dir / "moved");
  EXPECT_TRUE(write_new_file("b.png", "inside", folder));
  ::close(folder);
  EXPECT_EQ(read_file(dir / "moved" / "b.png"), "inside");
  EXPECT_FALSE(fs::exists(dir / "b.png"));
}

TEST(WriteFileAtomicTest, WritesOrReplacesWholeFilesAndLeavesNoTemporaryName) {
  // Skipping the sync may change only durability: contents and remaining names have to be the same
  // both ways.
  for (const bool sync : {true, false}) {
    test::TempDir dir;
    const AtomicWriteOptions options{.sync = sync};
    EXPECT_TRUE(write_file_atomic(dir / "1_t.jpg", "first", options));
    EXPECT_EQ(read_file(dir / "1_t.jpg"), "first");
    EXPECT_TRUE(write_file_atomic(dir / "1_t.jpg", std::string(100000, 'x'), options));
    EXPECT_EQ(read_file(dir / "1_t.jpg"), std::string(100000, 'x'));
    EXPECT_TRUE(write_file_atomic(dir / "empty", "", options));
    EXPECT_EQ(read_file(dir / "empty"), "");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"1_t.jpg", "empty"})) << sync;
  }
}

TEST(WriteFileAtomicTest, ModeIsGivenOrKept) {
  test::TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / "tool", "#!/bin/sh\n", {.mode = 0755}));
  EXPECT_EQ(fs::status(dir / "tool").permissions(), static_cast<fs::perms>(0755));
  fs::permissions(dir / "tool", static_cast<fs::perms>(0600));
  // No mode is given this time. The file is replaced and not rewritten in place, so the 0600 set
  // just before has to be carried over to the new one; neither the earlier 0755 nor a default may
  // come back.
  ASSERT_TRUE(write_file_atomic(dir / "tool", "again"));
  EXPECT_EQ(read_file(dir / "tool"), "again");
  EXPECT_EQ(fs::status(dir / "tool").permissions(), static_cast<fs::perms>(0600));
}

TEST(WriteFileAtomicTest, AFailureLeavesTheTargetAsItWas) {
  test::TempDir dir;
  // A folder cannot be replaced by a file: the rename fails after the
  // temporary file was written, and that file is removed again.
  fs::create_directory(dir / "taken");
  write_file(dir / "taken" / "keep", "k");
  auto refused = write_file_atomic(dir / "taken", "bytes");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "无法写入文件：" + (dir / "taken").string());
  // The system's reason travels separately from the message, which names only the path.
  EXPECT_EQ(refused.error().causes, std::vector<std::string>{std::strerror(EISDIR)});
  EXPECT_EQ(read_file(dir / "taken" / "keep"), "k");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});

  EXPECT_FALSE(write_file_atomic(dir / "missing-folder" / "x.jpg", "bytes"));
  // Neither this path nor the next ends in a name that a file could take.
  EXPECT_FALSE(write_file_atomic("/", "bytes"));
  EXPECT_FALSE(write_file_atomic(dir / "..", "bytes"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
}

}  // namespace
}  // namespace tovi
