// The full-text index of assets: the contentless FTS5 table `assets_fts`,
// the segmenter that every index row and every query passes through, and the
// only writers of that table. Ingest, the journal, storage methods, prompt
// metadata, tools and recordings reindex through here; the library's list
// method turns its search text into a MATCH expression with this module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/app_state.h"
#include "core/runtime/db.h"

namespace tovi {

// A row id is the asset id shifted left by 4 bits, OR-ed with a slot.
inline constexpr int kFtsSlotAsset = 0;   // the asset's own text
inline constexpr int kFtsSlotSpeech = 2;  // its speech transcript

// True for a code point with the Unicode Alphabetic property or a number
// (general category Nd, Nl or No): what counts as a word character here.
bool is_alphanumeric(int32_t c);

// The user's search text as an FTS5 query of quoted prefix phrases joined by
// AND, at most the first 8 words; nothing when the text has no searchable
// token. No input can make the query fail or change its shape.
std::optional<std::string> fts_match_expression(std::string_view text);

// The same query with each word matched whole instead of as a prefix:
// what it matches the prefix query matches too. The index finds whole
// words row by row, where a prefix first gathers every matching word's
// rows, so counting a few of its hits costs almost nothing.
std::optional<std::string> fts_whole_word_expression(std::string_view text);

// Rewrites the asset's slot 0 row (name, prompt, tags, note) and its
// `tags_text`. Inside an open transaction it writes directly (the caller's
// transaction decides); otherwise in a BEGIN IMMEDIATE transaction of its own.
// An asset that does not exist is success and changes nothing.
Status reindex_asset_fts(Connection& db, int64_t asset_id);

// Rewrites one body slot of the asset (slot 2: the speech transcript) with
// the given text; an empty or blank text leaves the slot without a row.
// Same transaction rule as reindex_asset_fts.
Status reindex_body_fts(Connection& db, int64_t asset_id, int slot, std::string_view body);

// Method rebuildFts: drops every asset and speech row and writes them again
// for all present assets, all or nothing. Answers the number of present assets.
Result<int64_t> rebuild_fts(AppState& state);

// The maintenance thread's one pass after start-up: gives every present asset
// that has no slot 0 row one. Answers how many were written (0 without
// opening a transaction when none was missing).
Result<int64_t> backfill_fts(AppState& state);

// The maintenance thread's start-up step: backfill_fts, unless the record
// of an earlier backfill shows that no asset was added, brought back or
// renumbered since it began. Records the backfill once it finished. Answers
// how many assets were written, none when the backfill was skipped.
Result<std::optional<int64_t>> backfill_fts_at_start(AppState& state);

// Once per library, after the prompt metadata repair: rewrites the slot 0 row
// of every present asset and marks the library as refreshed
// (`nativePromptFtsVersion` = "2"). Answers 0 when that was already done.
Result<int64_t> refresh_prompt_fts(AppState& state);

// Exposed for tests only; not part of this module's interface.
// Splits text into what the index stores: letters, digits, "-" and "_" kept,
// everything else a single space, and runs of Chinese, Japanese and Korean
// characters cut into overlapping two-character tokens (a run ABC gives
// "AB BC C"). Ill-formed UTF-8 counts as U+FFFD, i.e. as a separator.
std::string fts_segment_text(std::string_view text);

}  // namespace tovi
