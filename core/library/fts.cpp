#include "core/library/fts.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string>
#include <utility>
#include <vector>

#include "core/library/upkeep_record.h"
#include "core/runtime/settings_store.h"
#include "shared/platform_desktop.h"
#include "shared/text.h"

namespace tovi {
namespace {

// A query uses at most this many words of the user's text.
constexpr size_t kMaxQueryWords = 8;

int64_t fts_rowid(int64_t asset_id, int slot) { return (asset_id << 4) | (slot & 15); }

// Han (with extension A, B and the compatibility block), kana and Hangul
// syllables. These scripts have no spaces between words, so they are indexed
// as overlapping pairs of characters instead of words.
bool is_cjk(UChar32 c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x3040 && c <= 0x309F) || (c >= 0x30A0 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF) ||
         (c >= 0x20000 && c <= 0x2A6DF);
}

bool is_numeric(UChar32 c) {
  const int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// What the table's tokenizer (unicode61, default categories L*, N*, Co) keeps
// as part of a token; everything else separates tokens.
bool is_token_char(UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK | U_GC_CO_MASK)) != 0; }

void append_utf8(std::string& out, UChar32 c) {
  char bytes[U8_MAX_LENGTH];
  int32_t length = 0;
  U8_APPEND_UNSAFE(bytes, length, c);
  out.append(bytes, static_cast<size_t>(length));
}

// Calls visit(c, start, end) for each scalar value with its byte range; an
// ill-formed sequence reads as U+FFFD.
template <class Visit>
void for_each_code_point(std::string_view text, Visit&& visit) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t length = text.size();
  size_t i = 0;
  while (i < length) {
    const size_t start = i;
    UChar32 c;
    U8_NEXT_OR_FFFD(s, i, length, c);
    visit(c, start, i);
  }
}

bool ends_with_space(const std::string& out) { return !out.empty() && out.back() == ' '; }

// Emits the pending CJK run as overlapping pairs, then its last character
// alone, each followed by a space ("ABC" gives "AB BC C "); the last
// character on its own lets a one-character query find the run's end too.
void flush_cjk_bigrams(std::string& out, std::vector<UChar32>& run) {
  if (run.empty()) return;
  if (!out.empty() && !ends_with_space(out)) out += ' ';
  for (size_t i = 0; i + 1 < run.size(); ++i) {
    append_utf8(out, run[i]);
    append_utf8(out, run[i + 1]);
    out += ' ';
  }
  append_utf8(out, run.back());
  out += ' ';
  run.clear();
}

// Splits at Unicode white space; empty pieces are not words.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t word_start = 0;
  for_each_code_point(text, [&](UChar32 c, size_t start, size_t end) {
    if (!u_isUWhiteSpace(c)) return;
    if (start > word_start) words.push_back(text.substr(word_start, start - word_start));
    word_start = end;
  });
  if (text.size() > word_start) words.push_back(text.substr(word_start));
  return words;
}

// A piece made only of "-", "_" or other characters that the tokenizer drops
// would be an empty phrase, and FTS5 matches nothing for an empty phrase: one
// such piece would empty the whole AND of the query.
bool has_token_char(std::string_view piece) {
  bool found = false;
  for_each_code_point(piece, [&](UChar32 c, size_t, size_t) { found = found || is_token_char(c); });
  return found;
}

// A double-quoted FTS5 string followed by "*": inside quotes every operator,
// column filter and keyword is plain text, so the query keeps its shape.
std::string prefix_phrase(std::string_view piece, bool prefix = true) {
  std::string phrase = "\"";
  for (char ch : piece) {
    phrase += ch;
    if (ch == '"') phrase += '"';
  }
  phrase += prefix ? "\"*" : "\"";
  return phrase;
}

Status write_asset_fts_row(Connection& db, int64_t asset_id) {
  std::string name_text, prompt, note;
  {
    auto read = prepare(db,
                        "SELECT coalesce(name,''),coalesce(prompt,''),coalesce(note,''),coalesce(model,''),"
                        "coalesce(atype,''),coalesce(dir,'') FROM assets WHERE id=?");
    if (!read) return std::move(read).error();
    read->bind(1, asset_id);
    auto row = read->step();
    if (!row) return std::move(row).error();
    if (!*row) return {};
    name_text = read->text(0) + " " + read->text(3) + " " + read->text(4) + " " + read->text(5);
    prompt = read->text(1);
    note = read->text(2);
  }
  std::string tags;
  {
    auto read = prepare(db,
                        "SELECT coalesce(group_concat(t.name,' '),'') FROM asset_tags a JOIN tags t ON t.id=a.tag_id"
                        " WHERE a.asset_id=?");
    if (!read) return std::move(read).error();
    read->bind(1, asset_id);
    auto row = read->step();
    if (!row) return std::move(row).error();
    if (*row) tags = read->text(0);
  }
  {
    auto update = prepare(db, "UPDATE assets SET tags_text=? WHERE id=?");
    if (!update) return std::move(update).error();
    update->bind(1, tags).bind(2, asset_id);
    TOVI_TRY(update->run());
  }
  const int64_t rowid = fts_rowid(asset_id, kFtsSlotAsset);
  {
    auto remove = prepare(db, "DELETE FROM assets_fts WHERE rowid=?");
    if (!remove) return std::move(remove).error();
    remove->bind(1, rowid);
    TOVI_TRY(remove->run());
  }
  auto insert = prepare(db, "INSERT INTO assets_fts(rowid,name,prompt,tags,note,body) VALUES(?,?,?,?,?,'')");
  if (!insert) return std::move(insert).error();
  insert->bind(1, rowid)
      .bind(2, fts_segment_text(name_text))
      .bind(3, fts_segment_text(prompt))
      .bind(4, fts_segment_text(tags))
      .bind(5, fts_segment_text(note));
  return insert->run();
}

Status write_body_fts_row(Connection& db, int64_t asset_id, int slot, std::string_view body) {
  const int64_t rowid = fts_rowid(asset_id, slot);
  {
    auto remove = prepare(db, "DELETE FROM assets_fts WHERE rowid=?");
    if (!remove) return std::move(remove).error();
    remove->bind(1, rowid);
    TOVI_TRY(remove->run());
  }
  const std::string_view text = trim_unicode_space_view(body);
  if (text.empty()) return {};
  auto insert = prepare(db, "INSERT INTO assets_fts(rowid,name,prompt,tags,note,body) VALUES(?,'','','','',?)");
  if (!insert) return std::move(insert).error();
  insert->bind(1, rowid).bind(2, fts_segment_text(text));
  return insert->run();
}

// The writer alone inside the caller's transaction, so that the caller's
// change and its index rows commit or roll back together; otherwise wrapped
// in an immediate transaction of its own.
template <class Write>
Status in_own_or_open_transaction(Connection& db, Write&& write) {
  auto tx = begin_immediate(db);
  if (!tx) return std::move(tx).error();
  TOVI_TRY(write());
  return tx->commit();
}

Result<std::vector<int64_t>> query_ids(Connection& db, std::string_view sql) {
  auto select = prepare(db, sql);
  if (!select) return std::move(select).error();
  std::vector<int64_t> ids;
  while (true) {
    auto row = select->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    ids.push_back(select->int64(0));
  }
  return ids;
}

// Slot 2 of every present asset from its transcript passages in time order.
Status write_speech_rows(Connection& db) {
  auto select = prepare(db,
                        "SELECT p.asset,p.body FROM tovi_passages p JOIN assets a ON a.id=p.asset"
                        " WHERE a.missing=0 AND p.body IS NOT NULL ORDER BY p.asset,p.offset,p.rowid");
  if (!select) return std::move(select).error();
  int64_t current = 0;
  bool have = false;
  std::string body;
  while (true) {
    auto row = select->step();
    if (!row) return std::move(row).error();
    const int64_t asset = *row ? select->int64(0) : 0;
    if (have && (!*row || asset != current)) {
      TOVI_TRY(write_body_fts_row(db, current, kFtsSlotSpeech, body));
      body.clear();
      have = false;
    }
    if (!*row) return {};
    if (have) body += ' ';
    body += select->text(1);
    current = asset;
    have = true;
  }
}

bool prompt_fts_refreshed(const std::optional<std::string>& version) { return version && *version == "2"; }

}  // namespace

bool is_alphanumeric(UChar32 c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_isUAlphabetic(c) || is_numeric(c);
}

std::string fts_segment_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  std::vector<UChar32> run;
  for_each_code_point(text, [&](UChar32 c, size_t, size_t) {
    if (is_cjk(c)) {
      run.push_back(c);
      return;
    }
    flush_cjk_bigrams(out, run);
    if (is_alphanumeric(c) || c == '-' || c == '_') {
      append_utf8(out, c);
    } else if (!out.empty() && !ends_with_space(out)) {
      out += ' ';
    }
  });
  flush_cjk_bigrams(out, run);
  // Only separators written here are white space, and all of them are " ".
  const size_t first = out.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  out.erase(out.find_last_not_of(' ') + 1);
  out.erase(0, first);
  return out;
}

namespace {

std::optional<std::string> words_expression(std::string_view text, bool prefix) {
  std::vector<std::string_view> words = split_words(text);
  if (words.size() > kMaxQueryWords) words.resize(kMaxQueryWords);
  std::string expression;
  for (std::string_view word : words) {
    const std::string segmented = fts_segment_text(word);
    std::string_view rest = segmented;
    while (!rest.empty()) {
      const size_t space = rest.find(' ');
      const std::string_view piece = rest.substr(0, space);
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
      if (piece.empty() || !has_token_char(piece)) continue;
      if (!expression.empty()) expression += " AND ";
      expression += prefix_phrase(piece, prefix);
    }
  }
  if (expression.empty()) return std::nullopt;
  return expression;
}

}  // namespace

std::optional<std::string> fts_match_expression(std::string_view text) { return words_expression(text, true); }

std::optional<std::string> fts_whole_word_expression(std::string_view text) { return words_expression(text, false); }

Status reindex_asset_fts(Connection& db, int64_t asset_id) {
  return in_own_or_open_transaction(db, [&] { return write_asset_fts_row(db, asset_id); });
}

Status reindex_body_fts(Connection& db, int64_t asset_id, int slot, std::string_view body) {
  return in_own_or_open_transaction(db, [&] { return write_body_fts_row(db, asset_id, slot, body); });
}

Result<int64_t> rebuild_fts(AppState& state) {
  Connection& db = state.db;
  auto tx = begin_immediate(db);
  if (!tx) return std::move(tx).error();
  {
    auto clear = prepare(db, "DELETE FROM assets_fts WHERE (rowid & 15) IN (?1,?2)");
    if (!clear) return std::move(clear).error();
    clear->bind(1, kFtsSlotAsset).bind(2, kFtsSlotSpeech);
    TOVI_TRY(clear->run());
  }
  auto ids = query_ids(db, "SELECT id FROM assets WHERE missing=0");
  if (!ids) return std::move(ids).error();
  for (int64_t id : *ids) TOVI_TRY(write_asset_fts_row(db, id));
  TOVI_TRY(write_speech_rows(db));
  TOVI_TRY(tx->commit());
  return static_cast<int64_t>(ids->size());
}

Result<int64_t> backfill_fts(AppState& state) {
  Connection& db = state.db;
  auto ids = query_ids(db,
                       "SELECT id FROM assets WHERE missing=0 AND id NOT IN"
                       " (SELECT rowid >> 4 FROM assets_fts WHERE (rowid & 15)=0)");
  if (!ids) return std::move(ids).error();
  if (ids->empty()) return int64_t{0};
  auto tx = begin_immediate(db);
  if (!tx) return std::move(tx).error();
  for (int64_t id : *ids) TOVI_TRY(write_asset_fts_row(db, id));
  TOVI_TRY(tx->commit());
  return static_cast<int64_t>(ids->size());
}

Result<std::optional<int64_t>> backfill_fts_at_start(AppState& state) {
  // What the backfill looks for (a present asset without its own row) comes
  // only from an asset added or brought back, or its id changed, and each of
  // those moves the count; the index's own rows go only with their asset or
  // are written again in the same transaction.
  constexpr std::string_view kTask = "fts_backfill";
  constexpr std::string_view kFormat = "1";
  auto count = read_change_count(state.db);
  if (!count) return std::move(count).error();
  const std::string key = *count ? upkeep_key_prefix(kFormat, **count) : std::string();
  if (*count) {
    auto recorded = read_upkeep_record(state.db, kTask);
    if (!recorded) return std::move(recorded).error();
    if (*recorded == key) return std::optional<int64_t>();
  }
  auto filled = backfill_fts(state);
  if (!filled) return std::move(filled).error();
  if (*count) TOVI_TRY(write_upkeep_record(state.db, kTask, key));
  return std::optional<int64_t>(*filled);
}

Result<int64_t> refresh_prompt_fts(AppState& state) {
  Connection& db = state.db;
  auto version = read_setting_text(db, "nativePromptFtsVersion");
  if (!version) return std::move(version).error();
  if (prompt_fts_refreshed(*version)) return int64_t{0};
  auto tx = begin_immediate(db);
  if (!tx) return std::move(tx).error();
  // Another connection may have finished the refresh between the first read
  // and taking the write lock.
  version = read_setting_text(db, "nativePromptFtsVersion");
  if (!version) return std::move(version).error();
  if (prompt_fts_refreshed(*version)) {
    tx->rollback();
    return int64_t{0};
  }
  auto ids = query_ids(db, "SELECT id FROM assets WHERE missing=0");
  if (!ids) return std::move(ids).error();
  for (int64_t id : *ids) TOVI_TRY(write_asset_fts_row(db, id));
  TOVI_TRY(replace_setting_text(db, "nativePromptFtsVersion", "2"));
  if (!ids->empty()) TOVI_TRY(replace_setting_text(db, "nativeChange", std::to_string(now_ms())));
  TOVI_TRY(tx->commit());
  return static_cast<int64_t>(ids->size());
}

}  // namespace tovi
