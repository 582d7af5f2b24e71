// The full-text index against real FTS5 tables in real library files: the
// segmenter, the query builder (every query runs through MATCH), the row
// writers and their transactions, rebuild, backfill, the prompt refresh and
// the rows that `tovi-core --bench-seed` leaves behind.
#include "core/library/fts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/runtime/json_rows.h"
#include "core/runtime/schema.h"
#include "core/service/router.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

using test::TempDir;
using Ids = std::set<int64_t>;

// ---------------------------------------------------------------------------
// Helpers

int64_t add_asset(AppState& state, const std::string& name, const std::string& prompt = "", int missing = 0) {
  // Writes the assets row and no index row, so each test decides when indexing happens. Every
  // asset gets the folder /lib, which is why a search for lib finds them all. A missing value
  // other than 0 keeps the asset out of rebuild, backfill and prompt refresh.
  auto insert = prepare(
      state.db, "INSERT INTO assets(path,dir,name,ext,kind,prompt,missing) VALUES(?,'/lib',?,'png','image',?,?)");
  EXPECT_TRUE(insert.ok());
  insert->bind(1, "/lib/" + name).bind(2, name).bind(3, prompt).bind(4, missing);
  EXPECT_TRUE(insert->run().ok());
  return sqlite3_last_insert_rowid(state.db.get());
}

// ASSERT_TRUE returns from this helper alone: a failed statement marks the test as failed, but the
// test body runs on.
void exec(AppState& state, const std::string& sql) {
  auto st = exec_batch(state.db, sql.c_str());
  ASSERT_TRUE(st.ok()) << st.error().joined();
}

// Takes raw FTS5 syntax, so column filters and OR work here, unlike in search(). The result holds
// index rowids, which carry asset and slot together, and not asset ids.
Result<Ids> match_rowids(Connection& db, const std::string& expression) {
  auto select = prepare(db, "SELECT rowid FROM assets_fts WHERE assets_fts MATCH ?");
  if (!select) return std::move(select).error();
  select->bind(1, expression);
  Ids ids;
  while (true) {
    // A step gives an error, true for a row or false at the end, so a set is returned only once
    // all rows were read.
    auto row = select->step();
    if (!row) return std::move(row).error();
    if (!*row) return ids;
    ids.insert(select->int64(0));
  }
}

// What the list method does with a search text: no expression, no filter.
Result<Ids> search(Connection& db, const std::string& text) {
  const auto expression = fts_match_expression(text);
  // Shifting the rowid right by four drops the slot, so a hit in any row of an asset leads to that
  // asset: rowid 114 is (7 << 4) | 2 and gives 7. IN lists an asset once even if several of its
  // rows match.
  auto select = prepare(
      db, expression ? "SELECT id FROM assets WHERE id IN (SELECT rowid >> 4 FROM assets_fts WHERE assets_fts MATCH ?)"
                     : "SELECT id FROM assets");
  if (!select) return std::move(select).error();
  if (expression) select->bind(1, *expression);
  Ids ids;
  while (true) {
    auto row = select->step();
    if (!row) return std::move(row).error();
    if (!*row) return ids;
    ids.insert(select->int64(0));
  }
}

// Takes in the rows of every slot, so comparing the whole set also catches rows that should not be
// there.
Ids all_fts_rowids(Connection& db) {
  auto select = prepare(db, "SELECT rowid FROM assets_fts");
  EXPECT_TRUE(select.ok());
  Ids ids;
  while (select->step().value()) ids.insert(select->int64(0));
  return ids;
}

std::string setting(Connection& db, const std::string& key) {
  auto read = prepare(db, "SELECT value FROM settings WHERE key=?");
  read->bind(1, key);
  // The marker keeps a key that was never written apart from one stored with an empty value.
  return read->step().value() ? read->text(0) : "<none>";
}

// The low four bits hold the slot and the rest the asset id, so asset 7 owns the rowids 112 to
// 127. Slot 0 is the asset's own row and slot 2 its speech. The slot must stay below 16 here, or
// it would run into the id's bits.
int64_t row_of(int64_t asset, int slot) { return (asset << 4) | slot; }

// ---------------------------------------------------------------------------
// Segmenting

struct SegmentCase {
  // A std::string rather than a C string, because the last case has a zero byte in the middle and
  // needs its length of 3 given.
  std::string input;
  std::string expected;
};

// Expected values are the tokens joined by single spaces. The last character of a CJK run stands
// alone because queries match by prefix: 水 finds 水墨, 墨 finds 墨国, but no pair begins with the final
// 风 of 水墨国风, so without its own token a search for it would find nothing.
TEST(FtsSegment, CutsTextLikeTheIndex) {
  const SegmentCase cases[] = {
      // Latin words, digits and the two kept joiners
      {"IMG_0001.PNG", "IMG_0001 PNG"},
      {"a.b,,c", "a b c"},
      {" !x! ", "x"},
      {"e-mail", "e-mail"},
      {"tab\tnew\nline  end", "tab new line end"},
      {"2024-05-01 v1.5", "2024-05-01 v1 5"},
      {"Ünïcode", "Ünïcode"},
      {"", ""},
      {"   ", ""},
      // other scripts and numbers stay whole words
      {"Привет, мир", "Привет мир"},
      {"مرحبا بالعالم", "مرحبا بالعالم"},
      {"Ａｂｃ１２３", "Ａｂｃ１２３"},
      {"½ Ⅻ", "½ Ⅻ"},
      // CJK runs into overlapping pairs plus the last character alone
      {"猫咪", "猫咪 咪"},
      {"猫", "猫"},
      {"水墨国风", "水墨 墨国 国风 风"},
      {"猫咪abc", "猫咪 咪 abc"},
      {"ab猫", "ab 猫"},
      {"2024年5月", "2024 年 5 月"},
      {"初音ミク", "初音 音ミ ミク ク"},
      {"한국어", "한국 국어 어"},
      {"\xF0\xA0\x80\x80\xF0\xA0\x80\x81", "\xF0\xA0\x80\x80\xF0\xA0\x80\x81 \xF0\xA0\x80\x81"},  // U+20000 U+20001
      {"松间云海　水墨", "松间 间云 云海 海 水墨 墨"},  // the ideographic space is a separator
      {"猫,狗", "猫 狗"},
      // emoji and symbols separate words and leave nothing of their own
      {"cat🐱dog", "cat dog"},
      {"👍🏽", ""},
      {"1️⃣", "1"},
      {"★猫★", "猫"},
      // ill-formed UTF-8 reads as U+FFFD, a separator
      {"a\xFF"
       "b",
       "a b"},
      {"\xE7\x8C"
       "x",
       "x"},  // a cut-off three-byte sequence
      {"\xED\xA0\x80"
       "z",
       "z"},  // an encoded surrogate
      {"\xC0\xAF"
       "q",
       "q"},  // an overlong "/"
      {std::string("x\0y", 3), "x y"},
  };
  for (const auto& c : cases) EXPECT_EQ(fts_segment_text(c.input), c.expected) << c.input;
}

// ---------------------------------------------------------------------------
// Query expressions

struct ExpressionCase {
  std::string input;
  // No value means that the text holds nothing to search for. Callers must keep this apart from an
  // expression without hits: the first lists the whole library, the second lists nothing.
  std::optional<std::string> expected;
};

// The text is cut at white space into words, the first eight are taken, and each is then
// segmented. So 猫咪狗 is one word but gives three phrases, while the 9 in "1 2 3 4 5 6 7 8 9" is
// dropped. Quotes turn operators into plain words, and the star behind the closing quote makes
// each phrase a prefix. A word made of joiners alone gives no phrase.
TEST(FtsMatchExpression, BuildsQuotedPrefixPhrasesJoinedByAnd) {
  const ExpressionCase cases[] = {
      {"cat dog", R"("cat"* AND "dog"*)"},
      {"  cat\t\ndog  ", R"("cat"* AND "dog"*)"},
      {"猫咪狗", R"("猫咪"* AND "咪狗"* AND "狗"*)"},
      {"IMG_0001.PNG", R"("IMG_0001"* AND "PNG"*)"},
      {"e-mail", R"("e-mail"*)"},
      {"1 2 3 4 5 6 7 8 9", R"("1"* AND "2"* AND "3"* AND "4"* AND "5"* AND "6"* AND "7"* AND "8"*)"},
      // a word that gives no token still counts as one of the eight
      {"!!! 1 2 3 4 5 6 7 8", R"("1"* AND "2"* AND "3"* AND "4"* AND "5"* AND "6"* AND "7"*)"},
      // operators and syntax of FTS5 end up inside quotes or are dropped
      {"\"", std::nullopt},
      {"a\"b", R"("a"* AND "b"*)"},
      {"*", std::nullopt},
      {"ca*", R"("ca"*)"},
      {"^cat", R"("cat"*)"},
      {"name:x", R"("name"* AND "x"*)"},
      {"{name prompt}: cat", R"("name"* AND "prompt"* AND "cat"*)"},
      {"(cat", R"("cat"*)"},
      {"NEAR(cat dog, 2)", R"("NEAR"* AND "cat"* AND "dog"* AND "2"*)"},
      {"cat OR dog", R"("cat"* AND "OR"* AND "dog"*)"},
      {"NOT cat", R"("NOT"* AND "cat"*)"},
      {"cat AND", R"("cat"* AND "AND"*)"},
      {"-cat", R"("-cat"*)"},
      {"cat + dog", R"("cat"* AND "dog"*)"},
      // nothing searchable: no expression, so the list is not filtered
      {"", std::nullopt},
      {" \t\n\u3000", std::nullopt},
      {"!!! ,,, ???", std::nullopt},
      {"-", std::nullopt},
      {"_ -- -_-", std::nullopt},
      {"cat -", R"("cat"*)"},
      {"・", std::nullopt},
      {"🐱", std::nullopt},
      {"\xFF\xFE", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fts_match_expression(c.input), c.expected) << c.input;
  // The same words, each matched whole.
  const ExpressionCase whole[] = {
      {"ca*", R"("ca")"},
      {"name:x", R"("name" AND "x")"},
      {"NEAR(cat dog, 2)", R"("NEAR" AND "cat" AND "dog" AND "2")"},
      {"-cat", R"("-cat")"},
      {"", std::nullopt},
      {"!!! ,,, ???", std::nullopt},
  };
  // Without the star behind the quotes a phrase no longer stands for longer words: "ca" does not
  // find cat. The rule for texts with nothing to search is the same in both forms.
  for (const auto& c : whole) EXPECT_EQ(fts_whole_word_expression(c.input), c.expected) << c.input;
}

// A small library where each search text has one intended answer: every word
// must appear (as a word prefix, in any column); operators mean nothing.
class FtsSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, prompt] : std::vector<std::pair<std::string, std::string>>{
             {"cat.png", "sleeping cat near the window"},      // 1
             {"dog.png", "happy dog"},                         // 2
             {"pets.png", "cat or dog together"},              // 3
             {"x-ray.png", "bones"},                           // 4
             {"notes.png", "notes about a cat"},               // 5
             {"水墨山水.png", "松间云海 水墨国风 --ar 9:16"},  // 6
             {"e-mail.png", "prompt: with colon"},             // 7
             {"map.png", "name x marks the spot"},             // 8
             {"Ünïcode.png", "初音ミク 赛博朋克霓虹雨夜"},     // 9
         }) {
      // A new library numbers its assets from 1 in the order of insertion, and the cases name them
      // by these numbers. A further asset belongs at the end of the list, or the numbers below
      // shift.
      const int64_t id = add_asset(state, name, prompt);
      ASSERT_TRUE(reindex_asset_fts(state.db, id).ok());
    }
  }
  // Declared before state on purpose: the library opens in this folder, and members are destroyed
  // in reverse order, so the state goes before its folder does.
  TempDir dir;
  AppState state = test::open_test_library(dir.path());
};

struct SearchCase {
  std::string text;
  Ids expected;
};

TEST_F(FtsSearch, EveryTextHasItsIntendedMeaning) {
  const Ids all = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Each word must begin some word of the asset, in whatever column. "NEAR(cat" finds 1, whose
  // prompt says "near the window", and adding dog leaves nothing. 朋克霓虹 becomes 朋克, 克霓, 霓虹 and 虹,
  // which are all in asset 9, while 霓虹灯 also needs 虹灯, which no asset has. That mail finds e-mail
  // shows that the index's tokenizer splits at the hyphen which the segmenter keeps.
  const SearchCase cases[] = {
      {"cat", {1, 3, 5}},
      {"CAT", {1, 3, 5}},
      {"ca", {1, 3, 5}},
      {"cat dog", {3}},
      {"cat OR dog", {3}},  // OR is a word: only the asset that says "or"
      {"NOT cat", {5}},     // "notes" begins with "not"
      {"cat AND", {}},
      {"NEAR(cat", {1}},
      {"NEAR(cat dog)", {}},
      {"name:x", {8}},  // no column filter: the words "name" and "x"
      {"prompt:cat", {}},
      {"{name}:cat", {}},
      {"-dog", {2, 3}},  // no exclusion either
      {"cat -dog", {3}},
      {"^cat", {1, 3, 5}},
      {"\"cat", {1, 3, 5}},
      {"cat\"", {1, 3, 5}},
      {"(cat)", {1, 3, 5}},
      {"x-ray", {4}},
      {"e-mail", {7}},
      {"mail", {7}},
      {"unicode", {9}},  // the tokenizer folds case and diacritics
      {"png bones", {4}},
      {"lib", all},  // the folder is part of the name column
      // CJK text finds any part of a run
      {"水墨", {6}},
      {"墨国", {6}},
      {"山水", {6}},
      {"水", {6}},
      {"霓虹", {9}},
      {"朋克霓虹", {9}},
      {"ミク", {9}},
      {"国画", {}},
      {"霓虹灯", {}},
      // nothing searchable: unfiltered
      {"", all},
      {"   ", all},
      {"\"\"\"", all},
      {"*", all},
      {")", all},
      {"-", all},
      {"cat -", {1, 3, 5}},
  };
  for (const auto& c : cases) {
    auto found = search(state.db, c.text);
    ASSERT_TRUE(found.ok()) << c.text << ": " << found.error().joined();
    EXPECT_EQ(*found, c.expected) << c.text;
  }
}

// Any text at all gives an expression that FTS5 accepts.
TEST_F(FtsSearch, NoTextMakesMatchFail) {
  // Pieces that could upset a query when joined at random: FTS5 punctuation and keywords, column
  // names, separators, CJK characters, a combining accent, broken UTF-8, a zero-width joiner and a
  // zero byte.
  const std::vector<std::string> alphabet = {"\"",
                                             "'",
                                             "*",
                                             "^",
                                             ":",
                                             "(",
                                             ")",
                                             "{",
                                             "}",
                                             "[",
                                             "]",
                                             "-",
                                             "+",
                                             "_",
                                             ",",
                                             ".",
                                             "/",
                                             "\\",
                                             "NEAR",
                                             "AND",
                                             "OR",
                                             "NOT",
                                             "near",
                                             "name",
                                             "body",
                                             "rowid",
                                             " ",
                                             "\t",
                                             "\u3000",
                                             "猫",
                                             "咪",
                                             "ミ",
                                             "é",
                                             "\xCC\x81",
                                             "\xFF",
                                             "\xE7\x8C",
                                             "🐱",
                                             "\u200D",
                                             "0",
                                             "x",
                                             std::string(1, '\0')};
  // The fixed seed gives the same 3000 texts on each run, so a failure can be repeated. The shifts
  // below are a 64-bit xorshift generator, whose state must not be zero, since zero would then
  // follow for good.
  uint64_t seed = 88172645463325252ull;
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    // Between 0 and 11 pieces, so the empty text, which takes the unfiltered path, comes up too.
    const int length = static_cast<int>(seed % 12);
    for (int k = 0; k < length; ++k) {
      seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
      text += alphabet[seed % alphabet.size()];
    }
    auto found = search(state.db, text);
    // Only acceptance is checked here; what a text finds is the business of the test above.
    ASSERT_TRUE(found.ok()) << text << ": " << found.error().joined();
  }
}

// ---------------------------------------------------------------------------
// Row writers

class FtsLibrary : public ::testing::Test {
 protected:
  TempDir dir;
  AppState state = test::open_test_library(dir.path());
};

TEST_F(FtsLibrary, AssetRowHoldsNameModelTypeFolderPromptTagsAndNote) {
  const int64_t id = add_asset(state, "portrait.png", "golden hour");
  exec(state,
       "UPDATE assets SET model='Flux', atype='illustration', note='client draft', dir='/lib/客户'"
       " WHERE id=" +
           std::to_string(id));
  exec(state,
       "INSERT INTO tags(id,name) VALUES(1,'blue'),(2,'warm');"
       "INSERT INTO asset_tags(asset_id,tag_id) VALUES(" +
           std::to_string(id) + ",1),(" + std::to_string(id) + ",2)");
  ASSERT_TRUE(reindex_asset_fts(state.db, id).ok());
  EXPECT_FALSE(in_transaction(state.db));

  struct ColumnCase {
    // A raw FTS5 filter on one column. A hit proves which column a text was written to, and the
    // false cases prove that it did not reach another one as well.
    std::string query;
    bool found;
  };
  const ColumnCase cases[] = {
      {"name : portrait", true}, {"name : flux", true},        {"name : illustration", true}, {"name : 客户", true},
      {"name : lib", true},      {"prompt : golden", true},    {"tags : blue", true},         {"tags : warm", true},
      {"note : client", true},   {"prompt : portrait", false}, {"name : golden", false},      {"body : golden", false},
  };
  for (const auto& c : cases) {
    auto rows = match_rowids(state.db, c.query);
    ASSERT_TRUE(rows.ok()) << c.query;
    // The row expected is slot 0, the one that reindex_asset_fts writes.
    EXPECT_EQ(*rows, c.found ? Ids{row_of(id, 0)} : Ids{}) << c.query;
  }
  auto tags = prepare(state.db, "SELECT tags_text FROM assets WHERE id=?");
  tags->bind(1, id);
  ASSERT_TRUE(tags->step().value());
  const std::string text = tags->text(0);
  // The order of the tags within the joined text is not fixed, so both orders pass.
  EXPECT_TRUE(text == "blue warm" || text == "warm blue") << text;

  // A rewrite replaces the row and follows the tags.
  exec(state, "DELETE FROM asset_tags; UPDATE assets SET prompt='blue hour' WHERE id=" + std::to_string(id));
  // The word blue has just moved from the tags to the prompt, so only the column filters below can
  // tell whether the tags column was rewritten or left stale.
  ASSERT_TRUE(reindex_asset_fts(state.db, id).ok());
  EXPECT_EQ(match_rowids(state.db, "golden").value(), Ids{});
  EXPECT_EQ(match_rowids(state.db, "tags : blue").value(), Ids{});
  EXPECT_EQ(match_rowids(state.db, "prompt : blue").value(), Ids{row_of(id, 0)});
  // Exactly one row may remain; a rewrite that added a row without removing the old one would
  // still find the new words.
  EXPECT_EQ(all_fts_rowids(state.db), Ids{row_of(id, 0)});
  EXPECT_EQ(query_count(state.db, "SELECT count(*) FROM assets WHERE tags_text=''").value(), 1);
}

TEST_F(FtsLibrary, NullColumnsIndexAsEmptyText) {
  // Gives an id and a path and leaves the other columns unset. The row must be written all the
  // same, because the backfill takes an asset without a slot 0 row as not yet indexed.
  exec(state, "INSERT INTO assets(id,path) VALUES(7,'/lib/x')");
  ASSERT_TRUE(reindex_asset_fts(state.db, 7).ok());
  EXPECT_EQ(all_fts_rowids(state.db), Ids{row_of(7, 0)});
}

TEST_F(FtsLibrary, ReindexOfAnUnknownAssetChangesNothing) {
  const int64_t id = add_asset(state, "a.png", "kept");
  ASSERT_TRUE(reindex_asset_fts(state.db, id).ok());
  // An unknown id counts as success, not as an error, but must not leave an empty row under that
  // id.
  EXPECT_TRUE(reindex_asset_fts(state.db, id + 100).ok());
  EXPECT_EQ(all_fts_rowids(state.db), Ids{row_of(id, 0)});
  EXPECT_FALSE(in_transaction(state.db));
}

TEST_F(FtsLibrary, ReindexInsideACallersTransactionRollsBackWithIt) {
  const int64_t id = add_asset(state, "a.png", "old words");
  ASSERT_TRUE(reindex_asset_fts(state.db, id).ok());
  // SQLite refuses a BEGIN inside an open transaction, so the row writers have to notice this one,
  // join it and leave its end to the caller. Had either of them committed, the ROLLBACK below
  // could not bring the old words back.
  exec(state, "BEGIN IMMEDIATE");
  exec(state, "UPDATE assets SET prompt='new words' WHERE id=" + std::to_string(id));
  ASSERT_TRUE(reindex_asset_fts(state.db, id).ok());
  ASSERT_TRUE(reindex_body_fts(state.db, id, kFtsSlotSpeech, "spoken").ok());
  EXPECT_TRUE(in_transaction(state.db)) << "the caller's transaction stays open";
  // The new row is visible before the end of the transaction because the query runs on the same
  // connection.
  EXPECT_EQ(match_rowids(state.db, "new").value(), Ids{row_of(id, 0)});
  exec(state, "ROLLBACK");
  EXPECT_EQ(match_rowids(state.db, "old").value(), Ids{row_of(id, 0)});
  EXPECT_EQ(match_rowids(state.db, "new").value(), Ids{});
  EXPECT_EQ(match_rowids(state.db, "spoken").value(), Ids{});
}

TEST_F(FtsLibrary, AFailedReindexLeavesNothingHalfWritten) {
  const int64_t id = add_asset(state, "a.png", "words");
  exec(state,
       "INSERT INTO tags(id,name) VALUES(1,'blue'); INSERT INTO asset_tags VALUES(" + std::to_string(id) + ",1)");
  // The tag text is written first; the index write then fails.
  exec(state, "DROP TRIGGER assets_fts_cleanup; DROP TABLE assets_fts");
  auto st = reindex_asset_fts(state.db, id);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().joined().find("assets_fts"), std::string::npos) << st.error().joined();
  EXPECT_FALSE(in_transaction(state.db));
  // The tag text blue had been stored before the index write failed; finding it empty shows that
  // both writes were undone together.
  EXPECT_EQ(query_count(state.db, "SELECT count(*) FROM assets WHERE tags_text=''").value(), 1);
  EXPECT_FALSE(reindex_body_fts(state.db, id, kFtsSlotSpeech, "x").ok());
  EXPECT_FALSE(in_transaction(state.db));
}

TEST_F(FtsLibrary, BodyRowsAreWrittenReplacedAndCleared) {
  const int64_t id = add_asset(state, "talk.mp4", "");
  ASSERT_TRUE(reindex_asset_fts(state.db, id).ok());

  struct BodyCase {
    std::string body;
    std::string finds;   // a query that must find the body row, or empty
    std::string misses;  // a query that must not find it
  };
  // The cases run in order on one and the same row. From the second on, a query in misses is a
  // word of the body before, so it shows that the replaced text is gone. In the first, talk is in
  // the asset's name and must not turn up under body.
  const BodyCase cases[] = {
      {"  hello world  ", "body : hello", "body : talk"},
      {"今天天气很好", "天气", "hello"},
      {"\n\t\u3000 ", "", "天气"},  // blank: the row is deleted
      {"again", "again", ""},
      {"", "", "again"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(reindex_body_fts(state.db, id, kFtsSlotSpeech, c.body).ok()) << c.body;
    EXPECT_FALSE(in_transaction(state.db));
    const Ids body_row = {row_of(id, kFtsSlotSpeech)};
    if (!c.finds.empty()) {
      EXPECT_EQ(match_rowids(state.db, c.finds).value(), body_row) << c.body;
    }
    if (!c.misses.empty()) {
      EXPECT_EQ(match_rowids(state.db, c.misses).value(), Ids{}) << c.body;
    }
    const bool has_row = !c.finds.empty();
    // Looks for the row itself, since a row left behind with an empty body would not match any
    // query and so pass the checks above.
    EXPECT_EQ(all_fts_rowids(state.db).count(row_of(id, kFtsSlotSpeech)), has_row ? 1u : 0u) << c.body;
  }
  // Only the low four bits of the slot count.
  ASSERT_TRUE(reindex_body_fts(state.db, id, 16 + 3, "slot three").ok());
  // The slot given was 19, which is 16 + 3; its low four bits leave 3.
  EXPECT_EQ(match_rowids(state.db, "three").value(), Ids{row_of(id, 3)});
  // Deleting the asset takes its rows along.
  ASSERT_TRUE(reindex_body_fts(state.db, id, kFtsSlotSpeech, "spoken").ok());
  exec(state, "DELETE FROM assets WHERE id=" + std::to_string(id));
  // Slots 0, 2 and 3 all hold a row by now, and each has to go with the asset.
  EXPECT_EQ(all_fts_rowids(state.db), Ids{});
}

TEST_F(FtsLibrary, CjkSearchFindsTheAsset) {
  const int64_t poster = add_asset(state, "海报终稿.png", "赛博朋克霓虹雨夜 电影光影");
  const int64_t other = add_asset(state, "草图.png", "三视角猫 角色设定 线稿");
  for (int64_t id : {poster, other}) ASSERT_TRUE(reindex_asset_fts(state.db, id).ok());
  // Words separated by a space must all be in the same asset: 设定 is in one and 霓虹 in the other, so
  // together they find neither. 雨天 fails although 雨夜 is there, as the pair has to match and not
  // just its first character.
  const SearchCase cases[] = {
      {"霓虹", {poster}}, {"霓虹雨夜", {poster}}, {"赛博 光影", {poster}}, {"终稿", {poster}},
      {"猫", {other}},    {"角色设定", {other}},  {"设定 霓虹", {}},       {"雨天", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(search(state.db, c.text).value(), c.expected) << c.text;
}

// ---------------------------------------------------------------------------
// Rebuild, backfill, refresh

void add_passage(AppState& state, int64_t asset, double offset, const char* body) {
  auto insert = prepare(state.db, "INSERT INTO tovi_passages(asset,offset,stop,body) VALUES(?,?,?,?)");
  insert->bind(1, asset).bind(2, offset).bind(3, offset + 1);
  // A null body is stored as SQL NULL, which is how a passage without text looks to the rebuild.
  if (body) {
    insert->bind(4, body);
  } else {
    insert->bind_null(4);
  }
  ASSERT_TRUE(insert->run().ok());
}

TEST_F(FtsLibrary, RebuildWritesPresentAssetsAndTheirTranscripts) {
  const int64_t a = add_asset(state, "a.mp4", "alpha");
  const int64_t b = add_asset(state, "b.mp4", "beta");
  const int64_t trashed = add_asset(state, "c.mp4", "gamma", 2);
  // Stale rows: the trashed asset's own and speech rows, an old transcript
  // and a row of a slot the rebuild leaves alone.
  ASSERT_TRUE(reindex_asset_fts(state.db, trashed).ok());
  ASSERT_TRUE(reindex_body_fts(state.db, trashed, kFtsSlotSpeech, "trashed speech").ok());
  ASSERT_TRUE(reindex_body_fts(state.db, b, kFtsSlotSpeech, "stale transcript").ok());
  ASSERT_TRUE(reindex_body_fts(state.db, b, 5, "other slot").ok());
  // Passages out of insertion order; one without a body; one of the trashed asset.
  add_passage(state, a, 2.0, "world");
  add_passage(state, a, 1.0, "hello");
  add_passage(state, a, 1.5, nullptr);
  add_passage(state, trashed, 0, "hidden");

  auto indexed = rebuild_fts(state);
  ASSERT_TRUE(indexed.ok()) << indexed.error().joined();
  // The result counts assets and not rows: two are present, although three rows are written for
  // them, two for a and one for b.
  EXPECT_EQ(*indexed, 2);
  EXPECT_FALSE(in_transaction(state.db));
  // Both rows of the trashed asset and the old transcript of b are gone, since b has no passages.
  // Slot 5 of b survives because the rebuild clears only the slots it writes, 0 and 2.
  EXPECT_EQ(all_fts_rowids(state.db), (Ids{row_of(a, 0), row_of(a, 2), row_of(b, 0), row_of(b, 5)}));
  // A phrase query needs the words side by side in this order. It matches only if the passages are
  // joined by offset, 1.0 before 2.0, and not as inserted, and if the one without a body adds no
  // word between them.
  EXPECT_EQ(match_rowids(state.db, "body : \"hello world\"").value(), Ids{row_of(a, 2)});
  EXPECT_EQ(match_rowids(state.db, "hidden OR stale OR gamma").value(), Ids{});

  // The backfill has nothing to add: the trashed asset stays out.
  auto backfilled = backfill_fts(state);
  ASSERT_TRUE(backfilled.ok());
  EXPECT_EQ(*backfilled, 0);
  EXPECT_EQ(all_fts_rowids(state.db).count(row_of(trashed, 0)), 0u);
}

TEST_F(FtsLibrary, RebuildOfALibraryWithoutPresentAssets) {
  const int64_t gone = add_asset(state, "gone.png", "gone", 1);
  ASSERT_TRUE(reindex_asset_fts(state.db, gone).ok());
  ASSERT_TRUE(reindex_body_fts(state.db, gone, kFtsSlotSpeech, "speech").ok());
  const Result<Json> reply = dispatch_command(state, "rebuildFts", {});
  ASSERT_TRUE(reply.ok()) << reply.error().joined();
  // Having nothing to index is a success with a count of 0, and the rows of the asset that is no
  // longer present are still cleared.
  EXPECT_EQ(to_compact(reply.value()), R"({"indexed":0,"ok":true})");
  EXPECT_EQ(all_fts_rowids(state.db), Ids{});
}

TEST_F(FtsLibrary, AFailedRebuildKeepsTheOldIndex) {
  const int64_t a = add_asset(state, "a.png", "alpha");
  ASSERT_TRUE(reindex_asset_fts(state.db, a).ok());
  ASSERT_TRUE(reindex_body_fts(state.db, a, kFtsSlotSpeech, "spoken").ok());
  // Makes the table and the index differ: the index still says alpha. Should the failed rebuild
  // leave its new rows behind, changed would be found in place of alpha.
  exec(state, "UPDATE assets SET prompt='changed' WHERE id=" + std::to_string(a));
  // The transcript step fails after the rows were deleted and rewritten.
  exec(state, "DROP TRIGGER tovi_asset_drop; DROP TABLE tovi_passages");
  auto indexed = rebuild_fts(state);
  ASSERT_FALSE(indexed.ok());
  EXPECT_FALSE(in_transaction(state.db));
  EXPECT_EQ(match_rowids(state.db, "alpha").value(), Ids{row_of(a, 0)});
  EXPECT_EQ(match_rowids(state.db, "spoken").value(), Ids{row_of(a, 2)});
  EXPECT_EQ(match_rowids(state.db, "changed").value(), Ids{});
  // The command must hand the failure on to its caller rather than answer with a count.
  const Result<Json> reply = dispatch_command(state, "rebuildFts", {});
  EXPECT_FALSE(reply.ok());
}

TEST_F(FtsLibrary, BackfillAddsOnlyMissingRowsOfPresentAssets) {
  const int64_t indexed = add_asset(state, "a.png", "alpha");
  ASSERT_TRUE(reindex_asset_fts(state.db, indexed).ok());
  // Leaves the existing row out of date on purpose. The backfill looks for absent rows and not for
  // stale ones, so alpha must still be found afterwards.
  exec(state, "UPDATE assets SET prompt='changed' WHERE id=" + std::to_string(indexed));
  const int64_t fresh1 = add_asset(state, "b.png", "beta");
  const int64_t fresh2 = add_asset(state, "c.png", "gamma");
  const int64_t trashed = add_asset(state, "d.png", "delta", 2);
  // A transcript row alone does not count as indexed.
  ASSERT_TRUE(reindex_body_fts(state.db, fresh2, kFtsSlotSpeech, "spoken").ok());

  auto count = backfill_fts(state);
  ASSERT_TRUE(count.ok()) << count.error().joined();
  // Counts the two fresh assets; the indexed one and the trashed one are left out.
  EXPECT_EQ(*count, 2);
  EXPECT_FALSE(in_transaction(state.db));
  EXPECT_EQ(match_rowids(state.db, "beta OR gamma").value(), (Ids{row_of(fresh1, 0), row_of(fresh2, 0)}));
  EXPECT_EQ(match_rowids(state.db, "alpha").value(), Ids{row_of(indexed, 0)}) << "existing rows are kept";
  EXPECT_EQ(match_rowids(state.db, "delta").value(), Ids{});
  (void)trashed;

  count = backfill_fts(state);
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 0);
}

TEST_F(FtsLibrary, AFailedBackfillWritesNothing) {
  add_asset(state, "a.png", "alpha");
  add_asset(state, "b.png", "beta");
  // The second asset's tag text cannot be stored.
  exec(state,
       "CREATE TRIGGER refuse BEFORE UPDATE OF tags_text ON assets WHEN NEW.name='b.png'"
       " BEGIN SELECT RAISE(ABORT,'refused'); END");
  // The row of a.png may already be written when b.png is refused. One transaction covers the
  // whole run, so neither may remain.
  auto count = backfill_fts(state);
  ASSERT_FALSE(count.ok());
  EXPECT_NE(count.error().joined().find("refused"), std::string::npos);
  EXPECT_FALSE(in_transaction(state.db));
  EXPECT_EQ(all_fts_rowids(state.db), Ids{});
}

// The start-up's backfill skips its query while its record holds; an asset
// added, brought back or given a new id, a record of another format and a
// change count made afresh make it run again, and the run after it is
// skipped. A change the backfill does not depend on leaves it skipped.
TEST_F(FtsLibrary, StartBackfillSkipsUntilSomethingCanLeaveAnAssetWithoutItsRow) {
  const int64_t first = add_asset(state, "a.png", "alpha");
  const int64_t trashed = add_asset(state, "t.png", "trashed", 2);
  auto ran = backfill_fts_at_start(state);
  ASSERT_TRUE(ran.ok()) << ran.error().joined();
  // The one row is that of a.png, as the trashed asset is passed over. This run also leaves the
  // record that the later ones rely on.
  EXPECT_EQ(*ran, std::optional<int64_t>(1)) << "no record yet";

  struct Case {
    const char* name;
    std::string sql;                 // the change; empty for the schema's count made afresh
    // Zero and none are different answers: zero means that the query ran and found nothing to add,
    // none that it was not run at all.
    std::optional<int64_t> written;  // none: skipped
  };
  // The cases build on each other in one library, so their order matters. A new id needs a new row
  // because the rowid is made from the id, and the old row stays with the old one. The format case
  // keeps the record's key from its first bar on and puts 0 in front, so that only the part before
  // the bar changes.
  const std::vector<Case> cases = {
      {"nothing changed", "SELECT 1", std::nullopt},
      {"a prompt, a note and the search text changed",
       "UPDATE assets SET prompt='changed',note='noted',tags_text='x' WHERE id=" + std::to_string(first), std::nullopt},
      {"a new asset",
       "INSERT INTO assets(path,dir,name,ext,kind,missing) VALUES('/lib/b.png','/lib','b.png','png',"
       "'image',0)",
       1},
      {"an asset brought back", "UPDATE assets SET missing=0 WHERE id=" + std::to_string(trashed), 1},
      {"an asset given a new id", "UPDATE assets SET id=id+1000 WHERE id=" + std::to_string(first), 1},
      {"a record of another format",
       "UPDATE upkeep_done SET key='0'||substr(key,instr(key,'|')) WHERE task='fts_backfill'", 0},
      {"a change count made afresh", "DELETE FROM asset_change_count", 0},
  };
  for (const Case& c : cases) {
    exec(state, c.sql);
    // Deleting the count is only half of the change. Applying the schema again puts a new count in
    // place, which the record made under the old one must not be taken to match.
    if (c.sql.starts_with("DELETE FROM asset_change_count")) {
      ASSERT_TRUE(apply_library_schema(state.db).ok());
    }
    auto again = backfill_fts_at_start(state);
    ASSERT_TRUE(again.ok()) << c.name << ": " << again.error().joined();
    EXPECT_EQ(*again, c.written) << c.name;
    // Each run that went through must renew the record, even one that wrote nothing, or the query
    // would be repeated at every start.
    auto after = backfill_fts_at_start(state);
    ASSERT_TRUE(after.ok()) << c.name;
    EXPECT_EQ(*after, std::nullopt) << c.name << ": the run after it is skipped";
  }
  EXPECT_EQ(search(state.db, "trashed").value(), Ids{trashed});
  // The prompt was changed while the backfill was being skipped, so the index did not know it. It
  // is found now because the row for the new id was built from the current text.
  EXPECT_EQ(search(state.db, "changed").value(), Ids{first + 1000});
}

// A backfill that failed records nothing: the next start runs it again.
TEST_F(FtsLibrary, AFailedStartBackfillRunsAgainAtTheNextStart) {
  add_asset(state, "a.png", "alpha");
  add_asset(state, "b.png", "beta");
  exec(state,
       "CREATE TRIGGER refuse BEFORE UPDATE OF tags_text ON assets WHEN NEW.name='b.png'"
       " BEGIN SELECT RAISE(ABORT,'refused'); END");
  // The second round is the real check: had the first failure left a record, this start would skip
  // the query and report success.
  for (int start = 0; start < 2; ++start) EXPECT_FALSE(backfill_fts_at_start(state).ok()) << "start " << start;
  EXPECT_EQ(all_fts_rowids(state.db), Ids{});
  exec(state, "DROP TRIGGER refuse");
  auto ran = backfill_fts_at_start(state);
  ASSERT_TRUE(ran.ok()) << ran.error().joined();
  // Both assets are written, which also shows that neither failed start had kept a row for a.png.
  EXPECT_EQ(*ran, std::optional<int64_t>(2));
  ran = backfill_fts_at_start(state);
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(*ran, std::nullopt);
}

TEST_F(FtsLibrary, PromptRefreshRunsOncePerLibrary) {
  const int64_t a = add_asset(state, "a.png", "alpha");
  const int64_t b = add_asset(state, "b.png", "beta");
  add_asset(state, "c.png", "gamma", 3);
  ASSERT_TRUE(reindex_asset_fts(state.db, a).ok());
  // The row of a is now stale, which a backfill would leave as it is; the refresh has to rewrite
  // it. The version stored next is lower than the current 2, so the refresh is due.
  exec(state, "UPDATE assets SET prompt='repaired' WHERE id=" + std::to_string(a));
  exec(state, "INSERT OR REPLACE INTO settings(key,value) VALUES('nativePromptFtsVersion','1')");

  auto count = refresh_prompt_fts(state);
  ASSERT_TRUE(count.ok()) << count.error().joined();
  // Counts a, which had a row, and b, which had none; the asset with a missing value of 3 is left
  // out.
  EXPECT_EQ(*count, 2);
  EXPECT_FALSE(in_transaction(state.db));
  EXPECT_EQ(setting(state.db, "nativePromptFtsVersion"), "2");
  const std::string change = setting(state.db, "nativeChange");
  EXPECT_GT(std::stoll(change), 1700000000000);
  EXPECT_EQ(match_rowids(state.db, "repaired OR beta").value(), (Ids{row_of(a, 0), row_of(b, 0)}));
  EXPECT_EQ(match_rowids(state.db, "alpha OR gamma").value(), Ids{});

  exec(state, "UPDATE assets SET prompt='later' WHERE id=" + std::to_string(a));
  count = refresh_prompt_fts(state);
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 0);
  // The prompt did change, but with version 2 stored the refresh does not run again, so the new
  // word stays out of the index.
  EXPECT_EQ(match_rowids(state.db, "later").value(), Ids{});
}

TEST_F(FtsLibrary, PromptRefreshOfAnEmptyLibraryOnlyMarksIt) {
  add_asset(state, "gone.png", "gone", 1);
  auto count = refresh_prompt_fts(state);
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 0);
  EXPECT_EQ(setting(state.db, "nativePromptFtsVersion"), "2");
  // No row was written, so no change is announced, while the version is stored all the same and
  // the refresh does not come up again.
  EXPECT_EQ(setting(state.db, "nativeChange"), "<none>");
  EXPECT_EQ(all_fts_rowids(state.db), Ids{});
}

TEST_F(FtsLibrary, AFailedPromptRefreshLeavesTheLibraryUnmarked) {
  add_asset(state, "a.png", "alpha");
  exec(state,
       "CREATE TRIGGER refuse BEFORE UPDATE OF tags_text ON assets"
       " BEGIN SELECT RAISE(ABORT,'refused'); END");
  auto count = refresh_prompt_fts(state);
  ASSERT_FALSE(count.ok());
  EXPECT_FALSE(in_transaction(state.db));
  // The version may be stored only together with the finished rows. If it were kept after a
  // failure, the refresh would never be tried again.
  EXPECT_EQ(setting(state.db, "nativePromptFtsVersion"), "<none>");
  EXPECT_EQ(setting(state.db, "nativeChange"), "<none>");
}

// ---------------------------------------------------------------------------
// The real tovi-core

TEST(FtsCore, BenchSeedFillsTheIndex) {
  TempDir dir;
  auto seeded = test::run_core(dir.path(), {"--bench-seed", "1000"});
  ASSERT_EQ(seeded.exit_code, 0) << seeded.err;
  {
    // Opened for reading only, and closed at the end of this block, before rebuildFts runs on the
    // same library, so that this connection cannot hold up the rebuild's writes.
    auto conn = open_database((dir / "library.db").string(), SQLITE_OPEN_READONLY, 5000);
    ASSERT_TRUE(conn.ok());
    // Each seeded prompt and model belongs to one in four of the assets.
    for (const char* text : {"水墨", "霓虹雨夜", "猫 线稿", "Midjourney", "stable diffusion"}) {
      auto found = search(*conn, text);
      ASSERT_TRUE(found.ok()) << text;
      EXPECT_EQ(found->size(), 250u) << text;
    }
    auto one = search(*conn, "bench_00999.png");
    ASSERT_TRUE(one.ok());
    // Must hold before begin() is read below, because an empty set has no first element.
    ASSERT_EQ(one->size(), 1u);
    auto name = prepare(*conn, "SELECT name FROM assets WHERE id=?");
    name->bind(1, *one->begin());
    ASSERT_TRUE(name->step().value());
    EXPECT_EQ(name->text(0), "bench_00999.png");
    // One row for each asset: seeding writes the slot 0 rows and no transcripts, so the two counts
    // agree.
    EXPECT_EQ(query_count(*conn, "SELECT count(*) FROM assets_fts").value(),
              query_count(*conn, "SELECT count(*) FROM assets").value());
  }
  auto rebuilt = test::run_core(dir.path(), {"--call", "rebuildFts"});
  ASSERT_EQ(rebuilt.exit_code, 0) << rebuilt.err;
  EXPECT_EQ(rebuilt.out, "{\"indexed\":1000,\"ok\":true}\n");
}

}  // namespace
}  // namespace tovi
