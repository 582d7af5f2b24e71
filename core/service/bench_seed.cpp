/*
 * Derives each synthetic asset from its loop index, then passes the id of a newly inserted row to
 * the search index and the file-location record. An error on any row returns before the commit at
 * the end.
 */
#include "core/service/bench_seed.h"

#include <cstdio>
#include <string>

#include "core/library/fts.h"
#include "core/runtime/db.h"
#include "core/runtime/file_index.h"
#include "shared/platform_desktop.h"

namespace tovi {

Status bench_seed(AppState& state, uint64_t count) {
  static const char* const kModels[] = {"Midjourney", "Stable Diffusion", "ComfyUI", "Flux"};
  static const char* const kPrompts[] = {"松间云海 水墨国风 --ar 9:16", "赛博朋克霓虹雨夜 电影光影",
                                         "三视角猫 角色设定 线稿", "极简工业设计 白色磨砂质感"};
  auto tx = begin_deferred(state.db);
  if (!tx) return std::move(tx).error();
  const int64_t t0 = now_ms();
  const std::string folder = (state.data_dir / "bench-media").string();
  for (uint64_t i = 0; i < count; ++i) {
    char name[40];
    // The width of 5 is a minimum: 7 gives bench_00007.png, 123456 gives bench_123456.png. Even a
    // 20-digit index needs only 31 bytes with the terminator.
    std::snprintf(name, sizeof name, "bench_%05llu.png", static_cast<unsigned long long>(i));
    // Each row is one millisecond older than the one before, so index 0 is the newest; mtime,
    // btime and added_at all take this value.
    const int64_t t = t0 - static_cast<int64_t>(i);
    int64_t new_id = 0;
    {
      auto insert =
          prepare(state.db,
                  "INSERT OR IGNORE INTO assets(path,dir,name,ext,kind,size,mtime,btime,added_at,width,height,status,"
                  "prompt,prompt_src,model) VALUES(?,?,?,'png','image',102400,?,?,?,1024,1024,1,?,'压测',?)");
      if (!insert) return std::move(insert).error();
      insert->bind(1, folder + "/" + name).bind(2, folder).bind(3, name).bind(4, t).bind(5, t).bind(6, t);
      // The 4 must match both array lengths. Prompt and model share the index, so they always pair
      // the same way: row 6 takes entry 2 of each.
      insert->bind(7, kPrompts[i % 4]).bind(8, kModels[i % 4]);
      TOVI_TRY(insert->run());
      // An ignored insert changes no row but leaves the last rowid at an earlier insert's value,
      // so the id is read only after a real change.
      if (sqlite3_changes(state.db.get()) > 0) new_id = sqlite3_last_insert_rowid(state.db.get());
    }
    if (new_id == 0) continue;
    TOVI_TRY(reindex_asset_fts(state.db, new_id));
    TOVI_TRY(record_file_location(state, new_id));
  }
  TOVI_TRY(tx->commit());
  return {};
}

}  // namespace tovi
