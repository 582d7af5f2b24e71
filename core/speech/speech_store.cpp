/*
 * Replaces an asset's transcript and saves JSON settings. The old passages go first, then the new
 * ones are inserted while their text is joined for the full-text index. The stamp follows, and a
 * recorded failure is cleared last. Any step that fails ends the sequence with the earlier ones
 * done, so the caller's rollback matters.
 */
#include "core/speech/speech_store.h"

#include "core/library/fts.h"
#include "core/runtime/settings_store.h"

namespace tovi {

std::string speech_stamp(int64_t size, int64_t mtime, std::string_view revision) {
  // Size 10, mtime 20 and revision "abc" give "10:20:abc".
  return std::to_string(size) + ":" + std::to_string(mtime) + ":" + std::string(revision);
}

Status store_speech_passages(Connection& db, int64_t asset, std::string_view stamp,
                             const std::vector<SpeechPassage>& passages) {
  auto clear = prepare(db, "DELETE FROM tovi_passages WHERE asset=?");
  TOVI_TRY(clear);
  clear->bind(1, asset);
  TOVI_TRY(clear->run());
  std::string text;
  for (size_t i = 0; i < passages.size(); ++i) {
    const SpeechPassage& passage = passages[i];
    // No columns are named, so the bind order must follow the table's column order.
    auto insert = prepare(db, "INSERT INTO tovi_passages VALUES(?,?,?,?)");
    TOVI_TRY(insert);
    insert->bind(1, asset).bind(2, passage.offset).bind(3, passage.stop).bind(4, passage.body);
    TOVI_TRY(insert->run());
    // Without the space, the last word of one passage and the first of the next would fuse.
    if (i > 0) text += ' ';
    text += passage.body;
  }
  TOVI_TRY(reindex_body_fts(db, asset, kFtsSlotSpeech, text));
  auto meta = prepare(db, "INSERT OR REPLACE INTO tovi_speech_meta VALUES(?,?,NULL)");
  TOVI_TRY(meta);
  meta->bind(1, asset).bind(2, stamp);
  TOVI_TRY(meta->run());
  auto failure = prepare(db, "DELETE FROM tovi_speech_model_failures WHERE asset=?");
  TOVI_TRY(failure);
  failure->bind(1, asset);
  return failure->run();
}

Status store_json_setting(AppState& state, std::string_view key, const Json& value) {
  return replace_setting_json(state.db, std::string(key), value);
}

}  // namespace tovi
