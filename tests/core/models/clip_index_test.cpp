// The vector tables of visual search on a real library with a real model
// store: when a revision's vectors are complete, when a new revision would
// lose assets the published one finds, publishing only for the active
// intact version, which vectors and model folder queries use after an
// install and a rollback; and the visual search settings.
#include <gtest/gtest.h>

#include <string>

#include "core/models/clip_index.h"
#include "core/models/model_removal.h"
#include "core/models/visual_ai_settings.h"
#include "core/runtime/schema.h"
#include "shared/platform_desktop.h"
#include "tests/core/models/model_fixtures.h"

namespace tovi {
namespace {

using test::StoreLibrary;

struct VisualLibrary : StoreLibrary {
  void exec(const std::string& sql) { ASSERT_TRUE(exec_batch(state.db, sql).ok()) << sql; }

  void asset(int id, const std::string& kind, int mtime = 100, int status = 1, int missing = 0) {
    exec("INSERT INTO assets(id,path,kind,mtime,status,missing) VALUES(" + std::to_string(id) + ",'/a/" +
         std::to_string(id) + "','" + kind + "'," + std::to_string(mtime) + "," + std::to_string(status) + "," +
         std::to_string(missing) + ")");
  }
  // A vector row; a failed one has no vector and a message.
  void vector(int id, const std::string& revision, bool ok = true, int mtime = 100) {
    exec("INSERT OR REPLACE INTO tovi_clip_vectors(asset_id,revision,mtime,vec,fail) VALUES(" + std::to_string(id) +
         ",'" + revision + "'," + std::to_string(mtime) + "," + (ok ? "zeroblob(2048),''" : "NULL,'无法读取素材画面'") +
         ")");
  }
  // Ten eligible assets (images and videos) and one of each kind that never counts.
  void ten_assets() {
    for (int id = 1; id <= 10; ++id) asset(id, id % 2 ? "image" : "video");
    asset(11, "audio");
    asset(12, "image", 100, 1, 1);
    asset(13, "video", 100, 0);
  }

  bool publish(const std::string& revision, const std::filesystem::path& folder) {
    auto published = publish_clip_index(state, revision, folder);
    EXPECT_TRUE(published.ok()) << published.error().joined();
    return published.ok() && *published;
  }
  std::optional<PublishedClipIndex> index() { return read_published_clip_index(state.db).value(); }
  std::optional<PublishedClipModel> model() {
    auto chosen = published_clip_model(state);
    EXPECT_TRUE(chosen.ok()) << chosen.error().joined();
    return chosen.ok() ? *chosen : std::nullopt;
  }
};

void expect_index(const std::optional<PublishedClipIndex>& index, const std::string& revision) {
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->model_revision, revision);
  EXPECT_EQ(index->vector_revision, clip_vector_revision(revision));
}

void expect_model(const std::optional<PublishedClipModel>& model, const std::string& revision,
                  const std::filesystem::path& folder) {
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(model->vector_revision, clip_vector_revision(revision));
  EXPECT_EQ(model->folder, folder);
}

TEST(ClipIndexTest, VectorRevisionNamesTheModelAndThePreprocessing) {
  EXPECT_EQ(clip_vector_revision("0123abc"), "chinese-clip:0123abc:tovi-preprocess-1");
}

TEST(ClipIndexTest, PublishesOnlyOnceEveryEligibleAssetHasACurrentRow) {
  VisualLibrary lib;
  const auto folder = lib.install("chinese-clip", "r1", "clip one");
  const std::string v1 = clip_vector_revision("r1");
  lib.ten_assets();
  for (int id = 1; id <= 9; ++id) lib.vector(id, v1);
  EXPECT_TRUE(clip_index_incomplete(lib.state.db, v1).value());
  EXPECT_FALSE(lib.publish("r1", folder));
  EXPECT_FALSE(lib.index());

  // A failed row counts as present; audio, missing and unfinished assets never count.
  lib.vector(10, v1, false);
  EXPECT_FALSE(clip_index_incomplete(lib.state.db, v1).value());
  EXPECT_TRUE(lib.publish("r1", folder));
  expect_index(lib.index(), "r1");
  expect_model(lib.model(), "r1", folder);

  // A file changed after it was embedded is missing from the revision again.
  lib.exec("UPDATE assets SET mtime=200 WHERE id=4");
  EXPECT_TRUE(clip_index_incomplete(lib.state.db, v1).value());
  EXPECT_FALSE(lib.publish("r1", folder));

  // Clearing failed rows leaves good ones and other revisions alone.
  lib.vector(5, "other", false);
  ASSERT_TRUE(clear_failed_clip_vectors(lib.state.db, v1).ok());
  EXPECT_EQ(lib.count("SELECT count(*) FROM tovi_clip_vectors WHERE vec IS NULL"), 1);
  EXPECT_EQ(lib.count("SELECT count(*) FROM tovi_clip_vectors WHERE revision='" + v1 + "'"), 9);
}

TEST(ClipIndexTest, ANewRevisionMustNotLoseWhatThePublishedOneFinds) {
  const struct {
    std::string name;
    bool old_vector_of_5;  // asset 5 had a vector under the published revision
    bool published;
  } cases[] = {
      {"failed row where the old index had a vector", true, false},
      {"failed row where the old index had none", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VisualLibrary lib;
    const auto f1 = lib.install("chinese-clip", "r1", "clip one");
    const std::string v1 = clip_vector_revision("r1"), v2 = clip_vector_revision("r2");
    lib.ten_assets();
    for (int id = 1; id <= 10; ++id) lib.vector(id, v1, id != 5 || c.old_vector_of_5);
    ASSERT_TRUE(lib.publish("r1", f1));

    const auto f2 = lib.install("chinese-clip", "r2", "clip two");
    for (int id = 1; id <= 10; ++id) lib.vector(id, v2, id != 5);
    EXPECT_EQ(clip_index_regressed(lib.state.db, v1, v2).value(), c.old_vector_of_5);
    // Until the new vectors are published, queries keep the old ones with the old folder.
    expect_model(lib.model(), "r1", f1);
    EXPECT_EQ(lib.publish("r2", f2), c.published);
    expect_index(lib.index(), c.published ? "r2" : "r1");
    expect_model(lib.model(), c.published ? "r2" : "r1", c.published ? f2 : f1);
  }
}

TEST(ClipIndexTest, PublishingRefusesAVersionThatIsNoLongerActive) {
  VisualLibrary lib;
  const auto f1 = lib.install("chinese-clip", "r1", "clip one");
  lib.ten_assets();
  for (int id = 1; id <= 10; ++id) lib.vector(id, clip_vector_revision("r1"));
  lib.install("chinese-clip", "r2", "clip two");
  EXPECT_FALSE(lib.publish("r1", f1));  // replaced meanwhile
  EXPECT_FALSE(lib.publish("r2", f1));  // the active revision with another folder
  EXPECT_FALSE(lib.index());
  EXPECT_FALSE(in_transaction(lib.state.db));
}

TEST(ClipIndexTest, QueriesFollowARollbackToThePublishedVersion) {
  VisualLibrary lib;
  EXPECT_FALSE(lib.model());  // no version, nothing to search with

  const auto f1 = lib.install("chinese-clip", "r1", "clip one");
  lib.ten_assets();
  // Before anything is published, the active version's own vectors serve.
  expect_model(lib.model(), "r1", f1);
  for (int id = 1; id <= 10; ++id) lib.vector(id, clip_vector_revision("r1"));
  ASSERT_TRUE(lib.publish("r1", f1));

  lib.install("chinese-clip", "r2", "clip two");
  expect_model(lib.model(), "r1", f1);
  auto back = rollback_model_version(lib.store, "chinese-clip", test::kRuntimeRuns);
  ASSERT_TRUE(back.ok()) << back.error().joined();
  EXPECT_EQ(*back, f1);
  expect_model(lib.model(), "r1", f1);
  // The same revision again rewrites the same row.
  EXPECT_TRUE(lib.publish("r1", f1));
  expect_index(lib.index(), "r1");
  EXPECT_EQ(lib.count("SELECT count(*) FROM tovi_clip_published_index"), 1);

  // With the active version's files damaged, the other version made no
  // published vectors: nothing serves.
  std::filesystem::remove(f1 / "model.onnx");
  EXPECT_FALSE(lib.model());
}

// The counts as the status once counted them, row by row.
ClipIndexCounts recounted(Connection& db, const std::string& revision) {
  auto done =
      prepare(db,
              "SELECT COUNT(*) FROM tovi_clip_vectors e JOIN assets a ON a.id=e.asset_id WHERE e.revision=? AND "
              "e.mtime=a.mtime AND e.vec IS NOT NULL AND a.missing=0 AND a.status=1 AND a.kind IN ('image','video')");
  auto todo = prepare(
      db,
      "SELECT COUNT(*) FROM assets a LEFT JOIN tovi_clip_vectors e ON e.asset_id=a.id AND e.revision=? WHERE "
      "a.missing=0 AND a.status=1 AND a.kind IN ('image','video') AND (e.asset_id IS NULL OR e.mtime!=a.mtime)");
  EXPECT_TRUE(done.ok() && todo.ok());
  done->bind(1, revision);
  todo->bind(1, revision);
  EXPECT_TRUE(done->step().value() && todo->step().value());
  return ClipIndexCounts{done->int64(0), todo->int64(0)};
}

TEST(ClipIndexTest, KeptCountsAndTokenFollowEveryWrite) {
  VisualLibrary lib;
  lib.ten_assets();
  const std::vector<std::string> revisions = {"r1", "r2", "r3"};
  // Each write, and whether it can change what a query of the vectors finds.
  const struct {
    const char* sql;
    bool changes_query;
  } writes[] = {
      {"INSERT INTO tovi_clip_vectors(asset_id,revision,mtime,vec,fail) VALUES(1,'r1',100,zeroblob(2048),'')", true},
      {"INSERT INTO tovi_clip_vectors(asset_id,revision,mtime,vec,fail) VALUES(2,'r1',100,NULL,'x')", true},
      {"INSERT INTO tovi_clip_vectors(asset_id,revision,mtime,vec,fail) VALUES(3,'r1',99,zeroblob(2048),'')", true},
      {"INSERT INTO tovi_clip_vectors(asset_id,revision,mtime,vec,fail) VALUES(11,'r1',100,zeroblob(2048),'')", true},
      {"INSERT INTO tovi_clip_vectors(asset_id,revision,mtime,vec,fail) VALUES(12,'r2',100,zeroblob(2048),'')", true},
      {"INSERT INTO tovi_clip_vectors(asset_id,revision,mtime,vec,fail) VALUES(4,'r2',100,zeroblob(2048),'')", true},
      // A replaced row fires no delete trigger.
      {"INSERT OR REPLACE INTO tovi_clip_vectors(asset_id,revision,mtime,vec,fail) VALUES(2,'r1',100,"
       "zeroblob(2048),'')",
       true},
      {"INSERT OR REPLACE INTO tovi_clip_vectors(asset_id,revision,mtime,vec,fail) VALUES(1,'r1',100,NULL,'x')", true},
      {"INSERT OR REPLACE INTO tovi_clip_vectors(asset_id,revision,mtime,vec,fail) VALUES(3,'r1',100,"
       "zeroblob(2048),'')",
       true},
      {"UPDATE tovi_clip_vectors SET vec=zeroblob(2048) WHERE asset_id=1 AND revision='r1'", true},
      {"UPDATE tovi_clip_vectors SET mtime=5 WHERE asset_id=4", true},
      {"UPDATE tovi_clip_vectors SET revision='r3' WHERE asset_id=4", true},
      // An asset with no vector rows cannot change what a query finds.
      {"UPDATE assets SET mtime=101 WHERE id=2", true},
      {"UPDATE assets SET mtime=NULL WHERE id=5", false},
      {"INSERT INTO tovi_clip_vectors(asset_id,revision,mtime,vec,fail) VALUES(5,'r1',100,zeroblob(2048),'')", true},
      {"UPDATE assets SET missing=1 WHERE id=3", true},
      {"UPDATE assets SET status=0 WHERE id=1", true},
      {"UPDATE assets SET status=1 WHERE id=1", true},
      {"UPDATE assets SET kind='audio' WHERE id=6", false},
      {"UPDATE assets SET missing=0 WHERE id=12", true},
      {"UPDATE assets SET status=1 WHERE id=13", false},
      {"UPDATE assets SET id=20 WHERE id=7", false},
      {"INSERT INTO tovi_clip_vectors(asset_id,revision,mtime,vec,fail) VALUES(30,'r1',100,zeroblob(2048),'')", true},
      {"INSERT INTO assets(id,path,kind,mtime,status,missing) VALUES(30,'/a/30','image',100,1,0)", true},
      {"DELETE FROM assets WHERE id=2", true},
      {"DELETE FROM tovi_clip_vectors WHERE asset_id=30", true},
      {"DELETE FROM assets WHERE kind='audio'", true},
      // Writes a query cannot see leave the token alone.
      {"UPDATE assets SET name='renamed' WHERE id=8", false},
      {"UPDATE assets SET mtime=100 WHERE id=8", false},
      {"INSERT INTO assets(id,path,kind,mtime,status,missing) VALUES(40,'/a/40','audio',100,1,0)", false},
  };
  for (const auto& write : writes) {
    const int64_t before = clip_vectors_token(lib.state.db).value();
    lib.exec(write.sql);
    EXPECT_EQ(clip_vectors_token(lib.state.db).value() != before, write.changes_query) << write.sql;
    for (const std::string& revision : revisions) {
      const ClipIndexCounts kept = read_clip_index_counts(lib.state.db, revision).value();
      const ClipIndexCounts counted = recounted(lib.state.db, revision);
      EXPECT_EQ(kept.done, counted.done) << write.sql << " / " << revision;
      EXPECT_EQ(kept.todo, counted.todo) << write.sql << " / " << revision;
    }
  }
  // Where the table of writes leaves revision r1, by hand: ten eligible
  // assets (1, 4, 5, 8, 9, 10, 12, 13, 20, 30); 1 has its vector, 5 (no
  // mtime) is not waiting but has none, 3 is missing.
  const ClipIndexCounts r1 = read_clip_index_counts(lib.state.db, "r1").value();
  EXPECT_EQ(r1.done, 1);
  EXPECT_EQ(r1.todo, 8);
}

TEST(ClipIndexTest, ALibraryWithoutKeptCountsGetsThemFilledOnce) {
  VisualLibrary lib;
  lib.ten_assets();
  lib.vector(1, "r1");
  lib.vector(2, "r1", false);
  // As a library from before the kept counts: no triggers, no tables.
  lib.exec(
      "DROP TRIGGER tovi_clip_counts_asset_insert; DROP TRIGGER tovi_clip_counts_asset_rows;"
      "DROP TRIGGER tovi_clip_counts_asset_delete;"
      "DROP TRIGGER tovi_clip_counts_asset_update; DROP TRIGGER tovi_clip_counts_vector_replace;"
      "DROP TRIGGER tovi_clip_counts_vector_insert; DROP TRIGGER tovi_clip_counts_vector_delete;"
      "DROP TRIGGER tovi_clip_counts_vector_update; DROP TABLE tovi_clip_counts; DROP TABLE tovi_clip_state;");
  lib.vector(3, "r1");
  lib.exec("UPDATE assets SET mtime=7 WHERE id=1");
  ASSERT_TRUE(apply_library_schema(lib.state.db).ok());
  const ClipIndexCounts kept = read_clip_index_counts(lib.state.db, "r1").value();
  EXPECT_EQ(kept.done, 1);
  EXPECT_EQ(kept.todo, 8);
  lib.vector(4, "r1");
  EXPECT_EQ(read_clip_index_counts(lib.state.db, "r1").value().done, 2);
  EXPECT_EQ(read_clip_index_counts(lib.state.db, "r1").value().todo, 7);
}

TEST(VisualAiSettingsTest, TheSwitchIsOnOnlyForJsonTrue) {
  StoreLibrary lib;
  const struct {
    const char* stored;  // nullptr: no row
    bool on;
  } cases[] = {{nullptr, false},    {"true", true}, {"false", false},
               {"\"true\"", false}, {"1", false},   {"not json", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "no row");
    ASSERT_TRUE(exec_batch(lib.state.db, "DELETE FROM settings WHERE key='ai'").ok());
    if (c.stored) {
      auto put = prepare(lib.state.db, "INSERT INTO settings(key,value) VALUES('ai',?)");
      ASSERT_TRUE(put.ok());
      put->bind(1, c.stored);
      ASSERT_TRUE(put->run().ok());
    }
    EXPECT_EQ(visual_ai_enabled(lib.state).value(), c.on);
  }
  ASSERT_TRUE(exec_batch(lib.state.db, "INSERT OR REPLACE INTO settings VALUES('native_ai_state','{broken')").ok());
  EXPECT_TRUE(read_visual_setting(lib.state, "native_ai_state").value().is_null());
  EXPECT_TRUE(read_visual_setting(lib.state, "native_ai_spawn").value().is_null());
}

TEST(VisualAiSettingsTest, StateIsWrittenWholeAndStamped) {
  StoreLibrary lib;
  const int64_t before = now_ms();
  ASSERT_TRUE(set_visual_ai_state(lib.state, "loading", "正在建立索引", 40).ok());
  const int64_t after = now_ms();
  auto text = prepare(lib.state.db, "SELECT value FROM settings WHERE key='native_ai_state'");
  ASSERT_TRUE(text.ok() && text->step().value());
  const Json stored = parse_json(text->text(0)).value();
  EXPECT_GE(stored["time"].get<int64_t>(), before);
  EXPECT_LE(stored["time"].get<int64_t>(), after);
  EXPECT_EQ(text->text(0), "{\"msg\":\"正在建立索引\",\"pct\":40,\"state\":\"loading\",\"time\":" +
                               std::to_string(stored["time"].get<int64_t>()) + "}");
  ASSERT_TRUE(write_visual_setting(lib.state, "ai", Json(true)).ok());
  EXPECT_TRUE(visual_ai_enabled(lib.state).value());
}

}  // namespace
}  // namespace tovi
