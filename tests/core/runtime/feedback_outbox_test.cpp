// Emptying the feedback outbox when diagnostics are cleared.
#include "core/runtime/diagnostics_report.h"

#include <gtest/gtest.h>

#include "shared/platform_desktop.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {

// Seeds an outbox with one queued and one sending entry and clears it twice: a lease still in the
// future makes the call refuse and leave both rows, while an expired lease lets it delete both.
// Each call runs inside a transaction the test itself opens, and only the second is committed.
TEST(ClearFeedbackOutbox, RefusesOnlyWhileALiveSendIsUnderway) {
  TempDir dir;
  auto db = open_database((dir / "diagnostics.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 600);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(exec_batch(*db,
                         "CREATE TABLE feedback_outbox(id TEXT PRIMARY KEY, state TEXT NOT NULL, "
                         "lease_until INTEGER NOT NULL DEFAULT 0)")
                  .ok());
  const int64_t now = now_ms();
  auto add = [&](const char* id, const char* state, int64_t lease) {
    auto stmt = prepare(*db, "INSERT INTO feedback_outbox VALUES(?,?,?)");
    stmt->bind(1, id).bind(2, state).bind(3, lease);
    ASSERT_TRUE(stmt->run().ok());
  };
  add("a", "queued", 0);
  // Times are in milliseconds, so this lease ends ten minutes from now and is still live when the
  // clear runs.
  add("b", "sending", now + 600000);
  {
    // The block ends this transaction uncommitted. SQLite does not nest transactions, so it must
    // be gone before the second begin_immediate.
    auto tx = begin_immediate(*db);
    auto st = clear_feedback_outbox(*db);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "正在提交报告，请等本次发送结束后再清除记录");
  }
  EXPECT_EQ(query_count(*db, "SELECT count(*) FROM feedback_outbox").value(), 2);

  // A lease that ran out means the sender died; the entry may go.
  ASSERT_TRUE(exec_batch(*db, "UPDATE feedback_outbox SET lease_until=1 WHERE id='b'").ok());
  auto tx = begin_immediate(*db);
  ASSERT_TRUE(clear_feedback_outbox(*db).ok());
  ASSERT_TRUE(tx->commit().ok());
  EXPECT_EQ(query_count(*db, "SELECT count(*) FROM feedback_outbox").value(), 0);
}

}  // namespace
}  // namespace tovi::test
