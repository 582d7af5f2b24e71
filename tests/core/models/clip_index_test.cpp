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

TEST(VisualAiSettingsTest, TheSwitchIsOnOnlyForJsonTrue) {
  StoreLibrary lib;
  const struct {
    const char* stored;  // nullptr: no row
    bool on;
  } cases[] = {{nullptr, false}, {"true", true}, {"false", false}, {"\"true\"", false}, {"1", false},
               {"not json", false}};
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
