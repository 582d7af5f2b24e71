// Crash receipts: written by a real process that dies of a fatal signal,
// and read back within the scan's bounds.
#include "desktop/host_crashes.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>

#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

// Checks crash receipts from both ends: a forked child installs the handler and dies of a real
// signal, and the parent scans the folder for what it left; the second test scans receipts written
// by hand. Both work in the host crash folder under a temporary diagnostics folder. The first test
// needs the real clock because the handler stamps the time, while the second counts back from this
// fixed instant so that its age limits come out the same on each run.
constexpr int64_t kNow = 1'800'000'000'000;
constexpr int64_t kHour = 3'600'000;

// The time and id go into both the file name and the line, so kNow with id 100 gives
// 1800000000000-100.receipt holding "11 1800000000000 100" for SIGSEGV.
void write_receipt(const fs::path& diagnostics, int signal_number, int64_t ms, uint64_t id) {
  fs::create_directories(diagnostics / kHostCrashFolder);
  test::write_file(diagnostics / kHostCrashFolder / (std::to_string(ms) + "-" + std::to_string(id) + ".receipt"),
                   std::to_string(signal_number) + " " + std::to_string(ms) + " " + std::to_string(id) + "\n");
}

TEST(HostCrashesTest, AFatalSignalWritesAReceiptAndStillEndsTheProcess) {
  struct Case {
    int signal_number;
    const char* code;
  };
  const Case cases[] = {{SIGSEGV, "host_access_violation"},
                        {SIGBUS, "host_access_violation"},
                        {SIGABRT, "host_native_crash"},
                        {SIGFPE, "host_native_crash"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal_number);
    test::TempDir dir;
    const pid_t child = ::fork();
    // The child leaves only by signal or _exit, so it never runs the rest of the test. Exit 2
    // means the handler was not installed and 3 that the signal did not end the process; the
    // assertion below prints either.
    if (child == 0) {
      if (!install_crash_receipt_handler(dir.path())) ::_exit(2);
      ::kill(::getpid(), c.signal_number);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), c.signal_number);
    // Taken after the child is reaped, so the receipt's time cannot be later than this.
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    auto receipts = scan_host_crashes(dir.path(), now);
    ASSERT_TRUE(receipts) << receipts.error().joined();
    ASSERT_EQ(receipts->size(), 1u);
    EXPECT_EQ((*receipts)[0].code, c.code);
    EXPECT_EQ((*receipts)[0].record_id, static_cast<uint64_t>(child));
    EXPECT_GT((*receipts)[0].occurred_at, now - 60'000);
    EXPECT_LE((*receipts)[0].occurred_at, now);
  }
}

TEST(HostCrashesTest, TheScanKeepsTheNewestOfTheLastTwoDaysAndDeletesOldReceipts) {
  test::TempDir dir;
  // One receipt a minute, ids 100 to 132. The scan hands over at most 32, so id 132, 32 minutes
  // old, falls out and the last one returned is 31 minutes old.
  for (int i = 0; i < 33; ++i) write_receipt(dir.path(), SIGSEGV, kNow - i * 60'000, 100 + i);
  write_receipt(dir.path(), SIGABRT, kNow - 49 * kHour, 7);       // too old to hand over, kept
  write_receipt(dir.path(), SIGABRT, kNow - 15 * 24 * kHour, 8);  // past keeping: deleted
  test::write_file(dir / kHostCrashFolder / "9-9.receipt", "garbage");
  test::write_file(dir / kHostCrashFolder / "10-0.receipt", "11 10 0\n");  // record id 0
  auto receipts = scan_host_crashes(dir.path(), kNow);
  ASSERT_TRUE(receipts) << receipts.error().joined();
  ASSERT_EQ(receipts->size(), 32u);
  EXPECT_EQ(receipts->front().occurred_at, kNow);
  EXPECT_EQ(receipts->front().record_id, 100u);
  EXPECT_EQ(receipts->back().occurred_at, kNow - 31 * 60'000);
  const auto names = test::names_in(dir / kHostCrashFolder);
  // 33 recent receipts, the one of 49 hours and the two malformed ones stay on disk: 36 files.
  // Being left out of the result does not delete a file.
  EXPECT_EQ(names.size(), 33u + 1 + 2);
  EXPECT_EQ(std::count(names.begin(), names.end(), std::to_string(kNow - 15 * 24 * kHour) + "-8.receipt"), 0);
  EXPECT_TRUE(scan_host_crashes(dir / "nothing", kNow)->empty());
}

}  // namespace
}  // namespace tovi
