/*
 * These tests drive two pieces of code against real files: verify_media, which hashes at most one
 * registered file per call, and copy_file_verified, which copies a file and answers with its byte
 * count and SHA-256. The media tests register files in an IndexedLibrary, call step() repeatedly
 * and read the media_files row back in between, so the order of registrations and steps decides
 * what each check sees. The copy tests work in a temporary folder without a database.
 */
#include "core/runtime/checksums.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/file_gate.h"
#include "core/runtime/file_index.h"
#include "shared/hash.h"
#include "shared/platform_desktop.h"
#include "tests/core/runtime/file_index_fixtures.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::IndexedLibrary;
using test::int_of;
using test::read_file;
using test::rows_of;
using test::write_file;

// True means the call dealt with a due file or put it off, so another call is worthwhile; false
// means nothing was due. An error fails the test and also comes back as false.
bool step(IndexedLibrary& t) {
  auto r = verify_media(t.state);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().joined());
  return r.ok() && *r;
}

int64_t registered(IndexedLibrary& t, const fs::path& path) {
  auto id = register_media_file(t.state, path, 0);
  EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().joined());
  return id.ok() ? *id : -1;
}

// Columns are joined by '|', so a file of 5 bytes that has not been hashed yet reads "5|<mtime>|",
// ending in a bare separator.
std::string row(IndexedLibrary& t, int64_t id) {
  auto rows = rows_of(t.state.db, "SELECT size,observed_mtime,hash FROM media_files WHERE id=" + std::to_string(id));
  return rows.empty() ? "<none>" : rows[0];
}

TEST(VerifyMediaTest, HashesDueFilesOneAtATime) {
  IndexedLibrary t;
  EXPECT_FALSE(step(t));
  const fs::path a = t.file(t.out / "a.png", "alpha");
  const fs::path b = t.file(t.out / "b.png", "bravo!");
  const int64_t ia = registered(t, a);
  const int64_t ib = registered(t, b);

  // Taken before the step, so a hash_checked_at at or above it must come from this step.
  const int64_t before = now_ms();
  EXPECT_TRUE(step(t));
  EXPECT_EQ(row(t, ia), "5|" + media_file_facts(a)->observed_mtime + "|" + sha256_hex("alpha"));
  // One step hashes one file: the second row already has its size from registration, but its hash
  // is still empty.
  EXPECT_EQ(row(t, ib), "6|" + media_file_facts(b)->observed_mtime + "|");
  EXPECT_GE(int_of(t.state.db, "SELECT hash_checked_at FROM media_files WHERE id=" + std::to_string(ia)), before);
  EXPECT_TRUE(step(t));
  EXPECT_EQ(row(t, ib), "6|" + media_file_facts(b)->observed_mtime + "|" + sha256_hex("bravo!"));
  EXPECT_FALSE(step(t));

  // A file registered with other facts is due again at once.
  t.file(a, "alpha, longer");
  // The id is not needed, because the same path keeps its row: the check below finds the size
  // changed from 5 to 13 under the old id.
  registered(t, a);
  EXPECT_TRUE(step(t));
  EXPECT_EQ(row(t, ia), "13|" + media_file_facts(a)->observed_mtime + "|" + sha256_hex("alpha, longer"));
}

TEST(VerifyMediaTest, AnUnreadableFileIsStampedAndRetriedLater) {
  IndexedLibrary t;
  // Registering a path that does not exist succeeds and stores size 0 with an empty mtime, which
  // is the "0||" expected below.
  const int64_t missing = registered(t, t.out / "missing.png");
  const int64_t later = registered(t, t.file(t.out / "later.png", "x"));
  const std::string stamp = "SELECT hash_checked_at FROM media_files WHERE id=" + std::to_string(missing);

  EXPECT_TRUE(step(t));  // the missing file comes first and is stamped
  EXPECT_GT(int_of(t.state.db, stamp), 0);
  EXPECT_EQ(row(t, missing), "0||");
  EXPECT_TRUE(step(t));  // meanwhile the next due file is handled
  EXPECT_EQ(row(t, later), "1|" + media_file_facts(t.out / "later.png")->observed_mtime + "|" + sha256_hex("x"));
  EXPECT_FALSE(step(t));  // the stamped row waits five minutes

  // Five minutes later it is due again.
  test::exec_ok(t.state.db, "UPDATE media_files SET hash_checked_at=" + std::to_string(now_ms() - 300001) +
                                " WHERE id=" + std::to_string(missing));
  // The stamp was moved back by 300001 ms, one more than 5 * 60 * 1000, so the row is due without
  // a real wait. This step stamps it again, and the next one finds nothing.
  EXPECT_TRUE(step(t));
  EXPECT_FALSE(step(t));
}

TEST(VerifyMediaTest, AFolderWhereTheFileWasIsNotHashed) {
  IndexedLibrary t;
  const fs::path p = t.out / "becomes-folder";
  const int64_t id = registered(t, t.file(p, "x"));
  // The swap comes after registration, so the row is due as a file while the disk holds a folder.
  fs::remove(p);
  fs::create_directory(p);
  EXPECT_TRUE(step(t));
  EXPECT_EQ(int_of(t.state.db, "SELECT hash='' FROM media_files WHERE id=" + std::to_string(id)), 1);
  EXPECT_FALSE(step(t));
}

TEST(VerifyMediaTest, ADueFileWaitsWhileAFileOperationHoldsTheGate) {
  IndexedLibrary t;
  const fs::path a = t.file(t.out / "a.png", "alpha");
  const int64_t ia = registered(t, a);
  const std::string checked = "SELECT hash_checked_at FROM media_files WHERE id=" + std::to_string(ia);
  // A step that is put off must leave this stamp alone; a fresh one would make the file wait as an
  // unreadable one does, and the step after reopening would not hash it.
  const int64_t stamp = int_of(t.state.db, checked);

  ASSERT_TRUE(close_file_gate().ok());
  const bool put_off = step(t);
  reopen_file_gate();
  EXPECT_TRUE(put_off);  // the thread comes back after its short pause
  EXPECT_EQ(row(t, ia), "5|" + media_file_facts(a)->observed_mtime + "|");
  EXPECT_EQ(int_of(t.state.db, checked), stamp);

  EXPECT_TRUE(step(t));
  EXPECT_EQ(row(t, ia), "5|" + media_file_facts(a)->observed_mtime + "|" + sha256_hex("alpha"));
}

TEST(CopyFileVerifiedTest, CopiesIntoNewFoldersAndReturnsSizeAndDigest) {
  test::TempDir dir;
  // 3145745 bytes, an odd length, so a copy made in even-sized blocks has to end with a partial
  // one.
  const std::string content(3 * 1024 * 1024 + 17, 'q');
  write_file(dir / "src.bin", content);
  auto copied = copy_file_verified(dir / "src.bin", dir / "stage" / "files" / "deep" / "dst.bin");
  ASSERT_TRUE(copied.ok()) << copied.error().joined();
  EXPECT_EQ(copied->bytes, content.size());
  EXPECT_EQ(copied->sha256, sha256_hex(content));
  EXPECT_EQ(read_file(dir / "stage" / "files" / "deep" / "dst.bin"), content);

  // The comma operator writes the empty source first and then yields its path as the argument.
  auto empty = copy_file_verified((write_file(dir / "empty", ""), dir / "empty"), dir / "empty-copy");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->bytes, 0u);
  EXPECT_EQ(empty->sha256, sha256_hex(""));
}

TEST(CopyFileVerifiedTest, RefusesAMissingSourceAndAnExistingDestination) {
  test::TempDir dir;
  auto missing = copy_file_verified(dir / "nope.png", dir / "copy.png");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "原件不存在：" + (dir / "nope.png").string());
  EXPECT_FALSE(fs::exists(dir / "copy.png"));

  write_file(dir / "src.png", "new");
  write_file(dir / "dst.png", "old");
  EXPECT_FALSE(copy_file_verified(dir / "src.png", dir / "dst.png").ok());
  EXPECT_EQ(read_file(dir / "dst.png"), "old");
}

TEST(CopyFileVerifiedTest, DetectsAByteFlippedInTheSourceDuringTheCopy) {
  test::TempDir dir;
  const fs::path source = dir / "src.bin";
  const fs::path destination = dir / "out" / "dst.bin";
  // The size gives the flipper time to act while the copy is still running.
  write_file(source, std::string(64 * 1024 * 1024, '\0'));

  // As soon as the copy's destination appears, one byte of the source
  // changes; whichever of the copy and the second source digest reads it,
  // the digests no longer agree with the first one.
  std::atomic<bool> stop{false};
  // The loop also watches stop, because a copy that fails before creating its destination would
  // otherwise leave this thread spinning and join() waiting forever.
  std::thread flipper([&] {
    while (!stop && !fs::exists(destination)) std::this_thread::yield();
    if (stop) return;
    const int fd = ::open(source.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const char one = 1;
    ASSERT_EQ(::pwrite(fd, &one, 1, 0), 1);
    ::close(fd);
  });
  auto copied = copy_file_verified(source, destination);
  stop = true;
  flipper.join();
  // Checked only after join(): a fatal assertion returns from the test, and destroying a thread
  // that is still joinable ends the process.
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error().message, "备份期间原件发生变化：" + source.string());
  EXPECT_TRUE(fs::exists(destination));  // left for the caller's staging folder
}

}  // namespace
}  // namespace tovi
