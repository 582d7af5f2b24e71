// The four one-statement operations on a model's request row, from the
// row's every state.
#include "core/models/model_requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace tovi::test {
namespace {

// The fields stand in the order row_of selects its columns, because the row is filled by position;
// has_source tells only whether source is non-null.
struct RequestRow {
  std::string state;
  int64_t done;
  int64_t total;
  int cancel;
  bool has_source;
};

// Reads without a WHERE clause, so it relies on the table holding a single row, which each case's
// own library gives it.
RequestRow row_of(AppState& state) {
  auto stmt = prepare(state.db, "SELECT state,done,total,cancel,source IS NOT NULL FROM model_service_requests");
  EXPECT_TRUE(stmt->step().value());
  return {stmt->text(0), stmt->int64(1), stmt->int64(2), static_cast<int>(stmt->int64(3)), stmt->int64(4) != 0};
}

TEST(ModelRequestRows, EachOperationFromEachState) {
  struct Case {
    std::string state;
    int cancel;
    // Expected before the test itself cancels: the flag counts only while the row is queued or
    // running, so a failed row with cancel=1 reads as not cancelled.
    bool cancelled;       // model_request_cancelled
    // A queued or running row matches even when its flag is already set, so the count is 1 there;
    // ended rows give 0.
    int64_t cancel_rows;  // cancel_model_request
    bool takes_progress;
  };
  const std::vector<Case> cases = {
      {"queued", 0, false, 1, false},   {"queued", 1, true, 1, false},       {"running", 0, false, 1, true},
      {"running", 1, true, 1, true},    {"interrupted", 1, false, 0, false}, {"failed", 1, false, 0, false},
      {"complete", 0, false, 0, false}, {"cancelled", 1, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state + " cancel=" + std::to_string(c.cancel));
    TempDir dir;
    AppState state = open_test_library(dir.path());
    auto insert = prepare(state.db,
                          "INSERT INTO model_service_requests(model,token,action,state,source,started_at,cancel) "
                          "VALUES('erase','tok1','import',?1,'/tmp/model.onnx',5,?2)");
    insert->bind(1, c.state).bind(2, c.cancel);
    ASSERT_TRUE(insert->run().ok());

    EXPECT_EQ(model_request_cancelled(state, "erase"), c.cancelled);
    // The call succeeds even when the row takes no progress, so the outcome is read back: 10 of 40
    // for a running row, 0 of 0 for the others.
    ASSERT_TRUE(set_model_request_progress(state, "erase", 10, 40).ok());
    EXPECT_EQ(row_of(state).done, c.takes_progress ? 10 : 0);
    EXPECT_EQ(row_of(state).total, c.takes_progress ? 40 : 0);
    EXPECT_EQ(cancel_model_request(state, "erase").value(), c.cancel_rows);
    EXPECT_EQ(model_request_cancelled(state, "erase"), c.cancel_rows == 1);

    // The row carries tok1. A write under tok0 reports success yet leaves both state and source
    // alone.
    ASSERT_TRUE(set_model_request_state(state, "erase", "tok0", "failed").ok());
    EXPECT_EQ(row_of(state).state, c.state);
    EXPECT_TRUE(row_of(state).has_source);
    // With the matching token the state is written whatever it was before, and the source path is
    // dropped with it.
    ASSERT_TRUE(set_model_request_state(state, "erase", "tok1", "complete").ok());
    EXPECT_EQ(row_of(state).state, "complete");
    EXPECT_FALSE(row_of(state).has_source);
    EXPECT_FALSE(model_request_cancelled(state, "erase"));
  }
}

TEST(ModelRequestRows, ModelWithoutARowOrAnUnreadableTable) {
  TempDir dir;
  AppState state = open_test_library(dir.path());
  EXPECT_FALSE(model_request_cancelled(state, "erase"));
  EXPECT_EQ(cancel_model_request(state, "erase").value(), 0);
  // Without the table the cancel check can only answer false, while the three writing operations
  // report the failure.
  ASSERT_TRUE(exec_batch(state.db, "DROP TABLE model_service_requests").ok());
  EXPECT_FALSE(model_request_cancelled(state, "erase"));
  EXPECT_FALSE(cancel_model_request(state, "erase").ok());
  EXPECT_FALSE(set_model_request_progress(state, "erase", 1, 2).ok());
  EXPECT_FALSE(set_model_request_state(state, "erase", "t", "failed").ok());
}

}  // namespace
}  // namespace tovi::test
