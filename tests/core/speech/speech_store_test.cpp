// The searchable transcript: what store_speech_passages leaves in the
// passage, stamp, failure and full-text rows, that a failure halfway is
// undone with its caller's transaction, and that the real service's list
// search and speechQuery find the passages.
#include <gtest/gtest.h>

#include "core/library/fts.h"
#include "core/runtime/db.h"
#include "core/speech/speech_store.h"
#include "tests/core/library/library_methods_fixtures.h"
#include "tests/core/speech/speech_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi {
namespace {

using namespace test;

// Stores small transcripts for made-up assets, then checks the rows they leave and what the
// searches return. Assets are inserted with size 100 and mtime 7, and a stamp has to begin with
// "100:7:" for speechQuery to count it as current. store_in_transaction supplies the transaction
// that store_speech_passages expects from its caller, and transcript_of gathers the affected rows
// into one value, so that states before and after can be compared whole. The search tests go
// through a LibraryService, using the same storing helper on its connection.
const std::vector<SpeechPassage> kThree = {{0, 2.5, "hello world"}, {2.5, 4, "第二句话"}, {4, 6.25, "the end"}};

// An asset of the library, present and audible.
int64_t add_asset(ClaimedJob& lib, const std::string& name, int64_t added_at = 1) {
  lib.exec(
      "INSERT INTO assets(path,dir,name,kind,size,mtime,added_at,status,missing) "
      "VALUES(?,'/media',?,'audio',100,7,?,1,0)",
      {"/media/" + name, name, added_at});
  // The id is kept per connection, so it must be read from the one that did the insert and before
  // any other insert.
  return sqlite3_last_insert_rowid(lib.state.db.get());
}

// An error returns before commit, and leaving the function then ends the transaction with its
// changes undone. The rollback test relies on this.
Status store_in_transaction(Connection& db, int64_t asset, const std::string& stamp,
                            const std::vector<SpeechPassage>& passages) {
  auto tx = begin_deferred(db);
  TOVI_TRY(tx);
  TOVI_TRY(store_speech_passages(db, asset, stamp, passages));
  return tx->commit();
}

// The asset's passages, stamp, failure count and speech full-text row count.
Json transcript_of(ClaimedJob& lib, int64_t asset) {
  // Passages are read in the order they were stored, not by time. The full-text row id holds the
  // asset above a four-bit slot: asset 1 has its speech words at 16 plus the slot number.
  return Json{
      {"passages", lib.rows("SELECT offset,stop,body FROM tovi_passages WHERE asset=? ORDER BY rowid", {asset})},
      {"meta", lib.rows("SELECT stamp,error FROM tovi_speech_meta WHERE asset=?", {asset})},
      {"failures", lib.rows("SELECT count(*) AS n FROM tovi_speech_model_failures WHERE asset=?", {asset})[0]["n"]},
      {"fts", lib.rows("SELECT count(*) AS n FROM assets_fts WHERE rowid=?", {(asset << 4) | kFtsSlotSpeech})[0]["n"]}};
}

TEST(SpeechStore, ATranscriptReplacesTheOldOneAndClearsTheFailure) {
  ClaimedJob lib;
  const int64_t asset = add_asset(lib, "talk.mp3");
  // An older failure is planted so that its removal by a successful store can be seen.
  lib.exec("INSERT INTO tovi_speech_model_failures VALUES(?,'100:7:r0','坏了')", {asset});
  ASSERT_TRUE(store_in_transaction(lib.state.db, asset, "100:7:r1", kThree).ok());
  EXPECT_EQ(transcript_of(lib, asset), (Json{{"passages",
                                              {{{"body", "hello world"}, {"offset", 0.0}, {"stop", 2.5}},
                                               {{"body", "第二句话"}, {"offset", 2.5}, {"stop", 4.0}},
                                               {{"body", "the end"}, {"offset", 4.0}, {"stop", 6.25}}}},
                                             {"meta", {{{"error", nullptr}, {"stamp", "100:7:r1"}}}},
                                             {"failures", 0},
                                             {"fts", 1}}));

  // The same stamp again: still one set of passages and one stamp row.
  ASSERT_TRUE(store_in_transaction(lib.state.db, asset, "100:7:r1", kThree).ok());
  EXPECT_EQ(transcript_of(lib, asset)["passages"].size(), 3u);
  EXPECT_EQ(transcript_of(lib, asset)["meta"].size(), 1u);

  // Nothing said: no passages, no speech words, yet transcribed.
  lib.exec("INSERT INTO tovi_speech_model_failures VALUES(?,'100:7:r2','又坏了')", {asset});
  ASSERT_TRUE(store_in_transaction(lib.state.db, asset, "100:7:r2", {}).ok());
  // The new stamp is what tells a silent recording from one not yet transcribed. The full-text row
  // goes away entirely and is not left empty.
  EXPECT_EQ(transcript_of(lib, asset), (Json{{"passages", Json::array()},
                                             {"meta", {{{"error", nullptr}, {"stamp", "100:7:r2"}}}},
                                             {"failures", 0},
                                             {"fts", 0}}));
}

TEST(SpeechStore, AFailureOnTheThirdPassageChangesNothingOnceRolledBack) {
  ClaimedJob lib;
  const int64_t asset = add_asset(lib, "talk.mp3");
  // Gives the asset an earlier transcript, so the failed store has something it could lose.
  ASSERT_TRUE(store_in_transaction(lib.state.db, asset, "100:7:r1", {{0, 1, "before"}}).ok());
  lib.exec("INSERT INTO tovi_speech_model_failures VALUES(?,'100:7:r2','坏了')", {asset});
  const Json before = transcript_of(lib, asset);
  // The count is taken before each insert, so with the old passage already deleted it reaches 2 at
  // the third new one. ABORT undoes only that statement; the deletion and the first two inserts
  // remain until the transaction is rolled back. A TEMP trigger exists only on the connection that
  // made it.
  lib.exec(
      "CREATE TEMP TRIGGER third_fails BEFORE INSERT ON tovi_passages "
      "WHEN (SELECT count(*) FROM tovi_passages WHERE asset=NEW.asset)=2 BEGIN SELECT RAISE(ABORT,'full'); END");
  auto stored = store_in_transaction(lib.state.db, asset, "100:7:r2", kThree);
  ASSERT_FALSE(stored.ok());
  // The connection must be out of the transaction, or the next begin on it would fail.
  EXPECT_FALSE(in_transaction(lib.state.db));
  // Covers the passages, the stamp, the failure row and the full-text count in one comparison.
  EXPECT_EQ(transcript_of(lib, asset), before);
}

TEST(SpeechStore, JsonSettingsAreStoredCompactAndReplaced) {
  ClaimedJob lib;
  ASSERT_TRUE(store_json_setting(lib.state, "speechAuto", true).ok());
  ASSERT_TRUE(store_json_setting(lib.state, "capturePanel", Json{{"b", 1}, {"a", Json::array({1, 2})}}).ok());
  ASSERT_TRUE(store_json_setting(lib.state, "speechAuto", false).ok());
  // Writing speechAuto twice leaves one row with the later value. The object comes back without
  // spaces and with its keys sorted, a before b.
  EXPECT_EQ(lib.rows("SELECT key,value FROM settings WHERE key IN ('speechAuto','capturePanel') ORDER BY key"),
            (std::vector<Json>{{{"key", "capturePanel"}, {"value", R"({"a":[1,2],"b":1})"}},
                               {{"key", "speechAuto"}, {"value", "false"}}}));
}

// Through the real service: the library's list search and speechQuery.
struct SearchLibrary {
  // The order matters: data is built from dir, and lib opens data. On destruction the service goes
  // first and the folder last.
  TempDir dir;
  fs::path data = dir.path() / "data";
  LibraryService lib{data};

  int64_t add(const std::string& name, int64_t added_at, const std::string& stamp,
              const std::vector<SpeechPassage>& passages) {
    lib.exec(
        "INSERT INTO assets(path,dir,name,ext,kind,size,mtime,added_at,status,missing) "
        "VALUES(?,'/media',?,'mp3','audio',100,7,?,1,0)",
        {"/media/" + name, name, added_at});
    const int64_t id = sqlite3_last_insert_rowid(lib.state.db.get());
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(store_in_transaction(lib.state.db, id, stamp, passages).ok());
    return id;
  }
  std::vector<std::string> listed(const std::string& q) {
    return item_names(lib.result("list", Json::array({{{"q", q}}})));
  }
};

TEST(SpeechSearch, PassagesAreFoundByTheListSearchUntilAnEmptyTranscript) {
  SearchLibrary s;
  const int64_t id = s.add("talk.mp3", 1, "100:7:r1", kThree);
  // Three characters out of the middle of an unspaced text are enough to match. The file name
  // holds neither search word, so the hit comes from the passage.
  EXPECT_EQ(s.listed("第二句"), std::vector<std::string>{"talk.mp3"});
  EXPECT_EQ(s.listed("hello"), std::vector<std::string>{"talk.mp3"});
  ASSERT_TRUE(store_in_transaction(s.lib.state.db, id, "100:7:r2", {}).ok());
  // Storing an empty transcript must also take the old words out of the search, not just the
  // passages.
  EXPECT_EQ(s.listed("hello"), std::vector<std::string>{});
}

TEST(SpeechSearch, QueryFindsCurrentPassagesNewestAssetFirst) {
  SearchLibrary s;
  // Stored with the later passage first, so the order of the hits cannot come from the order of
  // insertion.
  s.add("old.mp3", 1, "100:7:r1", {{3, 4, "Hello again"}, {1, 2, "hello there"}});
  s.add("new.mp3", 2, "100:7:r2", {{0, 1, "HELLO"}});
  // A transcript made for another file state is not searched.
  s.add("changed.mp3", 3, "99:7:r1", {{0, 1, "hello"}});
  s.add("silent.mp3", 4, "100:7:r1", {{0, 1, "nothing here"}});
  // The spaces around the word are trimmed and case is ignored, so it matches hello, Hello and
  // HELLO.
  const Json hits = s.lib.result("speechQuery", Json::array({"  hello "}));
  // One hit from new.mp3 and two from old.mp3. changed.mp3 has the word too, but its stamp says
  // size 99 while the asset has 100.
  ASSERT_EQ(hits.size(), 3u) << hits;
  // The id is 2 because this was the second asset added to a fresh library; adding another before
  // it would change the number.
  EXPECT_EQ(
      hits[0],
      (Json{{"id", 2}, {"kind", "audio"}, {"name", "new.mp3"}, {"offset", 0.0}, {"stop", 1.0}, {"text", "HELLO"}}));
  // Within one asset the hits follow their time: offset 1 comes before offset 3.
  EXPECT_EQ(hits[1]["text"], "hello there");
  EXPECT_EQ(hits[2]["text"], "Hello again");
  // Blank text, null and a number each give an empty list, not an error and not every passage.
  for (const Json& blank : {Json("   "), Json(nullptr), Json(7)})
    EXPECT_EQ(s.lib.result("speechQuery", Json::array({blank})), Json::array()) << blank;
}

}  // namespace
}  // namespace tovi
