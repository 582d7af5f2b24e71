// SQLite's answers a user can act on, as the one place that turns SQLite
// errors into UserErrors words them: a full disk, a read-only file and
// another writer holding the lock are Chinese sentences with SQLite's text
// as their cause; every other answer keeps SQLite's words. Real files.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/runtime/db.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {

// A failed open is reported and yields an empty Connection, so the test goes on to its own checks.
// busy_ms is how long the connection waits for a lock held by another.
Connection open_file(const std::filesystem::path& path, int flags, int busy_ms = 600) {
  auto opened = open_database(path.string(), flags, busy_ms);
  EXPECT_TRUE(opened.ok()) << opened.error().joined();
  return opened ? std::move(*opened) : Connection();
}

TEST(DbErrors, ConditionsAUserCanActOnAreSaidInChinese) {
  TempDir dir;
  const auto file = dir / "library.db";
  {
    Connection setup = open_file(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // WAL mode is stored in the file, so the connections opened later use it too. The row with id
    // 1 is there for the last case, whose insert repeats that id.
    ASSERT_TRUE(exec_batch(setup,
                           "PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB);"
                           "INSERT INTO t VALUES(1, zeroblob(10))")
                    .ok());
  }
  struct Case {
    const char* what;
    std::function<Status()> failing;
    std::string message;
    std::string cause;
  };
  Connection writer = open_file(file, SQLITE_OPEN_READWRITE);
  Connection reader = open_file(file, SQLITE_OPEN_READONLY);
  // With no busy time the lock is refused at once instead of after a wait.
  Connection waiting = open_file(file, SQLITE_OPEN_READWRITE, 0);
  // The cases share these connections and run in order, so each has to leave writer usable for the
  // next.
  const Case cases[] = {
      {"a full disk, as SQLite's page limit makes it",
       [&]() -> Status {
         // With SQLite's default page of 4096 bytes, 8 pages are 32768 bytes, far too few for a
         // blob of 200000.
         TOVI_TRY(exec_batch(writer, "PRAGMA max_page_count=8"));
         return exec_batch(writer, "INSERT INTO t(v) VALUES(zeroblob(200000))");
       },
       "磁盘空间已满，资料库无法写入，请清理磁盘空间后重试", "database or disk is full"},
      {"a write on a read-only connection",
       [&]() -> Status {
         auto stmt = prepare(reader, "INSERT INTO t(v) VALUES(x'00')");
         if (!stmt) return Status(std::move(stmt).error());
         return stmt->run();
       },
       "资料库文件只能读取、无法写入，请检查资料库文件夹的写入权限", "attempt to write a readonly database"},
      {"another writer holding the lock",
       [&]() -> Status {
         // The page limit of the first case still applies to this connection, so it is raised
         // again. BEGIN IMMEDIATE takes the write lock without waiting for a first write.
         TOVI_TRY(exec_batch(writer, "PRAGMA max_page_count=1073741823; BEGIN IMMEDIATE"));
         Status refused = exec_batch(waiting, "BEGIN IMMEDIATE");
         (void)exec_batch(writer, "ROLLBACK");
         // The refusal was saved before the rollback, which ends writer's transaction so that it
         // does not reach into the next case.
         return refused;
       },
       "资料库正被另一个程序写入，请稍后重试", "database is locked"},
      {"anything else keeps SQLite's words", [&] { return exec_batch(writer, "INSERT INTO t VALUES(1, x'00')"); },
       "UNIQUE constraint failed: t.id", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Status failed = c.failing();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, c.message);
    // An empty cause means the error must carry no causes at all, since its message is already
    // SQLite's own text.
    EXPECT_EQ(failed.error().causes, c.cause.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.cause});
  }
}

}  // namespace
}  // namespace tovi::test
