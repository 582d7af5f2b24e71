// Clearing model state in a library copy.
#include "core/models/models.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace tovi::test {
namespace {

// Runs reset_model_state against three databases: a full library with its model tables filled, a
// bare database with no tables and then only settings, and one whose schema makes the reset fail
// partway. Each test checks the returned result and then reads the tables back with query_count.
// The full and the failing case also check in_transaction, so the reset has to end its own
// transaction on success and on failure alike.
TEST(ResetModelState, ClearsModelRowsSpeechJobAndModelSettings) {
  TempDir dir;
  AppState state = open_test_library(dir.path());
  Connection& db = state.db;
  // Each seeded value differs from its cleared state, so the checks after the reset cannot pass on
  // untouched defaults. The two UPDATEs rely on the opened library already holding a row with id
  // 1; without one they would change nothing and still succeed.
  ASSERT_TRUE(
      exec_batch(db,
                 "UPDATE model_service_config SET root='/models' WHERE id=1;"
                 "INSERT INTO model_service_requests(model,token,action,state,started_at) "
                 "VALUES('m','t','install','running',1);"
                 "INSERT INTO tovi_model_selection VALUES('m','r1',NULL);"
                 "INSERT INTO tovi_model_jobs VALUES('m','a','r','/root','{}','staging',1);"
                 "INSERT INTO tovi_model_versions VALUES('m','a','r','/d','{}',1);"
                 "INSERT INTO tovi_model_removals VALUES('m',1,1);"
                 "UPDATE tovi_speech_job SET token='tok',kind='k',pid=42,cancel=1,message='m',started=5 WHERE id=1;"
                 "INSERT INTO settings VALUES('ai','1'),('speechAuto','1'),('native_ai_state','x'),"
                 "('native_ai_spawn','y'),('keep','z');")
          .ok());
  // The nonce has to be read before the reset, because the test expects a different one
  // afterwards.
  auto old_nonce = prepare(db, "SELECT nonce FROM tovi_model_store_identity WHERE id=1");
  ASSERT_TRUE(old_nonce->step().value());
  const std::string before = old_nonce->text(0);

  ASSERT_TRUE(reset_model_state(db).ok());

  // A count of 1 means the config row survives with an empty root; deleting the row would give 0.
  EXPECT_EQ(query_count(db, "SELECT count(*) FROM model_service_config WHERE root=''").value(), 1);
  for (const char* table : {"model_service_requests", "tovi_model_selection", "tovi_model_jobs", "tovi_model_versions",
                            "tovi_model_removals"}) {
    EXPECT_EQ(query_count(db, std::string("SELECT count(*) FROM ") + table).value(), 0) << table;
  }
  auto nonce = prepare(db, "SELECT nonce FROM tovi_model_store_identity WHERE id=1");
  ASSERT_TRUE(nonce->step().value());
  const std::string after = nonce->text(0);
  EXPECT_EQ(after.size(), 32u);
  EXPECT_EQ(after.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(after, before);
  // One WHERE covers all six columns, so the row counts only if every one of them was cleared.
  EXPECT_EQ(query_count(db,
                        "SELECT count(*) FROM tovi_speech_job WHERE token='' AND kind='' AND pid=0 AND "
                        "cancel=0 AND message='' AND started=0")
                .value(),
            1);
  // Five settings went in and four are tied to models or speech, so one row is left.
  EXPECT_EQ(query_count(db, "SELECT count(*) FROM settings").value(), 1);
  EXPECT_FALSE(in_transaction(db));
}

TEST(ResetModelState, OnlyTouchesTablesThatExist) {
  TempDir dir;
  auto db = open_database((dir / "copy.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000);
  ASSERT_TRUE(db.ok());
  EXPECT_TRUE(reset_model_state(*db).ok());
  ASSERT_TRUE(exec_batch(*db,
                         "CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT);"
                         "INSERT INTO settings VALUES('ai','1'),('other','2');")
                  .ok());
  EXPECT_TRUE(reset_model_state(*db).ok());
  EXPECT_EQ(query_count(*db, "SELECT count(*) FROM settings").value(), 1);
}

TEST(ResetModelState, FailureRollsBackEverything) {
  TempDir dir;
  auto db = open_database((dir / "copy.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000);
  ASSERT_TRUE(db.ok());
  // A model config without the request table: the second statement fails.
  ASSERT_TRUE(exec_batch(*db,
                         "CREATE TABLE model_service_config(id INTEGER PRIMARY KEY, root TEXT);"
                         "INSERT INTO model_service_config VALUES(1,'/models');")
                  .ok());
  EXPECT_FALSE(reset_model_state(*db).ok());
  EXPECT_FALSE(in_transaction(*db));
  // The old root is still there only if the update that ran before the failing statement was
  // undone.
  EXPECT_EQ(query_count(*db, "SELECT count(*) FROM model_service_config WHERE root='/models'").value(), 1);
}

}  // namespace
}  // namespace tovi::test
