// Pair scoring on prints written straight into a real library.db: the
// aspect band, the score limit at its exact edge, prints that cannot be
// compared, and the stamp that marks an image as scored.
#include "core/library/visual_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/media/poster_pixels.h"
#include "core/runtime/db.h"
#include "core/runtime/json_rows.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

// A print of grey pixels alternating between 0 and 100 (plain prints keep
// no pairs); `distance` more is added to its first bytes, up to 155 a byte,
// so that two prints differ by exactly that sum.
std::string grey_print(int distance, size_t length = kVisualPrintBytes) {
  std::string print(length, '\0');
  for (size_t i = 0; i < length; ++i) {
    const int step = std::min(distance, 155);
    print[i] = static_cast<char>((i / 3 % 2 ? 100 : 0) + step);
    distance -= step;
  }
  return print;
}

void put_print(AppState& state, int64_t id, double aspect, const std::string& print) {
  auto stmt = prepare(state.db, "INSERT OR REPLACE INTO native_print(id,stamp,print,aspect) VALUES(?,?,?,?)");
  ASSERT_TRUE(stmt.ok());
  stmt->bind(1, id).bind(2, "s" + std::to_string(id)).bind(4, aspect);
  ASSERT_EQ(sqlite3_bind_blob(stmt->get(), 3, print.data(), static_cast<int>(print.size()), SQLITE_TRANSIENT),
            SQLITE_OK);
  ASSERT_TRUE(stmt->run().ok());
}

std::vector<Json> pairs_of(AppState& state) {
  auto rows = query_json_rows(state, "SELECT a,b,score FROM native_visual_pairs ORDER BY a,b", {});
  EXPECT_TRUE(rows.ok());
  return rows ? *rows : std::vector<Json>();
}

TEST(VisualIndexTest, ScoresWithinTheAspectBandAndUpToTheLimit) {
  struct Case {
    const char* name;
    double aspect;          // of the stored candidate (id 3); the scored image (id 7) is 1.0
    std::string candidate;  // its print; the scored image's print is all zero
    std::optional<double> score;
  } cases[] = {
      {"identical", 1.0, grey_print(0), 0.0},
      {"just inside the band", 1.4, grey_print(0), 0.2 * std::log(1.4)},
      {"just outside the band", 1.41, grey_print(0), std::nullopt},
      {"narrower side of the band", 1 / 1.4, grey_print(0), 0.2 * std::log(1.4)},
      {"largest whole distance at the limit", 1.0, grey_print(47001), 47001 / 195840.0},
      {"one more is over the limit", 1.0, grey_print(47002), std::nullopt},
      {"shape and distance add up", 1.2, grey_print(10000), 0.2 * std::log(1.2) + 10000 / 195840.0},
      {"candidate print of another length", 1.0, grey_print(0, 767), std::nullopt},
      {"candidate without a shape", 0.0, grey_print(0), std::nullopt},
  };
  test::TempDir dir;
  AppState state = test::open_test_library(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(exec_batch(state.db, "DELETE FROM native_print; DELETE FROM native_visual_pairs;").ok());
    put_print(state, 3, c.aspect, c.candidate);
    put_print(state, 7, 1.0, grey_print(0));
    ASSERT_TRUE(score_visual_pairs(state, 7, "7:1:0").ok());
    const auto pairs = pairs_of(state);
    if (!c.score) {
      EXPECT_TRUE(pairs.empty()) << to_compact(Json(pairs));
      continue;
    }
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0]["a"], 3);  // the smaller id first, whichever side was scored
    EXPECT_EQ(pairs[0]["b"], 7);
    EXPECT_NEAR(pairs[0]["score"].get<double>(), *c.score, 1e-12);
  }
}

TEST(VisualIndexTest, RescoringReplacesThePairsAndRecordsTheStamp) {
  test::TempDir dir;
  AppState state = test::open_test_library(dir.path());
  put_print(state, 1, 1.0, grey_print(0));
  put_print(state, 2, 1.0, grey_print(100));
  put_print(state, 3, 1.0, grey_print(200));

  auto before = visual_index_stamp(state, 1);
  ASSERT_TRUE(before.ok());
  EXPECT_FALSE(before->has_value());
  ASSERT_TRUE(score_visual_pairs(state, 1, "10:20:30").ok());
  EXPECT_EQ(pairs_of(state).size(), 2u);
  auto after = visual_index_stamp(state, 1);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->value_or(""), "10:20:30");

  // Image 1 changed beyond reach of the others (its pattern turned
  // negative): its old pairs go.
  std::string negative = grey_print(0);
  for (char& c : negative) c = static_cast<char>(255 - static_cast<unsigned char>(c));
  put_print(state, 1, 1.0, negative);
  ASSERT_TRUE(score_visual_pairs(state, 1, "11:20:30").ok());
  EXPECT_TRUE(pairs_of(state).empty());
  ASSERT_TRUE(score_visual_pairs(state, 2, "2").ok());
  const auto pairs = pairs_of(state);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0]["a"], 2);
  EXPECT_EQ(pairs[0]["b"], 3);

  // An image without a print cannot be scored.
  EXPECT_FALSE(score_visual_pairs(state, 99, "x").ok());
}

// Pictures too plain or too small to compare keep no visual pairs, on
// either side of a pair, while a print alike enough pairs as before.
TEST(VisualIndexTest, PlainAndTinyPicturesKeepNoPairs) {
  const auto even = [](int low, int high) {
    std::string print(kVisualPrintBytes, '\0');
    for (size_t i = 0; i < print.size(); ++i) print[i] = static_cast<char>(i / 3 % 2 ? high : low);
    return print;
  };
  struct Case {
    const char* name;
    std::string own, other;
    int own_side, other_side;  // width and height of the images
    bool paired;
  } cases[] = {
      {"faint pattern and a near copy", even(0, 10), even(1, 11), 64, 64, true},
      {"faint pattern and a plain print", even(0, 10), even(5, 5), 64, 64, false},
      {"plain print and a faint pattern", even(5, 5), even(0, 10), 64, 64, false},
      {"two plain prints alike", even(5, 5), even(5, 5), 64, 64, false},
      {"own image under 32 pixels a side", even(0, 100), even(0, 100), 31, 64, false},
      {"other image under 32 pixels a side", even(0, 100), even(0, 100), 64, 8, false},
      {"both at 32 pixels a side", even(0, 100), even(0, 100), 32, 32, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(print_has_detail(c.own), c.own != even(5, 5));
    test::TempDir dir;
    AppState state = test::open_test_library(dir.path());
    for (const auto& [id, side] : {std::pair{1, c.own_side}, std::pair{2, c.other_side}}) {
      auto added =
          execute_json(state,
                       "INSERT INTO assets(id,path,dir,name,ext,kind,size,mtime,added_at,status,tv,width,height) "
                       "VALUES(?1,'/m/'||?1||'.png','/m',?1||'.png','png','image',1,0,0,1,0,?2,?2)",
                       {id, side});
      ASSERT_TRUE(added.ok()) << added.error().joined();
    }
    put_print(state, 1, 1.0, c.own);
    put_print(state, 2, 1.0, c.other);
    ASSERT_TRUE(score_visual_pairs(state, 1, "1:1:0").ok());
    EXPECT_EQ(pairs_of(state).size(), c.paired ? 1u : 0u);
    // Scored all the same: the next scan leaves it alone.
    EXPECT_EQ(visual_index_stamp(state, 1)->value_or(""), "1:1:0");
  }
}

// Prints of 4x4 blocks of random colour with a little noise; every fifth a
// slightly changed copy of the one before (a planted near copy).
std::vector<std::string> block_prints(size_t count, std::mt19937& rng, int copy_jitter) {
  std::uniform_int_distribution<int> byte(0, 255), jitter(-6, 6), copy(-copy_jitter, copy_jitter);
  std::vector<std::string> prints;
  for (size_t n = 0; n < count; ++n) {
    std::string print(kVisualPrintBytes, '\0');
    if (n % 5 == 4) {
      print = prints.back();
      for (char& c : print) c = static_cast<char>(std::clamp(static_cast<unsigned char>(c) + copy(rng), 0, 255));
    } else {
      int block[16][3];
      for (auto& colour : block)
        for (int& c : colour) c = byte(rng);
      for (size_t i = 0; i < kVisualPrintBytes; ++i) {
        const size_t pixel = i / 3, y = pixel / 16, x = pixel % 16;
        print[i] = static_cast<char>(std::clamp(block[(y / 4) * 4 + x / 4][i % 3] + jitter(rng), 0, 255));
      }
    }
    prints.push_back(std::move(print));
  }
  return prints;
}

// A library of prints with images of every kind scoring meets: near copies
// of usual shapes, tiny images, plain prints, a print without an aspect.
void fill_prints(AppState& state, size_t count, uint32_t seed, int copy_jitter) {
  std::mt19937 rng(seed);
  const double shapes[] = {1.0, 4.0 / 3, 3.0 / 4, 16.0 / 9, 3.0 / 2};
  std::uniform_int_distribution<int> pick_shape(0, 4);
  std::uniform_real_distribution<double> wobble(0.99, 1.01);
  const auto prints = block_prints(count, rng, copy_jitter);
  ASSERT_TRUE(exec_batch(state.db, "BEGIN").ok());
  double aspect = 1.0;
  for (size_t i = 0; i < count; ++i) {
    const auto id = static_cast<int64_t>(i + 1);
    const int side = id % 23 == 0 ? 20 : 256;
    auto added =
        execute_json(state,
                     "INSERT OR IGNORE INTO assets(id,path,dir,name,ext,kind,size,mtime,added_at,status,tv,"
                     "width,height) VALUES(?1,'/m/'||?1||'.png','/m',?1||'.png','png','image',1,0,0,1,0,?2,?2)",
                     {id, side});
    ASSERT_TRUE(added.ok()) << added.error().joined();
    if (i % 5 != 4) aspect = shapes[pick_shape(rng)] * wobble(rng);
    std::string print = prints[i];
    if (id % 31 == 0) print.assign(kVisualPrintBytes, '\x50');
    put_print(state, id, id % 37 == 0 ? 0.0 : aspect, print);
  }
  ASSERT_TRUE(exec_batch(state.db, "UPDATE native_print SET aspect=NULL WHERE id=41; COMMIT").ok());
}

std::vector<std::string> stamps_of(AppState& state) {
  auto rows = query_json_rows(state, "SELECT id,stamp FROM native_visual_index ORDER BY id", {});
  EXPECT_TRUE(rows.ok());
  std::vector<std::string> out;
  for (const Json& row : *rows) out.push_back(to_compact(row));
  return out;
}

// The batch leaves what scoring one image after another leaves: a first
// pass over every print, then a pass over some of them in a jumbled order
// after their prints changed (and one listed twice).
TEST(VisualIndexTest, ScoringABatchLeavesThePairsOfScoringOneByOne) {
  constexpr size_t kCount = 600;
  test::TempDir one_dir, batch_dir;
  AppState one = test::open_test_library(one_dir.path());
  AppState batch = test::open_test_library(batch_dir.path());
  fill_prints(one, kCount, 5, 25);
  fill_prints(batch, kCount, 5, 25);

  std::vector<std::pair<int64_t, std::string>> all, some;
  for (int64_t id = 1; id <= static_cast<int64_t>(kCount); ++id) all.emplace_back(id, "s" + std::to_string(id));
  std::mt19937 rng(3);
  for (const auto& item : all)
    if (rng() % 4 == 0) some.push_back(item);
  std::shuffle(some.begin(), some.end(), rng);
  some.push_back(some.front());

  for (const auto* pass : {&all, &some}) {
    if (pass == &some) {
      // New prints for the second pass, made alike in both libraries.
      fill_prints(one, kCount, 8, 10);
      fill_prints(batch, kCount, 8, 10);
    }
    ASSERT_TRUE(exec_batch(one.db, "BEGIN").ok());
    for (const auto& [id, stamp] : *pass) ASSERT_TRUE(score_visual_pairs(one, id, stamp).ok());
    ASSERT_TRUE(exec_batch(one.db, "COMMIT").ok());
    ASSERT_TRUE(exec_batch(batch.db, "BEGIN").ok());
    ASSERT_TRUE(score_visual_pairs_batch(batch, *pass).ok());
    ASSERT_TRUE(exec_batch(batch.db, "COMMIT").ok());

    const auto pairs = pairs_of(batch);
    EXPECT_EQ(pairs, pairs_of(one));
    EXPECT_EQ(stamps_of(batch), stamps_of(one));
    // What both found: the planted near copies of pictures large and
    // detailed enough, with a shape, and many chance pairs besides.
    const auto has = [&](int64_t a, int64_t b) {
      return std::any_of(pairs.begin(), pairs.end(), [&](const Json& p) { return p["a"] == a && p["b"] == b; });
    };
    EXPECT_TRUE(has(4, 5));
    EXPECT_TRUE(has(9, 10));
    EXPECT_FALSE(has(69, 70));  // 70 copies 69, whose image is under the comparable side
    EXPECT_FALSE(has(61, 62));  // 62 copies 61, whose print is plain
    EXPECT_GT(pairs.size(), kCount / 5);
  }
}

// The pairs of `own` by scoring every print of its aspect band, as scoring
// one image against the rows of the database does.
std::vector<FoundPair> every_pair_of(const std::vector<StoredPrint>& prints, const StoredPrint& own) {
  std::vector<FoundPair> pairs;
  if (own.small || !print_has_detail(own.print) || !own.aspect) return pairs;
  const double aspect = *own.aspect;
  for (const StoredPrint& other : prints) {
    if (other.id == own.id || other.small || !other.aspect ||
        !(*other.aspect >= aspect * 0.7117703227626097 && *other.aspect <= aspect * 1.4049475905635938))
      continue;
    if (auto score = visual_pair_score(aspect, own.print, *other.aspect, other.print);
        score && print_has_detail(other.print))
      pairs.push_back({other.id, *score});
  }
  std::sort(pairs.begin(), pairs.end(), [](const FoundPair& a, const FoundPair& b) { return a.other < b.other; });
  return pairs;
}

std::vector<std::pair<int64_t, double>> flat(const std::vector<FoundPair>& pairs) {
  std::vector<std::pair<int64_t, double>> out;
  for (const FoundPair& pair : pairs) out.emplace_back(pair.other, pair.score);
  return out;
}

// The search through filed prints and lower bounds finds, for every print,
// exactly the pairs (ids and scores to the last bit) that scoring it
// against every other print finds, with the wide and the portable loop:
// near copies changed by up to 120 a byte (their distances spread across
// the limit), copies of another shape at the band's very ends and one step
// beyond, distances at the limit and one over, aspects too large, too small
// or not positive for the filing, plain and tiny pictures.
TEST(VisualIndexTest, FindingPairsInMemoryLeavesThePairsOfScoringEveryPrint) {
  std::mt19937 rng(17);
  std::vector<StoredPrint> prints;
  const auto add = [&](std::optional<double> aspect, std::string print, bool small = false) {
    prints.push_back(
        {.id = static_cast<int64_t>(prints.size() + 1), .aspect = aspect, .small = small, .print = std::move(print)});
  };
  const double shapes[] = {1.0, 4.0 / 3, 3.0 / 4, 16.0 / 9, 9.0 / 16, 2.5};
  std::uniform_int_distribution<int> pick_shape(0, 5);
  std::uniform_real_distribution<double> wobble(0.97, 1.03);
  for (const int copy_jitter : {6, 60, 90, 120}) {
    const auto made = block_prints(500, rng, copy_jitter);
    double aspect = 1.0;
    for (size_t i = 0; i < made.size(); ++i) {
      if (i % 5 != 4) aspect = shapes[pick_shape(rng)] * wobble(rng);
      add(aspect, made[i], i % 47 == 3);
    }
  }
  const std::string base = grey_print(0);
  for (const double aspect : {1.0, 0.37, 5.3}) {
    add(aspect, base);
    add(aspect * 1.4049475905635938, base);  // the band's upper end
    add(std::nextafter(aspect * 1.4049475905635938, 100.0), base);
    add(aspect * 0.7117703227626097, base);  // its lower end
    add(std::nextafter(aspect * 0.7117703227626097, 0.0), base);
    add(aspect, grey_print(47001));  // the largest distance at the limit
    add(aspect, grey_print(47002));
    add(aspect * 1.01, grey_print(45000));
  }
  for (const double odd : {0.0, -1.0, 1e-310, 1.2e-310, 9e-301, 1e-300, 1e308, 1.2e308, 1e300, 1.1e300}) {
    add(odd, base);
    add(odd, grey_print(3000));
  }
  add(std::nullopt, base);
  add(1.0, std::string(kVisualPrintBytes, '\x50'));  // plain

  std::vector<size_t> all(prints.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  std::vector<std::vector<std::pair<int64_t, double>>> expected;
  size_t pairs = 0, near_limit = 0;
  for (const StoredPrint& own : prints) {
    expected.push_back(flat(every_pair_of(prints, own)));
    pairs += expected.back().size();
    for (const auto& [other, score] : expected.back()) near_limit += score > 0.22;
  }
  // Enough of every kind for the comparison to mean something.
  EXPECT_GT(pairs, 1000u);
  EXPECT_GT(near_limit, 100u);

  for (const bool wide : {true, false}) {
    SCOPED_TRACE(wide ? "wide loop" : "portable loop");
    VisualPairStats stats;
    const auto found = find_visual_pairs(prints, all, {.wide_kernel = wide, .stats = &stats});
    ASSERT_EQ(found.size(), prints.size());
    for (size_t i = 0; i < prints.size(); ++i) EXPECT_EQ(flat(found[i]), expected[i]) << "print " << prints[i].id;
    EXPECT_EQ(stats.pairs, pairs);
    EXPECT_LT(stats.scored, stats.candidates);  // the bounds left some out

    // A part of the prints, one of them twice, answers in its own order.
    const std::vector<size_t> some = {all.size() - 1, 7, 2003, 4, 7, all.size() - 20};
    const auto part = find_visual_pairs(prints, some, {.wide_kernel = wide});
    ASSERT_EQ(part.size(), some.size());
    for (size_t n = 0; n < some.size(); ++n) EXPECT_EQ(flat(part[n]), expected[some[n]]);
  }
  // What both roads answer at the edges: the band's ends and the limit.
  const auto has = [&](size_t a, int64_t b) {
    return std::any_of(expected[a].begin(), expected[a].end(), [&](const auto& p) { return p.first == b; });
  };
  const size_t edge = 2000;  // position of the first print of the edge cases, aspect 1
  const auto id_at = [&](size_t offset) { return prints[edge + offset].id; };
  EXPECT_TRUE(has(edge, id_at(1)));
  EXPECT_FALSE(has(edge, id_at(2)));
  EXPECT_TRUE(has(edge, id_at(3)));
  EXPECT_FALSE(has(edge, id_at(4)));
  EXPECT_TRUE(has(edge, id_at(5)));
  EXPECT_FALSE(has(edge, id_at(6)));
}

}  // namespace
}  // namespace tovi
