/*
 * Checks that prompts and model names found in image files and their sidecars reach the assets
 * table, and that an asset with a current stamp is not read again. A test writes files to a
 * temporary folder, inserts asset rows that point at them, scans one asset, a batch or the whole
 * library, and reads the tables back. The evidence sits in assets for the results,
 * native_prompt_scan for the stamp of the last scan, and update_log for writes to the prompt and
 * model columns. Many sidecar write times are set by hand, because the stamp is built from them.
 */
#include "core/library/prompt_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <thread>

#include "core/library/fts.h"
#include "core/runtime/json_rows.h"
#include "core/runtime/schema.h"
#include "core/service/router.h"
#include "tests/core/library/prompt_fixtures.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// The asset columns a scan may fill, plus the flag that guards the model. An empty string stands
// for NULL in both directions: add_asset binds NULL for it and stored() turns NULL back into it,
// so a comparison cannot tell the two apart.
struct AssetRow {
  std::string prompt;
  std::string prompt_src;
  std::string model;
  // Nonzero marks the model as the user's choice. Together with an empty model it means that the
  // field has to stay empty.
  int64_t model_manual = 0;
};

// A library.db with the real schema in a temporary folder, and assets that
// point at files in that folder.
class PromptScanTest : public ::testing::Test {
 protected:
  // The order matters: the trigger below needs the assets table that the schema creates. A failed
  // ASSERT_ in SetUp makes GoogleTest skip the test body, so no test runs against a half-built
  // library.
  void SetUp() override {
    state_.data_dir = dir_.path();
    auto db = open_database((dir_ / "library.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 20000);
    ASSERT_TRUE(db.ok()) << db.error().joined();
    state_.db = std::move(db).value();
    auto schema = apply_library_schema(state_.db);
    ASSERT_TRUE(schema.ok()) << schema.error().joined();
    // Commits need not reach the disk in a throw-away library.
    exec("PRAGMA synchronous=OFF;");
    // The trigger fires when an UPDATE names one of these columns, even if it sets the value
    // already there. An empty log therefore proves that no such write took place, which comparing
    // values could not show. The inserts of add_asset leave no entry.
    exec(
        "CREATE TABLE update_log(asset_id INTEGER);"
        "CREATE TRIGGER log_prompt_updates AFTER UPDATE OF prompt,prompt_src,model ON assets BEGIN "
        "INSERT INTO update_log VALUES(NEW.id); END;");
  }

  // ASSERT_TRUE returns from this helper alone: after a failing statement the test counts as
  // failed but goes on behind the call.
  void exec(const std::string& sql) {
    auto st = exec_batch(state_.db, sql.c_str());
    ASSERT_TRUE(st.ok()) << sql << ": " << st.error().joined();
  }

  // Gives -1 when the query fails, a value that no real count can equal.
  int64_t count(const std::string& sql) {
    auto v = query_count(state_.db, sql);
    EXPECT_TRUE(v.ok()) << sql;
    return v.ok() ? *v : -1;
  }

  // Takes nothing from the file, which need not even exist: each row gets the mtime 1700000000000
  // and the size 1234. Rewriting the media file therefore leaves the asset's stamp as it was until
  // a test updates the row as well.
  int64_t add_asset(const fs::path& path, const std::string& kind = "image", const AssetRow& row = {},
                    const std::string& meta = "", int64_t missing = 0) {
    auto insert =
        prepare(state_.db,
                "INSERT INTO assets(path,name,kind,mtime,size,meta,prompt,prompt_src,model,model_manual,missing) "
                "VALUES(?,?,?,1700000000000,1234,?,?,?,?,?,?)");
    EXPECT_TRUE(insert.ok());
    insert->bind(1, path.string()).bind(2, path.filename().string()).bind(3, kind);
    if (meta.empty())
      insert->bind_null(4);
    else
      insert->bind(4, meta);
    const auto text_or_null = [&](int i, const std::string& v) {
      if (v.empty())
        insert->bind_null(i);
      else
        insert->bind(i, v);
    };
    text_or_null(5, row.prompt);
    text_or_null(6, row.prompt_src);
    text_or_null(7, row.model);
    insert->bind(8, row.model_manual).bind(9, missing);
    EXPECT_TRUE(insert->run().ok());
    // Has to be read before the next insert on this connection, which would replace it.
    return sqlite3_last_insert_rowid(state_.db.get());
  }

  // Reads through the same connection that the scans write with, so it also sees changes in a
  // transaction that is still open.
  AssetRow stored(int64_t id) {
    auto read = prepare(
        state_.db,
        "SELECT coalesce(prompt,''),coalesce(prompt_src,''),coalesce(model,''),model_manual FROM assets WHERE id=?");
    read->bind(1, id);
    auto row = read->step();
    EXPECT_TRUE(row.ok() && *row);
    return {read->text(0), read->text(1), read->text(2), read->int64(3)};
  }

  // The marker keeps an asset without a scan row apart from one whose stamp is an empty string.
  std::string stamp_of(int64_t id) {
    auto read = prepare(state_.db, "SELECT stamp FROM native_prompt_scan WHERE asset_id=?");
    read->bind(1, id);
    auto row = read->step();
    return row.ok() && *row ? read->text(0) : std::string("<none>");
  }

  // The scan row as the entry points read it.
  Json scan_row(int64_t id) {
    // The LEFT JOIN keeps an asset that was never scanned: its row comes back with a null stamp
    // instead of being lost.
    auto rows = query_json_rows(
        state_,
        "SELECT a.id,a.kind,a.path,a.mtime,a.size,a.meta,s.stamp FROM assets a LEFT JOIN native_prompt_scan s "
        "ON s.asset_id=a.id WHERE a.id=?",
        {Json(id)});
    EXPECT_TRUE(rows.ok() && rows->size() == 1);
    return rows.ok() && !rows->empty() ? rows->front() : Json();
  }

  // Members are destroyed in reverse order, so state_ with its database connection goes before the
  // folder that holds library.db.
  test::TempDir dir_;
  AppState state_;
};

// Sets access and write time alike. The change time cannot be chosen this way, since utimensat
// itself moves it to the present; tests that depend on it have to wait. A failure ends this
// helper, not the calling test.
void set_mtime(const fs::path& path, time_t seconds, long nanoseconds = 0) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(PromptScanTest, StampHoldsPathProbeFactsAndEverySidecar) {
  const fs::path png = dir_ / "cat.png";
  write_file(png, test::png_file({}));
  write_file(dir_ / "cat.png.txt", "a sleepy cat");
  set_mtime(dir_ / "cat.png.txt", 1700000000, 123456789);
  const int64_t id = add_asset(png);
  const Json row = scan_row(id);
  // "a sleepy cat" is 12 bytes long, and 1700000000 seconds plus 123456789 nanoseconds make the
  // single number after the colon.
  EXPECT_EQ(sidecar_stamp(dir_ / "cat.png.txt"), "12:1700000000123456789");
  // The time and size in the middle are those of the asset row, not of cat.png on disk. The last
  // element lists the sidecar candidates in a fixed order; the bare semicolons keep the places of
  // absent ones, so a sidecar that appears later changes the stamp too.
  EXPECT_EQ(prompt_scan_stamp(row, sidecar_paths(png)),
            "[\"" + png.string() + "\",1700000000000,1234,\"12:1700000000123456789;;;\"]");

  // A write time before 1970 yields the same empty stamp as a file that does not exist.
  set_mtime(dir_ / "cat.png.txt", -5);
  EXPECT_EQ(sidecar_stamp(dir_ / "cat.png.txt"), "");
  EXPECT_EQ(sidecar_stamp(dir_ / "absent.txt"), "");
}

TEST_F(PromptScanTest, AnUnchangedAssetIsReadOnceAndASidecarChangeRereadsIt) {
  const fs::path png = dir_ / "cat.png";
  write_file(png, test::png_file({}));
  write_file(dir_ / "cat.txt", "first prompt");
  set_mtime(dir_ / "cat.txt", 1700000000);
  const int64_t id = add_asset(png);

  ASSERT_TRUE(scan_prompt_metadata_asset(state_, id).ok());
  EXPECT_EQ(stored(id).prompt, "first prompt");
  EXPECT_EQ(stored(id).prompt_src, "同名文本文件");

  // Same size and write time: the stamp is current, so the file is not read.
  write_file(dir_ / "cat.txt", "other prompt");
  // Both texts are 12 bytes long, so after the write the time is the one fact that could give the
  // change away; putting it back makes the two stamps equal.
  set_mtime(dir_ / "cat.txt", 1700000000);
  ASSERT_TRUE(scan_prompt_metadata_asset(state_, id).ok());
  EXPECT_EQ(stored(id).prompt, "first prompt");

  set_mtime(dir_ / "cat.txt", 1700000100);
  ASSERT_TRUE(scan_prompt_metadata_asset(state_, id).ok());
  EXPECT_EQ(stored(id).prompt, "other prompt");
  // Two of the three scans wrote: the first and the one after the new write time. The scan in
  // between must not have touched the row.
  EXPECT_EQ(count("SELECT count(*) FROM update_log"), 2);
}

TEST_F(PromptScanTest, ANewPromptIsSearchableAtOnce) {
  const auto matches = [&](const char* word) {
    // The full-text rowid carries the asset id above its lowest four bits, so asset 1 owns the
    // rowids 16 to 31 and the shift gives 1 back. group_concat would return "1,1" if two index
    // rows of the asset matched, and NULL, read here as an empty string, if none did.
    auto read = prepare(state_.db, "SELECT group_concat(rowid >> 4) FROM assets_fts WHERE assets_fts MATCH ?");
    read->bind(1, *fts_match_expression(word));
    auto row = read->step();
    return row.ok() && *row ? read->text(0) : std::string();
  };
  write_file(dir_ / "a.png", test::png_file({}));
  write_file(dir_ / "a.txt", "a red fox");
  const int64_t id = add_asset(dir_ / "a.png");
  ASSERT_TRUE(scan_prompt_metadata_asset(state_, id).ok());
  EXPECT_EQ(matches("fox"), std::to_string(id));

  write_file(dir_ / "a.txt", "a blue whale");
  set_mtime(dir_ / "a.txt", 1700000500);
  ASSERT_TRUE(scan_prompt_metadata_asset(state_, id).ok());
  EXPECT_EQ(matches("whale"), std::to_string(id));
  // The old words must leave the index along with the old prompt, or a search would still find the
  // asset by text it no longer has.
  EXPECT_EQ(matches("fox"), "");
}

TEST_F(PromptScanTest, WhatTheUserSetIsKept) {
  // The rules behind the table: a prompt may be replaced if it is empty or carries the label of a
  // scan, but not if its label is 手动 or missing. A model is filled in only when it is empty and
  // not marked manual. The two are decided separately, so a row can keep its own prompt and still
  // gain a model.
  const struct {
    const char* name;
    AssetRow before;
    std::string file_prompt;  // in a .json sidecar, with the model below
    std::string file_model;
    // The model_manual of this row is not compared, so leaving it at 0 says nothing about the
    // stored flag.
    AssetRow after;
    // Whether the scan may issue an UPDATE of the logged columns at all. Where the row already
    // holds what the file says, it must not.
    bool updated;
  } cases[] = {
      {"empty asset gets both", {}, "a red fox", "Flux", {"a red fox", "同名文本文件", "Flux"}, true},
      {"manual prompt kept, empty model filled",
       {"my words", "手动", "", 0},
       "a red fox",
       "Flux",
       {"my words", "手动", "Flux"},
       true},
      {"manual model kept", {"", "", "", 1}, "a red fox", "Flux", {"a red fox", "同名文本文件", "", 1}, true},
      {"scanned model kept", {"", "", "Sora", 0}, "a red fox", "Flux", {"a red fox", "同名文本文件", "Sora"}, true},
      {"scanned prompt replaced",
       {"old prompt", "文件信息", "Flux", 0},
       "a red fox",
       "Flux",
       {"a red fox", "同名文本文件", "Flux"},
       true},
      {"same prompt and source untouched",
       {"a red fox", "同名文本文件", "Flux", 0},
       "a red fox",
       "Flux",
       {"a red fox", "同名文本文件", "Flux"},
       false},
      {"prompt without label is the user's",
       {"typed in", "", "Flux", 0},
       "a red fox",
       "Flux",
       {"typed in", "", "Flux"},
       false},
      {"no prompt found never clears",
       {"kept prompt", "文件名", "Flux", 0},
       "",
       "Flux",
       {"kept prompt", "文件名", "Flux"},
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The file names are the same in each case, so each needs a folder of its own; otherwise one
    // case's a.json would be the sidecar of the next.
    const fs::path folder = dir_ / std::to_string(n++);
    fs::create_directories(folder);
    write_file(folder / "a.png", test::png_file({}));
    Json sidecar = {{"model", c.file_model}};
    // Leaving the key out gives a sidecar that names a model but no prompt, which is what the
    // "never clears" case needs.
    if (!c.file_prompt.empty()) sidecar["prompt"] = c.file_prompt;
    write_file(folder / "a.json", sidecar.dump());
    const int64_t id = add_asset(folder / "a.png", "image", c.before);
    // Entries left by the scan of the previous case would otherwise count for this one.
    exec("DELETE FROM update_log");
    ASSERT_TRUE(scan_prompt_metadata_asset(state_, id).ok()) << c.name;
    const AssetRow after = stored(id);
    EXPECT_EQ(after.prompt, c.after.prompt) << c.name;
    EXPECT_EQ(after.prompt_src, c.after.prompt_src) << c.name;
    EXPECT_EQ(after.model, c.after.model) << c.name;
    EXPECT_EQ(count("SELECT count(*) FROM update_log") > 0, c.updated) << c.name;
    EXPECT_NE(stamp_of(id), "<none>") << c.name;  // stamped whether or not it changed
  }
}

// Reading a file and storing what it gave are separate steps, with no transaction held during the
// read. The store must therefore compare the row, the stamp and the sidecars with what the read
// saw, and drop the result if one of them has moved on.
TEST_F(PromptScanTest, AReadThatWentStaleWritesNothing) {
  const struct {
    const char* name;
    const char* change;  // SQL run between the read and the store, ?1 = id
    // Changes the disk and not the database: the asset row stays the same, so the store can notice
    // it only by looking at the sidecars again.
    bool new_sidecar;
  } cases[] = {
      {"probed again", "UPDATE assets SET mtime=mtime+1 WHERE id=?1", false},
      {"renamed", "UPDATE assets SET path=path||'.moved' WHERE id=?1", false},
      {"gone missing", "UPDATE assets SET missing=1 WHERE id=?1", false},
      {"stamped by another scan", "INSERT INTO native_prompt_scan VALUES(?1,'other')", false},
      {"sidecar written meanwhile", nullptr, true},
      {"nothing changed", nullptr, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path folder = dir_ / ("stale" + std::to_string(n++));
    fs::create_directories(folder);
    write_file(folder / "a.png", test::png_file({test::text_chunk("Description", "a foggy pier")}));
    const int64_t id = add_asset(folder / "a.png");
    const Json row = scan_row(id);
    // Keeps the row as it was before the change, together with the stamp and the metadata; the
    // store below gets these older facts.
    auto read = prompt_scan_worker(row);
    ASSERT_TRUE(read.has_value()) << c.name;
    if (c.change) {
      auto change = prepare(state_.db, c.change);
      change->bind(1, id);
      ASSERT_TRUE(change->run().ok());
    }
    if (c.new_sidecar) write_file(folder / "a.txt", "late sidecar");
    // The store runs inside a transaction that its caller opens and commits, so no other
    // connection can write between the check and the update.
    auto tx = begin_immediate(state_.db);
    ASSERT_TRUE(tx.ok());
    auto outcome = store_prompt_metadata(state_.db, read->row, read->stamp, read->metadata);
    // A stale read is not an error: the call succeeds and reports that no prompt was written.
    ASSERT_TRUE(outcome.ok()) << c.name;
    ASSERT_TRUE(tx->commit().ok());
    const bool fresh = !c.change && !c.new_sidecar;
    EXPECT_EQ(outcome->prompt_written, fresh) << c.name;
    EXPECT_EQ(stored(id).prompt, fresh ? "a foggy pier" : "") << c.name;
    // The SQL changes are left out because one of them inserts a stamp of its own, so finding a
    // stamp there would prove nothing about the store.
    if (!c.change) {
      EXPECT_EQ(stamp_of(id) != "<none>", fresh) << c.name;
    }
  }
}

TEST_F(PromptScanTest, BatchReadsInParallelAndStoresInOneTransaction) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 20; ++i) {
    const fs::path file = dir_ / ("img" + std::to_string(i) + ".png");
    write_file(file, test::png_file({test::text_chunk("Description", "prompt number " + std::to_string(i))}));
    ids.push_back(add_asset(file));
  }
  const int64_t deleted = add_asset(dir_ / "deleted.png");  // no file: dropped silently
  const int64_t trashed = add_asset(dir_ / "img0.png.trashed", "image", {}, "", 2);
  const int64_t other_kind = add_asset(dir_ / "doc.pdf", "pdf");
  // This file does exist, so it is the asset's kind that keeps it out of the scan.
  write_file(dir_ / "doc.pdf", "%PDF");
  std::vector<int64_t> all = ids;
  // No asset has the id 99999. A batch must pass over it without failing, as the ids may be older
  // than the rows.
  all.insert(all.end(), {deleted, trashed, other_kind, 99999});

  ASSERT_TRUE(scan_prompt_metadata_batch(state_, all).ok());
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(stored(ids[i]).prompt, "prompt number " + std::to_string(i));
    EXPECT_EQ(stored(ids[i]).prompt_src, "文件信息");
  }
  EXPECT_EQ(stamp_of(deleted), "<none>");
  EXPECT_EQ(stamp_of(trashed), "<none>");
  EXPECT_EQ(stamp_of(other_kind), "<none>");
  // The 20 images and nothing else: none of the four extra ids may leave a row behind.
  EXPECT_EQ(count("SELECT count(*) FROM native_prompt_scan"), 20);

  // Every stamp is current now: nothing is read and nothing written.
  const auto changes = sqlite3_total_changes64(state_.db.get());
  ASSERT_TRUE(scan_prompt_metadata_batch(state_, all).ok());
  EXPECT_EQ(sqlite3_total_changes64(state_.db.get()), changes);
  EXPECT_TRUE(scan_prompt_metadata_batch(state_, {}).ok());
}

TEST_F(PromptScanTest, ParallelReadKeepsRowOrderAndDropsUnreadableRows) {
  std::vector<Json> rows;
  for (int i = 0; i < 30; ++i) {
    const fs::path file = dir_ / ("p" + std::to_string(i) + ".png");
    // Leaves out the files 3, 10, 17 and 24, so the gaps are spread among the readable rows and a
    // shifted result would show up.
    if (i % 7 != 3) write_file(file, test::png_file({test::text_chunk("Comment", "row prompt " + std::to_string(i))}));
    rows.push_back(scan_row(add_asset(file)));
  }
  const auto results = scan_prompt_rows_parallel(rows);
  // One result for each input row, in the same place. The loop below relies on it when it uses one
  // index for both lists, so a wrong size has to stop the test here.
  ASSERT_EQ(results.size(), rows.size());
  for (int i = 0; i < 30; ++i) {
    if (i % 7 == 3) {
      EXPECT_FALSE(results[i].has_value()) << i;
      continue;
    }
    ASSERT_TRUE(results[i].has_value()) << i;
    EXPECT_EQ(results[i]->metadata.prompt, "row prompt " + std::to_string(i));
    // The result brings its own input row along, which the store later compares with the database.
    EXPECT_EQ(results[i]->row, rows[i]);
  }
}

TEST_F(PromptScanTest, BatchInsideTheCallersTransactionCommitsNothingItself) {
  write_file(dir_ / "a.png", test::png_file({test::text_chunk("Description", "inside a transaction")}));
  const int64_t id = add_asset(dir_ / "a.png");
  const int64_t gone = add_asset(dir_ / "gone.png");

  // SQLite does not nest BEGIN, so the batch has to notice the open transaction and work inside
  // it. It must also leave the commit to the caller.
  exec("BEGIN IMMEDIATE");
  ASSERT_TRUE(scan_prompt_metadata_batch(state_, {id}).ok());
  EXPECT_TRUE(in_transaction(state_.db));
  EXPECT_EQ(stored(id).prompt, "inside a transaction");
  // Read row by row here, so an unreadable file is the batch's error.
  EXPECT_FALSE(scan_prompt_metadata_batch(state_, {id, gone}).ok());
  // ROLLBACK fails if no transaction is open, so this also shows that the failed batch above did
  // not end the caller's.
  exec("ROLLBACK");
  EXPECT_EQ(stored(id).prompt, "");
  EXPECT_EQ(stamp_of(id), "<none>");
}

TEST_F(PromptScanTest, SingleAssetScanReportsAnUnreadableFile) {
  const int64_t gone = add_asset(dir_ / "gone.png");
  auto st = scan_prompt_metadata_asset(state_, gone);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().joined().find("gone.png"), std::string::npos);
  EXPECT_EQ(stamp_of(gone), "<none>");
  // An id without a row is no error, unlike a row whose file cannot be read.
  EXPECT_TRUE(scan_prompt_metadata_asset(state_, 424242).ok());
}

TEST_F(PromptScanTest, RepairWalksEveryPageAndCountsUnreadableFilesEachTime) {
  int with_prompt = 0;
  for (int i = 0; i < 130; ++i) {
    const fs::path file = dir_ / ("r" + std::to_string(i) + ".png");
    // Files with an odd number stay without a chunk. They yield no prompt but must be stamped like
    // the others, or each repair would read them again.
    std::vector<std::string> chunks;
    if (i % 2 == 0) {
      chunks.push_back(test::text_chunk("parameters", "repaired prompt " + std::to_string(i) + "\nSteps: 20"));
      ++with_prompt;
    }
    write_file(file, test::png_file(chunks));
    add_asset(file);
  }
  const int64_t deleted = add_asset(dir_ / "deleted-outside.png");

  auto first = repair_prompt_metadata(state_);
  ASSERT_TRUE(first.ok()) << first.error().joined();
  // 65 of the 130 files carry a prompt, those with an even number from 0 to 128.
  EXPECT_EQ((*first)["prompts"], with_prompt);
  EXPECT_EQ((*first)["models"], with_prompt);  // "Stable Diffusion" from the parameters
  EXPECT_EQ((*first)["unreadable"], 1);
  EXPECT_EQ((*first)["indexed"], 131);  // the one-time full-text refresh
  // One stamp for each readable file, with or without a prompt. The deleted one gets none, which
  // is why the next repair tries it and counts it again.
  EXPECT_EQ(count("SELECT count(*) FROM native_prompt_scan"), 130);
  EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key='nativeChange' AND CAST(value AS INTEGER)>0"), 1);

  // With the key gone, its absence after the second repair proves that a run without changes does
  // not announce one.
  exec("DELETE FROM settings WHERE key='nativeChange'");
  auto again = repair_prompt_metadata(state_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)["prompts"], 0);
  EXPECT_EQ((*again)["models"], 0);
  EXPECT_EQ((*again)["unreadable"], 1);
  EXPECT_EQ((*again)["indexed"], 0);
  EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key='nativeChange'"), 0);
  EXPECT_EQ(stamp_of(deleted), "<none>");
}

// What a repair at the next start finds of sidecar texts that changed while
// no service ran: each folder is listed once and only the candidates found
// there are examined, so every case below must still reach the asset.
TEST_F(PromptScanTest, RepairFindsSidecarsThatChangedBetweenRuns) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> change;
    const char* prompt_after;
  };
  const std::vector<Case> cases = {
      {"a first sidecar in a folder that had none",
       [](const fs::path& f) { write_file(f / "pic.txt", "added while down"); }, "added while down"},
      {"a sidecar beside others, of another candidate name",
       [](const fs::path& f) {
         write_file(f / "other.png.txt", "unrelated");
         write_file(f / "pic.prompt.txt", "the prompt file");
       },
       "the prompt file"},
      {"a sidecar rewritten in place", [](const fs::path& f) { write_file(f / "pic.png.txt", "rewritten text"); },
       "rewritten text"},
      {"a sidecar removed, another left",
       [](const fs::path& f) {
         fs::remove(f / "pic.png.txt");
         write_file(f / "pic.txt", "the one left");
       },
       "the one left"},
  };
  std::vector<int64_t> ids;
  for (size_t i = 0; i < cases.size(); ++i) {
    const fs::path folder = dir_ / ("case" + std::to_string(i));
    fs::create_directories(folder);
    write_file(folder / "pic.png", test::png_file({}));
    // Only the last two cases start with a sidecar; the first two have to gain one. The first
    // repair therefore finds exactly 2 prompts.
    if (i >= 2) write_file(folder / "pic.png.txt", "first text");
    ids.push_back(add_asset(folder / "pic.png"));
    // Neighbours that stay as they are: the repair must leave them be.
    for (int n = 0; n < 3; ++n) {
      write_file(folder / ("still" + std::to_string(n) + ".png"), test::png_file({}));
      add_asset(folder / ("still" + std::to_string(n) + ".png"));
    }
  }
  auto first = repair_prompt_metadata(state_);
  ASSERT_TRUE(first.ok()) << first.error().joined();
  EXPECT_EQ((*first)["prompts"], 2);
  // Four folders with pic.png and three neighbours each make 16 stamps.
  EXPECT_EQ(count("SELECT count(*) FROM native_prompt_scan"), 16);

  // Shows that the state is settled before the changes are made, so whatever the third repair
  // reports comes from them.
  auto unchanged = repair_prompt_metadata(state_);
  ASSERT_TRUE(unchanged.ok()) << unchanged.error().joined();
  EXPECT_EQ((*unchanged)["prompts"], 0);
  exec("DELETE FROM update_log");

  for (size_t i = 0; i < cases.size(); ++i) {
    cases[i].change(dir_ / ("case" + std::to_string(i)));
    // A rewrite within the file system's time step would keep the write time.
    for (const char* name : {"pic.txt", "pic.png.txt", "pic.prompt.txt"}) {
      const fs::path sidecar = dir_ / ("case" + std::to_string(i)) / name;
      if (fs::exists(sidecar)) set_mtime(sidecar, 1800000000 + static_cast<time_t>(i));
    }
  }
  auto after = repair_prompt_metadata(state_);
  ASSERT_TRUE(after.ok()) << after.error().joined();
  // One prompt for each case. A higher number would mean that neighbours were rewritten, or that
  // other.png.txt was taken for the sidecar of another picture.
  EXPECT_EQ((*after)["prompts"], static_cast<int64_t>(cases.size()));
  EXPECT_EQ((*after)["unreadable"], 0);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(stored(ids[i]).prompt, cases[i].prompt_after) << cases[i].name;
  }
  EXPECT_EQ(count("SELECT count(*) FROM update_log"), static_cast<int64_t>(cases.size()));
  // Every stamp the repair left is the one a lone scan of the row computes.
  auto all = query_json_rows(state_, "SELECT id FROM assets", {});
  ASSERT_TRUE(all.ok());
  for (const Json& row : *all) {
    const int64_t id = row["id"].get<int64_t>();
    const Json scan = scan_row(id);
    // The repair finds sidecars by listing folders, while sidecar_paths names the candidates of
    // one file. Both ways must give the same string, or a later scan of a single asset would take
    // the repair's stamp for stale and read the file again.
    EXPECT_EQ(stamp_of(id), prompt_scan_stamp(scan, sidecar_paths(scan["path"].get<std::string>()))) << id;
  }
}

// The start-up's repair skips its check while its record holds, and every
// change that can make a stamp stale makes it run again: the row state after
// the run shows that it read what changed, and the run after it is skipped.
TEST_F(PromptScanTest, StartRepairSkipsAnUnchangedLibraryAndRunsAgainAfterEveryChangeThatNeedsIt) {
  const fs::path folder = dir_ / "media";
  fs::create_directories(folder);
  const auto png_with = [](const std::string& prompt) {
    return test::png_file({test::text_chunk("parameters", prompt + "\nSteps: 20")});
  };
  const auto add_file = [&](const std::string& name, const std::string& bytes, int64_t missing = 0) {
    write_file(folder / name, bytes);
    return add_asset(folder / name, "image", {}, "", missing);
  };
  const int64_t in_place = add_file("in-place.png", test::png_file({}));
  write_file(folder / "in-place.png.txt", "first text");
  set_mtime(folder / "in-place.png.txt", 1700000000);
  const int64_t gains = add_file("gains.png", test::png_file({}));
  const int64_t loses = add_file("loses.png", test::png_file({}));
  // Both sidecars belong to loses.png, and the one with the full file name is preferred. Removing
  // it later must bring out the text of loses.txt.
  write_file(folder / "loses.png.txt", "text that goes");
  write_file(folder / "loses.txt", "text that stays");
  set_mtime(folder / "loses.txt", 1700000000);
  const int64_t rewritten = add_file("rewritten.png", png_with("before the walk"));
  // Starts out as missing, so the first repair has to pass over it although its file is there and
  // readable.
  const int64_t returning = add_file("returning.png", png_with("back again"), 1);
  const int64_t unstamped = add_file("unstamped.png", png_with("stamped again"));
  fs::create_directories(dir_ / "elsewhere");
  write_file(dir_ / "elsewhere" / "far.png", test::png_file({}));
  const int64_t far = add_asset(dir_ / "elsewhere" / "far.png");

  auto ran = repair_prompt_metadata_at_start(state_);
  ASSERT_TRUE(ran.ok()) << ran.error().joined();
  // The result says whether the repair ran or was skipped, not whether it changed something.
  EXPECT_TRUE(*ran) << "no record yet";
  EXPECT_EQ(stored(in_place).prompt, "first text");
  EXPECT_EQ(stored(loses).prompt, "text that goes");
  EXPECT_EQ(stored(returning).prompt, "");

  struct Case {
    const char* name;
    std::function<void()> change;
    // A null check means that the start must skip the repair. An empty lambda is not null: it says
    // that the repair must run but leaves nothing in particular to look at.
    std::function<void()> check;
  };
  // The cases build on one another and must keep their order: the far.txt case expects the prompt
  // "typed" that the second case stored. In the case of another format, the SQL replaces what
  // stands before the first bar of the key, so "X|rest" becomes "0|rest".
  const std::vector<Case> cases = {
      {"nothing changed", [] {}, nullptr},
      {"a prompt typed by the user (a column the repair writes itself)",
       [&] { exec("UPDATE assets SET prompt='typed',prompt_src='手动' WHERE id=" + std::to_string(far)); }, nullptr},
      {"a sidecar rewritten in place while no service ran",
       [&] {
         write_file(folder / "in-place.png.txt", "rewritten text");
         set_mtime(folder / "in-place.png.txt", 1800000000);
       },
       [&] { EXPECT_EQ(stored(in_place).prompt, "rewritten text"); }},
      {"a first sidecar of an asset", [&] { write_file(folder / "gains.prompt.txt", "added while down"); },
       [&] { EXPECT_EQ(stored(gains).prompt, "added while down"); }},
      {"a sidecar removed, another left", [&] { fs::remove(folder / "loses.png.txt"); },
       [&] { EXPECT_EQ(stored(loses).prompt, "text that stays"); }},
      {"a sidecar in another folder of the library", [&] { write_file(dir_ / "elsewhere" / "far.txt", "far text"); },
       [&] { EXPECT_EQ(stored(far).prompt, "typed") << "the user's prompt is kept"; }},
      {"a file rewritten, its row changed as the walk changes it",
       [&] {
         write_file(folder / "rewritten.png", png_with("after the walk"));
         // The stamp takes time and size from the row, so the rewritten file alone would go
         // unnoticed. The numbers need not fit the file; they just have to differ from
         // 1700000000000 and 1234.
         exec("UPDATE assets SET mtime=1700000999000,size=99 WHERE id=" + std::to_string(rewritten));
       },
       [&] { EXPECT_EQ(stored(rewritten).prompt, "after the walk"); }},
      {"an asset brought back", [&] { exec("UPDATE assets SET missing=0 WHERE id=" + std::to_string(returning)); },
       [&] { EXPECT_EQ(stored(returning).prompt, "back again"); }},
      {"a new asset",
       [&] {
         const int64_t id = add_file("new.png", png_with("a new one"));
         EXPECT_GT(id, 0);
       },
       [&] { EXPECT_EQ(count("SELECT count(*) FROM assets WHERE prompt LIKE 'a new one%'"), 1); }},
      {"a stamp dropped", [&] { exec("DELETE FROM native_prompt_scan WHERE asset_id=" + std::to_string(unstamped)); },
       [&] { EXPECT_NE(stamp_of(unstamped), "<none>"); }},
      {"a record of another format",
       [&] { exec("UPDATE upkeep_done SET key='0'||substr(key,instr(key,'|')) WHERE task='prompt_repair'"); }, [] {}},
      {"a change count made afresh",
       [&] {
         // Applying the schema again must succeed on a library that already has it. A record taken
         // before the counter was emptied must not hold afterwards.
         exec("DELETE FROM asset_change_count");
         ASSERT_TRUE(apply_library_schema(state_.db).ok());
       },
       [] {}},
  };
  for (const Case& c : cases) {
    c.change();
    auto again = repair_prompt_metadata_at_start(state_);
    ASSERT_TRUE(again.ok()) << c.name << ": " << again.error().joined();
    EXPECT_EQ(*again, c.check != nullptr) << c.name;
    if (c.check) c.check();
    // Each run that did some work must also leave a new record behind; without it the repair would
    // run at every start from then on.
    auto after = repair_prompt_metadata_at_start(state_);
    ASSERT_TRUE(after.ok()) << c.name;
    EXPECT_FALSE(*after) << c.name << ": the run after it is skipped";
  }
}

// A folder that held no sidecar name when its record was taken, and had
// settled by then, is trusted by its times alone until an entry is made,
// removed or renamed in it or the folder itself is replaced; a folder that
// changed in another way is listed again.
TEST_F(PromptScanTest, StartRepairTrustsASettledFolderWithoutSidecarsOnlyWhileItStaysAsItWas) {
  const std::vector<std::string> names = {"adds", "renames", "replaced", "grows"};
  std::map<std::string, int64_t> ids;
  for (const std::string& name : names) {
    fs::create_directories(dir_ / name);
    write_file(dir_ / name / "pic.png", test::png_file({}));
    ids[name] = add_asset(dir_ / name / "pic.png");
  }
  // The text and the folder "next" are made before the wait, so their contents are older than the
  // record by the time they are moved into place. The move itself has to give them away, not a
  // fresh file.
  write_file(dir_ / "outside.txt", "renamed in");
  fs::create_directories(dir_ / "next");
  write_file(dir_ / "next" / "pic.png", test::png_file({}));
  write_file(dir_ / "next" / "pic.txt", "the folder put in its place");
  // Settled: the folders' change times more than two seconds behind the
  // clock, which only waiting brings about.
  const auto settled = [&] {
    for (const std::string& name : names) {
      // Both times are cut to whole seconds, so a difference of 4 stands for more than 3 real
      // seconds, which is safely past the two that are needed. A folder that cannot be examined
      // counts as not settled.
      struct stat st {};
      if (::stat((dir_ / name).c_str(), &st) != 0 || std::time(nullptr) - st.st_ctim.tv_sec < 4) return false;
    }
    return true;
  };
  ASSERT_TRUE(test::eventually(settled));

  auto ran = repair_prompt_metadata_at_start(state_);
  ASSERT_TRUE(ran.ok()) << ran.error().joined();
  EXPECT_TRUE(*ran);
  // One mark for each folder that holds an asset. The folder "next" has none yet and so is not
  // counted.
  EXPECT_EQ(count("SELECT count(*) FROM upkeep_sidecar_folders WHERE mark<>''"), 4);
  ran = repair_prompt_metadata_at_start(state_);
  ASSERT_TRUE(ran.ok());
  EXPECT_FALSE(*ran);

  struct Case {
    const char* name;
    std::function<void()> change;
    const char* folder;
    // Doubles as the expected outcome: null for a start that is skipped, otherwise the prompt that
    // the run must have stored.
    const char* prompt;  // none: the repair is skipped
  };
  const std::vector<Case> cases = {
      {"a picture added beside, no sidecar", [&] { write_file(dir_ / "grows" / "more.png", "x"); }, "grows", nullptr},
      {"a sidecar made", [&] { write_file(dir_ / "adds" / "pic.prompt.txt", "made in place"); }, "adds",
       "made in place"},
      {"a sidecar renamed in", [&] { fs::rename(dir_ / "outside.txt", dir_ / "renames" / "pic.png.txt"); }, "renames",
       "renamed in"},
      {"the folder replaced",
       [&] {
         // The path and row of the asset stay the same through both renames; what changes is the
         // folder found under that path.
         fs::rename(dir_ / "replaced", dir_ / "replaced-old");
         fs::rename(dir_ / "next", dir_ / "replaced");
       },
       "replaced", "the folder put in its place"},
  };
  for (const Case& c : cases) {
    c.change();
    auto again = repair_prompt_metadata_at_start(state_);
    ASSERT_TRUE(again.ok()) << c.name << ": " << again.error().joined();
    // A picture added to "grows" alters that folder's times but brings no sidecar. Listing the
    // folder again has to settle the matter without a repair.
    EXPECT_EQ(*again, c.prompt != nullptr) << c.name;
    if (c.prompt) {
      EXPECT_EQ(stored(ids[c.folder]).prompt, c.prompt) << c.name;
    }
    auto after = repair_prompt_metadata_at_start(state_);
    ASSERT_TRUE(after.ok()) << c.name;
    EXPECT_FALSE(*after) << c.name << ": the run after it is skipped";
  }
}

// A repair that met a file it could not read records nothing: the file is
// tried at every start until it can be read.
TEST_F(PromptScanTest, StartRepairRunsWhileAFileCannotBeRead) {
  const int64_t id = add_asset(dir_ / "not-yet.png");
  // Two starts are needed: the second would be skipped if the first had left a record in spite of
  // the unreadable file.
  for (int start = 0; start < 2; ++start) {
    auto ran = repair_prompt_metadata_at_start(state_);
    ASSERT_TRUE(ran.ok()) << ran.error().joined();
    EXPECT_TRUE(*ran) << "start " << start;
    EXPECT_EQ(stamp_of(id), "<none>");
  }
  // The asset row is not touched, so the next start runs because no record exists, not because a
  // change was noticed.
  write_file(dir_ / "not-yet.png", test::png_file({test::text_chunk("Description", "readable now")}));
  auto ran = repair_prompt_metadata_at_start(state_);
  ASSERT_TRUE(ran.ok());
  EXPECT_TRUE(*ran);
  EXPECT_EQ(stored(id).prompt, "readable now");
  // With the file read and stamped, the run before this one could leave its record, and the repair
  // is skipped for the first time.
  ran = repair_prompt_metadata_at_start(state_);
  ASSERT_TRUE(ran.ok());
  EXPECT_FALSE(*ran);
}

TEST_F(PromptScanTest, RepairIsTheRoutersRepairPromptMetadata) {
  write_file(dir_ / "a.png", test::png_file({test::text_chunk("Description", "through the router")}));
  const int64_t id = add_asset(dir_ / "a.png");
  // Goes through the command name instead of the function, and expects the same counters in the
  // reply that a direct call gives.
  const Result<Json> outcome = dispatch_command(state_, "repairPromptMetadata", {});
  ASSERT_TRUE(outcome.ok()) << outcome.error().joined();
  EXPECT_EQ(outcome.value()["prompts"], 1);
  EXPECT_EQ(outcome.value()["unreadable"], 0);
  EXPECT_EQ(stored(id).prompt, "through the router");
}

}  // namespace
}  // namespace tovi
