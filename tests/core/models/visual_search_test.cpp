// Visual queries on a real library and model store with the stand-in
// helper, whose text embedding is the unit vector of axis 0, so that a
// stored vector's first value is its score: the order of scored vectors,
// the cut of a text search, the image text's forms, and a new model
// version whose index is still incomplete.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "core/models/clip_helper.h"
#include "core/models/clip_index.h"
#include "core/models/visual_ai.h"
#include "core/models/visual_ai_settings.h"
#include "core/models/visual_search.h"
#include "shared/base64.h"
#include "shared/text.h"
#include "tests/core/library/ingest_fixtures.h"
#include "tests/core/models/model_fixtures.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// SQLite's hex literal of 512 floats whose first values are given.
std::string vector_literal(const std::vector<float>& first) {
  std::string hex = "X'";
  for (size_t i = 0; i < 512; ++i) {
    const uint32_t bits = std::bit_cast<uint32_t>(i < first.size() ? first[i] : 0.0f);
    for (int b = 0; b < 4; ++b) {
      const unsigned byte = (bits >> (8 * b)) & 0xff;
      hex += "0123456789ABCDEF"[byte >> 4];
      hex += "0123456789ABCDEF"[byte & 15];
    }
  }
  return hex + "'";
}

const std::string kPinnedLikeBytes = R"({"bytes":1,"sha256":")" + std::string(64, 'a') + R"("})";

struct SearchLibrary : test::StoreLibrary {
  fs::path log = dir / "helper.log";
  ScopedEnv pins{"TOVI_TEST_MODEL_PINS", (R"({"models":{"chinese-clip":{"onnx/model_quantized.onnx":)" +
                                          kPinnedLikeBytes + R"(,"vocab.txt":)" + kPinnedLikeBytes + "}}}")
                                             .c_str()};
  ScopedEnv helper_log{"TOVI_TEST_FAKE_CLIP_LOG", log.c_str()};

  SearchLibrary() {
    stop_clip_helper();
    state.resources_dir = dir / "resources";
    const fs::path bin = state.resources_dir / "native" / "bin";
    fs::create_directories(bin);
    fs::create_symlink(TOVI_TEST_FAKE_CLIP, bin / "tovi-clip");
    test::write_file(bin / "libonnxruntime.so.1", "");
  }
  ~SearchLibrary() { stop_clip_helper(); }

  void exec(const std::string& sql) { ASSERT_TRUE(exec_batch(state.db, sql).ok()) << sql; }
  void asset(int64_t id, const std::string& kind = "image", int mtime = 100, int missing = 0,
             const std::string& path = "") {
    exec("INSERT INTO assets(id,path,kind,mtime,status,missing) VALUES(" + std::to_string(id) + ",'" +
         (path.empty() ? "/a/" + std::to_string(id) : path) + "','" + kind + "'," + std::to_string(mtime) + ",1," +
         std::to_string(missing) + ")");
  }
  void vector(int64_t id, const std::string& revision, const std::vector<float>& first, int mtime = 100) {
    exec("INSERT OR REPLACE INTO tovi_clip_vectors(asset_id,revision,mtime,vec,fail) VALUES(" + std::to_string(id) +
         ",'" + clip_vector_revision(revision) + "'," + std::to_string(mtime) + "," + vector_literal(first) + ",'')");
  }
  // An installed version the stand-in helper can serve, with a vocabulary.
  fs::path version(const std::string& revision) {
    const fs::path folder = install("chinese-clip", revision, "clip " + revision);
    test::write_file(folder / "vocab.txt", "[PAD]\n[UNK]\n[CLS]\n[SEP]\nred\n");
    return folder;
  }
  void switch_on() { ASSERT_TRUE(write_visual_setting(state, "ai", true).ok()); }
  std::vector<int64_t> similar(const std::string& text, std::optional<int64_t> seed = std::nullopt) {
    auto found = clip_similar_assets(state, text, seed);
    EXPECT_TRUE(found.ok()) << found.error().joined();
    return found.ok() ? *found : std::vector<int64_t>{};
  }
};

TEST(VisualSearchScoring, ScoresByDotProductThenId) {
  SearchLibrary lib;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int64_t id = 1; id <= 9; ++id) lib.asset(id, id == 7 ? "audio" : "image", 100, id == 8 ? 1 : 0);
  lib.vector(1, "r1", {0.5f});
  lib.vector(2, "r1", {0.5f});
  lib.vector(3, "r1", {0.9f});
  lib.vector(4, "r1", {-1.0f});
  lib.vector(5, "r1", {0.0f, 2.0f});  // only the first of the query's values counts
  lib.vector(6, "r1", {nan});         // NaN ranks above every number
  lib.vector(7, "r1", {1.0f});        // audio
  lib.vector(8, "r1", {1.0f});        // missing
  lib.vector(9, "r1", {1.0f}, 99);    // stale
  lib.vector(1, "r2", {5.0f});        // another revision
  auto scored = score_clip_vectors(lib.state, clip_vector_revision("r1"), {1.0f});
  ASSERT_TRUE(scored.ok()) << scored.error().joined();
  std::vector<int64_t> ids;
  for (const ScoredAsset& s : *scored) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{6, 3, 1, 2, 5, 4}));
  EXPECT_FLOAT_EQ((*scored)[1].score, 0.9f);
}

// Random vectors written as the index worker writes them, with exact ties,
// a negative zero, NaN and rows a query must not see.
void random_vectors(SearchLibrary& lib, int count, const std::string& revision, uint32_t seed, bool add_assets = true) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal;
  std::vector<float> previous;
  for (int64_t id = 1; id <= count; ++id) {
    if (add_assets) lib.asset(id, id % 11 == 0 ? "video" : "image", 100, id % 17 == 0 ? 1 : 0);
    std::vector<float> v(512);
    for (float& x : v) x = normal(random);
    if (id % 13 == 0 && !previous.empty()) v = previous;  // the same scores as the row before
    if (id == 5) v.assign(512, -0.0f);
    if (id == 6) v[511] = std::numeric_limits<float>::quiet_NaN();
    previous = v;
    auto stmt = prepare(
        lib.state.db, "INSERT OR REPLACE INTO tovi_clip_vectors(asset_id,revision,mtime,vec,fail) VALUES(?,?,?,?,'')");
    ASSERT_TRUE(stmt.ok());
    stmt->bind(1, id).bind(2, clip_vector_revision(revision)).bind(3, id % 19 == 0 ? 99 : 100);
    sqlite3_bind_blob(stmt->get(), 4, v.data(), static_cast<int>(v.size() * 4), SQLITE_TRANSIENT);
    ASSERT_TRUE(stmt->run().ok());
  }
}

std::vector<std::pair<int64_t, uint32_t>> ids_and_bits(const std::vector<ScoredAsset>& scored, size_t limit) {
  std::vector<std::pair<int64_t, uint32_t>> out;
  for (size_t i = 0; i < scored.size() && i < limit; ++i)
    out.emplace_back(scored[i].id, std::bit_cast<uint32_t>(scored[i].score));
  return out;
}

TEST(VisualSearchScoring, KeptVectorsAnswerAsTheRowByRowScoring) {
  for (const int count : {40, 700}) {
    SCOPED_TRACE(count);
    SearchLibrary lib;
    random_vectors(lib, count, "r1", static_cast<uint32_t>(count));
    random_vectors(lib, 20, "r2", 3, false);  // another revision's rows for the same assets
    const std::string revision = clip_vector_revision("r1");
    std::mt19937 random(9);
    std::normal_distribution<float> normal;
    // A query of the vectors' length, a shorter and a longer one.
    for (const size_t length : {size_t{512}, size_t{100}, size_t{600}}) {
      SCOPED_TRACE(length);
      std::vector<float> query(length);
      for (float& x : query) x = normal(random);
      auto all = score_clip_vectors(lib.state, revision, query);
      ASSERT_TRUE(all.ok()) << all.error().joined();
      for (const size_t limit : {size_t{1}, size_t{120}, size_t{240}, size_t{5000}}) {
        auto best = best_clip_vectors(lib.state, revision, query, limit);
        ASSERT_TRUE(best.ok()) << best.error().joined();
        EXPECT_EQ(ids_and_bits(*best, limit), ids_and_bits(*all, limit)) << limit;
      }
      auto hits = clip_text_hits(lib.state, revision, query);
      ASSERT_TRUE(hits.ok()) << hits.error().joined();
      EXPECT_EQ(*hits, text_search_hits(*all));
      // The NaN in the last value makes the spread NaN and the cut empty,
      // unless the query stops before it.
      EXPECT_EQ(hits->empty(), length != 100);
    }
    // What both answer: the NaN row first, then a vector asked with itself.
    std::vector<float> itself(512);
    auto stmt = prepare(lib.state.db, "SELECT vec FROM tovi_clip_vectors WHERE asset_id=8 AND revision=?");
    stmt->bind(1, revision);
    ASSERT_TRUE(stmt->step().value());
    std::memcpy(itself.data(), sqlite3_column_blob(stmt->get(), 0), 2048);
    auto best = best_clip_vectors(lib.state, revision, itself, 2);
    ASSERT_TRUE(best.ok());
    ASSERT_EQ(best->size(), 2u);
    EXPECT_EQ((*best)[0].id, 6);
    EXPECT_EQ((*best)[1].id, 8);
  }
}

TEST(VisualSearchScoring, AWriteAfterAQueryIsSeenByTheNextQuery) {
  SearchLibrary lib;
  for (int64_t id = 1; id <= 5; ++id) {
    lib.asset(id);
    lib.vector(id, "r1", {static_cast<float>(id)});
  }
  const std::string revision = clip_vector_revision("r1");
  const auto top = [&] {
    auto best = best_clip_vectors(lib.state, revision, {1.0f}, 3);
    EXPECT_TRUE(best.ok());
    std::vector<int64_t> ids;
    for (const ScoredAsset& s : *best) ids.push_back(s.id);
    return ids;
  };
  EXPECT_EQ(top(), (std::vector<int64_t>{5, 4, 3}));
  // Through this connection and through another one, as the index worker
  // writes from its own process.
  auto other = open_database((lib.dir / "lib" / "library.db").string(), SQLITE_OPEN_READWRITE, 5000);
  ASSERT_TRUE(other.ok()) << other.error().joined();
  const struct {
    bool other_connection;
    std::string sql;
    std::vector<int64_t> top;
  } steps[] = {
      {false, "INSERT INTO assets(id,path,kind,mtime,status,missing) VALUES(6,'/a/6','image',100,1,0)", {5, 4, 3}},
      {false,
       "INSERT INTO tovi_clip_vectors VALUES(6,'" + revision + "',100," + vector_literal({9.0f}) + ",'')",
       {6, 5, 4}},
      {true, "UPDATE assets SET missing=1 WHERE id=5", {6, 4, 3}},
      {true,
       "INSERT OR REPLACE INTO tovi_clip_vectors VALUES(1,'" + revision + "',100," + vector_literal({7.0f}) + ",'')",
       {6, 1, 4}},
      {false, "UPDATE assets SET mtime=101 WHERE id=6", {1, 4, 3}},
      {true, "DELETE FROM assets WHERE id=4", {1, 3, 2}},
      {false, "UPDATE tovi_clip_vectors SET vec=" + vector_literal({8.0f}) + " WHERE asset_id=2", {2, 1, 3}},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(exec_batch(step.other_connection ? *other : lib.state.db, step.sql).ok()) << step.sql;
    EXPECT_EQ(top(), step.top) << step.sql;
  }
}

TEST(VisualSearchScoring, TextSearchKeepsWhatStandsOutOfTheSpread) {
  const struct {
    int n;
    size_t most;
    bool above_spread;  // above mean + 1.5 deviations, else above the mean
  } cases[] = {{6, 6, false}, {30, 10, false}, {1000, 400, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    SearchLibrary lib;
    lib.version("r1");
    lib.switch_on();
    std::vector<float> scores;
    for (int id = 1; id <= c.n; ++id) {
      // Spread unevenly, so that cut and limit both matter.
      const float score = std::sin(static_cast<float>(id) * 1.7f) * 0.5f + (id % 7 == 0 ? 0.4f : 0.0f);
      scores.push_back(score);
      lib.asset(id);
      lib.vector(id, "r1", {score});
    }
    float mean = 0, squares = 0;
    for (float s : scores) mean += s;
    mean /= static_cast<float>(c.n);
    for (float s : scores) squares += (s - mean) * (s - mean);
    const float threshold = c.above_spread ? mean + 1.5f * std::sqrt(squares / static_cast<float>(c.n)) : mean;
    size_t expected = 0;
    for (float s : scores) expected += s >= threshold;
    expected = std::min(expected, c.most);

    const auto ids = lib.similar("red");
    EXPECT_EQ(ids.size(), expected);
    EXPECT_LE(ids.size(), c.most);
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_GE(scores[ids[i] - 1], threshold);
      if (i > 0) {
        EXPECT_GE(scores[ids[i - 1] - 1], scores[ids[i] - 1]);
      }
    }
  }
}

TEST(VisualSearchScoring, NothingIsAskedWhenNothingCanAnswer) {
  SearchLibrary lib;
  lib.version("r1");
  lib.asset(1);
  lib.vector(1, "r1", {1.0f});
  // Off: no search at all.
  EXPECT_EQ(lib.similar("red"), std::vector<int64_t>{});
  EXPECT_EQ(lib.similar("", 1), std::vector<int64_t>{});
  lib.switch_on();
  // White space only, a seed without a current vector: empty, and no
  // helper was started for them.
  EXPECT_EQ(lib.similar(" \t\u3000"), std::vector<int64_t>{});
  lib.asset(2);
  EXPECT_EQ(lib.similar("", 2), std::vector<int64_t>{});
  EXPECT_EQ(test::read_file(lib.log).find("start "), std::string::npos);
  EXPECT_EQ(lib.similar("", 1), std::vector<int64_t>{1});
}

TEST(VisualSearchScoring, ImageTextsAreDecodedStrictly) {
  SearchLibrary lib;
  ASSERT_TRUE(test::make_png(lib.dir / "red.png"));
  const std::string png = base64_encode(test::read_file(lib.dir / "red.png"));
  const struct {
    std::string text;
    std::string error;  // empty: searched (nothing, visual search is off)
  } cases[] = {
      {png, ""},
      {"data:;base64," + png, ""},
      {"data:image/png,iVBORw0KGgo", "无法解析待检索的图像数据"},
      {png.substr(0, png.size() - 1), "无法解析待检索的图像数据"},
      {"", "以图搜图图片数据无效或过大"},
      {"data:;base64,", "以图搜图图片数据无效或过大"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto found = clip_query(lib.state, c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(found.ok()) << found.error().joined();
      EXPECT_TRUE(found->empty());
    } else {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error().message, c.error);
    }
  }
  // The searched texts wrote their query files and deleted them again.
  EXPECT_TRUE(fs::is_directory(lib.state.data_dir / "tmp-img-query"));
  EXPECT_TRUE(fs::is_empty(lib.state.data_dir / "tmp-img-query"));
}

TEST(VisualSearchScoring, ANewVersionIsSearchedOnlyOnceItsIndexIsComplete) {
  SearchLibrary lib;
  const fs::path one = lib.version("r1");
  lib.switch_on();
  // Three real pictures: the stand-in embeds every one along axis 1.
  for (int64_t id = 1; id <= 3; ++id) {
    const fs::path file = lib.dir / ("p" + std::to_string(id) + ".png");
    ASSERT_TRUE(test::make_png(file));
    lib.asset(id, "image", 100, 0, file.string());
    lib.vector(id, "r1", {static_cast<float>(id), 0.0f});
  }
  ASSERT_TRUE(publish_clip_index(lib.state, "r1", one).value());
  const fs::path two = lib.version("r2");
  // The seed's neighbours come from the old vectors: 3 scores 9, 2 six.
  EXPECT_EQ(lib.similar("", 3), (std::vector<int64_t>{3, 2, 1}));
  lib.vector(1, "r2", {0.0f, 1.0f});
  EXPECT_FALSE(publish_clip_index(lib.state, "r2", two).value());
  EXPECT_EQ(lib.similar("", 3), (std::vector<int64_t>{3, 2, 1}));

  // The index worker completes the new revision and publishes it.
  auto ran = run_visual_ai_worker(lib.state);
  ASSERT_TRUE(ran.ok()) << ran.error().joined();
  auto status = visual_ai_status(lib.state);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ((*status)["publishedRevision"], "r2");
  EXPECT_EQ((*status)["done"], 3);
  // Every new vector is the same: the order is by id.
  EXPECT_EQ(lib.similar("", 3), (std::vector<int64_t>{1, 2, 3}));
}

}  // namespace
}  // namespace tovi
