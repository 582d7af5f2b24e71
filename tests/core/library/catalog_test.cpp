// Catalogue upkeep over real watched folders: new, changed, deleted and
// restored files, pauses, and the states a pass must leave alone.
#include "core/library/catalog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <vector>

#include "core/library/file_layout.h"
#include "core/library/ingest.h"
#include "tests/core/library/ingest_fixtures.h"

namespace tovi::test {
namespace {

// Every test of the pass runs on three roads: the pass alone; the pass the
// maintenance thread runs, which skips its walk while its watches saw
// nothing; and the first pass of a service just started, every time, which
// trusts the record of an earlier clean pass as far as its walk finds the
// library as that pass did. All must notice the same changes.
enum class Road { kAlone, kMonitored, kRestarted };
Road g_road = Road::kAlone;

struct Watched {
  TempDir dir;
  CatalogMonitor monitor;
  fs::path folder = dir / "watched";
  AppState state = open_test_library(dir / "lib");

  Watched() {
    EXPECT_TRUE(make_png(folder / "a.png", "red"));
    EXPECT_TRUE(make_png(folder / "sub/b.png", "blue"));
    auto ids = index_paths(state, folder.string(), std::nullopt);
    EXPECT_TRUE(ids.ok()) << (ids ? "" : ids.error().joined());
  }

  int64_t missing(const fs::path& path) {
    auto stmt = prepare(state.db, "SELECT missing FROM assets WHERE path=?");
    stmt->bind(1, path.string());
    return stmt->step().value() ? stmt->int64(0) : -1;
  }
  int64_t count() { return query_count(state.db, "SELECT count(*) FROM assets").value(); }
  // A write by another program on the same library.
  void other_program(const std::string& sql) {
    AppState other = open_state_rw().value();
    auto done = exec_batch(other.db, sql);
    ASSERT_TRUE(done.ok()) << sql << ": " << done.error().joined();
  }
  std::string change_stamp() {
    auto stmt = prepare(state.db, "SELECT value FROM settings WHERE key='nativeChange'");
    return stmt->step().value() ? stmt->text(0) : "";
  }
  void tick() {
    if (g_road == Road::kMonitored) {
      auto walked = catalog_tick(state, monitor);
      ASSERT_TRUE(walked.ok()) << walked.error().joined();
      return;
    }
    if (g_road == Road::kRestarted) {
      CatalogMonitor started;
      auto walked = catalog_tick(state, started);
      ASSERT_TRUE(walked.ok()) << walked.error().joined();
      return;
    }
    auto st = catalog_tick(state);
    ASSERT_TRUE(st.ok()) << st.error().joined();
  }
  // The first pass of a service started now: whether it found the library
  // as the record of an earlier clean pass describes it.
  bool started_tick() {
    CatalogMonitor started;
    auto walked = catalog_tick(state, started);
    EXPECT_TRUE(walked.ok() && *walked) << (walked ? "" : walked.error().joined());
    return started.walked_as_recorded;
  }
  // Starts until one finds the library as recorded; false when none did
  // within the cap.
  bool settle_started() {
    for (int i = 0; i < 5; ++i)
      if (started_tick()) return true;
    return false;
  }
  // A monitored pass; whether it walked.
  bool watched_tick() {
    auto walked = catalog_tick(state, monitor);
    EXPECT_TRUE(walked.ok()) << walked.error().joined();
    return walked.ok() && *walked;
  }
  // Monitored passes until one rests; false when none did within the cap.
  bool settle() {
    for (int i = 0; i < 10; ++i)
      if (!watched_tick()) return true;
    return false;
  }
};

class CatalogRoads : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override { g_road = GetParam(); }
  void TearDown() override { g_road = Road::kAlone; }
};

TEST_P(CatalogRoads, FollowsNewChangedDeletedAndRestoredFiles) {
  Watched w;
  ASSERT_EQ(w.count(), 2);
  w.tick();
  const std::string quiet = w.change_stamp();

  ASSERT_TRUE(make_png(w.folder / "sub/c.png", "green"));
  w.tick();
  EXPECT_EQ(w.count(), 3);
  EXPECT_NE(w.change_stamp(), quiet);

  ASSERT_TRUE(make_png(w.folder / "a.png", "yellow", "128x96"));
  w.tick();
  EXPECT_EQ(query_count(w.state.db, "SELECT width FROM assets WHERE name='a.png'").value(), 128);

  const std::string saved = read_file(w.folder / "sub/b.png");
  fs::remove(w.folder / "sub/b.png");
  w.tick();
  EXPECT_EQ(w.missing(w.folder / "sub/b.png"), 1);
  write_file(w.folder / "sub/b.png", saved);
  w.tick();
  EXPECT_EQ(w.missing(w.folder / "sub/b.png"), 0);
  EXPECT_EQ(w.count(), 3);

  // Nothing to do: the stamp is left as it was.
  w.tick();
  const std::string settled = w.change_stamp();
  w.tick();
  EXPECT_EQ(w.change_stamp(), settled);
}

// Each walked file is looked up among its own folder's rows: names that
// sort around a sub-folder's rows, or begin with another name or with the
// folder's own name, must each find their own row.
TEST_P(CatalogRoads, FilesBesideSubFoldersOfLikeNamesFindTheirOwnRows) {
  Watched w;
  const std::vector<std::string> names = {"c.png",     "c/x.png",   "c/c.png",   "c-d.png",   "cc.png",
                                          "c/d/e.png", "c.png.png", "b/c/y.png", "sub/c.png", "subs.png"};
  for (const std::string& name : names) ASSERT_TRUE(make_png(w.folder / name, "green"));
  w.tick();
  ASSERT_EQ(w.count(), 2 + static_cast<int64_t>(names.size()));
  ASSERT_TRUE(w.settle());
  // Every row found unchanged: nothing read again, the stamp left alone.
  w.tick();
  const std::string settled = w.change_stamp();
  w.tick();
  EXPECT_EQ(w.change_stamp(), settled);
  EXPECT_EQ(w.count(), 2 + static_cast<int64_t>(names.size()));

  ASSERT_TRUE(make_png(w.folder / "c/d/e.png", "yellow", "128x96"));
  ASSERT_TRUE(make_png(w.folder / "c.png", "yellow", "96x64"));
  fs::remove(w.folder / "c/c.png");
  w.tick();
  EXPECT_EQ(query_count(w.state.db, "SELECT width FROM assets WHERE path='" + (w.folder / "c/d/e.png").string() + "'")
                .value(),
            128);
  EXPECT_EQ(
      query_count(w.state.db, "SELECT width FROM assets WHERE path='" + (w.folder / "c.png").string() + "'").value(),
      96);
  EXPECT_EQ(w.missing(w.folder / "c/c.png"), 1);
  for (const std::string& name : names) {
    if (name != "c/c.png") {
      EXPECT_EQ(w.missing(w.folder / name), 0) << name;
    }
  }
  EXPECT_EQ(w.count(), 2 + static_cast<int64_t>(names.size()));
}

TEST_P(CatalogRoads, PauseOnlyTheExactTextTrue) {
  struct Case {
    const char* value;
    bool paused;
  };
  for (const Case& c : {Case{"true", true}, Case{"TRUE", false}, Case{"1", false}}) {
    Watched w;
    auto set = prepare(w.state.db, "INSERT OR REPLACE INTO settings VALUES('nativePause',?)");
    set->bind(1, c.value);
    ASSERT_TRUE(set->run().ok());
    ASSERT_TRUE(make_png(w.folder / "new.png"));
    w.tick();
    EXPECT_EQ(w.count(), c.paused ? 2 : 3) << c.value;
  }
}

TEST_P(CatalogRoads, LeavesPausedSourcesTrashedAssetsAndSourcelessAssets) {
  Watched w;
  // A trashed asset's path gets a new file: not taken in while it is in trash.
  ASSERT_TRUE(exec_batch(w.state.db, "UPDATE assets SET missing=2 WHERE name='a.png'").ok());
  ASSERT_TRUE(make_png(w.folder / "a.png", "white", "32x32"));
  // An asset without a source is never marked gone.
  ASSERT_TRUE(exec_batch(w.state.db, "UPDATE assets SET source_id=NULL WHERE name='b.png'").ok());
  fs::remove(w.folder / "sub/b.png");
  w.tick();
  EXPECT_EQ(w.missing(w.folder / "a.png"), 2);
  EXPECT_EQ(query_count(w.state.db, "SELECT width FROM assets WHERE name='a.png'").value(), 64);
  EXPECT_EQ(w.missing(w.folder / "sub/b.png"), 0);

  ASSERT_TRUE(exec_batch(w.state.db, "UPDATE sources SET pmode='paused_watch'").ok());
  ASSERT_TRUE(make_png(w.folder / "later.png"));
  w.tick();
  EXPECT_EQ(w.count(), 2);
}

TEST_P(CatalogRoads, DeletedFolderIsGoneButAnEmptiedMountPointIsNot) {
  Watched w;
  fs::remove_all(w.folder / "sub");  // its parent is still there
  w.tick();
  EXPECT_EQ(w.missing(w.folder / "sub/b.png"), 1);
  EXPECT_EQ(w.missing(w.folder / "a.png"), 0);

  // The watched folder left empty, as an unplugged disk's mount point is:
  // its assets are not marked gone.
  fs::remove(w.folder / "a.png");
  w.tick();
  EXPECT_EQ(w.missing(w.folder / "a.png"), 0);

  // A watched folder that is gone entirely neither adds nor marks anything.
  fs::remove_all(w.folder);
  w.tick();
  EXPECT_EQ(w.missing(w.folder / "a.png"), 0);
}

TEST(CatalogTick, SingleFileSourceAndLostThumbnail) {
  TempDir dir;
  AppState state = open_test_library(dir / "lib");
  const fs::path file = dir / "loose/one.png";
  ASSERT_TRUE(make_png(file));
  auto ids = index_paths(state, file.string(), std::nullopt);
  ASSERT_TRUE(ids.ok() && ids->size() == 1);
  const int64_t id = ids->front();

  const fs::path thumb = thumbnail_path(state, id, "image");
  ASSERT_TRUE(fs::exists(thumb));
  fs::remove(thumb);
  ASSERT_TRUE(catalog_tick(state).ok());
  EXPECT_TRUE(fs::exists(thumb)) << "a lost thumbnail is made again";

  fs::remove(file);
  ASSERT_TRUE(catalog_tick(state).ok());
  EXPECT_EQ(query_count(state.db, "SELECT missing FROM assets WHERE id=" + std::to_string(id)).value(), 1);
}

// The readers are the same for the life of a process, and the monitor's
// rest answers for the asset rows alone; the failures are judged on the
// roads that begin afresh.
class UnreadableRoads : public CatalogRoads {};

TEST_P(UnreadableRoads, AnUnreadableFileIsReadAgainOnlyWhenItOrTheReadersChange) {
  Watched w;
  write_file(w.folder / "broken.png", "these bytes are no picture");
  w.tick();
  const auto fact = [&](const std::string& sql) { return query_count(w.state.db, sql).value(); };
  const std::string tv = "SELECT tv FROM assets WHERE name='broken.png'";
  ASSERT_EQ(fact("SELECT status FROM assets WHERE name='broken.png'"), 2);
  // Why is kept, for this file and these readers.
  const auto failures = [&] {
    auto stmt = prepare(w.state.db, "SELECT reason,readers FROM asset_probe_failures");
    std::vector<std::pair<std::string, std::string>> rows;
    while (stmt->step().value()) rows.emplace_back(stmt->text(0), stmt->text(1));
    return rows;
  };
  ASSERT_EQ(failures().size(), 1u);
  EXPECT_FALSE(failures()[0].first.empty());
  EXPECT_EQ(failures()[0].second, media_readers(w.state));

  // The same file is not read again, and no change is announced for it.
  const int64_t first_read = fact(tv);
  const std::string stamp = w.change_stamp();
  w.tick();
  w.tick();
  EXPECT_EQ(fact(tv), first_read);
  EXPECT_EQ(w.change_stamp(), stamp);

  // Other readers (a build with its helpers, a new version) read it again.
  ASSERT_TRUE(exec_batch(w.state.db, "UPDATE asset_probe_failures SET readers='an older build'"));
  w.tick();
  EXPECT_NE(fact(tv), first_read);
  ASSERT_EQ(failures().size(), 1u);
  EXPECT_EQ(failures()[0].second, media_readers(w.state));

  // So does a file that changed; read well, its record goes.
  ASSERT_TRUE(make_png(w.dir / "good.png", "green"));
  fs::rename(w.dir / "good.png", w.folder / "broken.png");
  w.tick();
  EXPECT_EQ(fact("SELECT status FROM assets WHERE name='broken.png'"), 1);
  EXPECT_TRUE(failures().empty());
}

std::string road_name(const ::testing::TestParamInfo<Road>& info) {
  return info.param == Road::kAlone ? "Alone" : info.param == Road::kMonitored ? "Monitored" : "Restarted";
}
INSTANTIATE_TEST_SUITE_P(CatalogTick, CatalogRoads, ::testing::Values(Road::kAlone, Road::kMonitored, Road::kRestarted),
                         road_name);
INSTANTIATE_TEST_SUITE_P(CatalogTick, UnreadableRoads, ::testing::Values(Road::kAlone, Road::kRestarted), road_name);

struct Change {
  const char* change;
  std::function<void()> make;
  std::function<bool()> noticed;
};

// Changes to the watched files and the previews, in an order where each
// builds on the last, that every pass which walks must notice.
std::vector<Change> changes_on_disk(Watched& w) {
  const fs::path a = w.folder / "a.png";
  const fs::path b = w.folder / "sub/b.png";
  const auto a_id = [&w] { return query_count(w.state.db, "SELECT id FROM assets WHERE name='a.png'").value(); };
  return {
      {"new file in a sub-folder", [=, &w] { ASSERT_TRUE(make_png(w.folder / "sub/c.png", "green")); },
       [=, &w] { return w.count() == 3; }},
      {"file rewritten larger", [=, &w] { ASSERT_TRUE(make_png(a, "yellow", "128x96")); },
       [=, &w] { return query_count(w.state.db, "SELECT width FROM assets WHERE name='a.png'").value() == 128; }},
      {"only the time changed",
       [=, &w] {
         const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
       },
       [=, &w] {
         return query_count(w.state.db, "SELECT mtime FROM assets WHERE name='a.png'").value() == 1'000'000'000'000;
       }},
      {"file deleted", [=, &w] { fs::remove(b); }, [=, &w] { return w.missing(b) == 1; }},
      {"file put back", [=, &w] { ASSERT_TRUE(make_png(b, "blue")); }, [=, &w] { return w.missing(b) == 0; }},
      {"new folder with a file", [=, &w] { ASSERT_TRUE(make_png(w.folder / "new/deep/d.png")); },
       [=, &w] { return w.missing(w.folder / "new/deep/d.png") == 0; }},
      {"file in the new folder deleted", [=, &w] { fs::remove(w.folder / "new/deep/d.png"); },
       [=, &w] { return w.missing(w.folder / "new/deep/d.png") == 1; }},
      {"thumbnail deleted", [=, &w] { fs::remove(thumbnail_path(w.state, a_id(), "image")); },
       [=, &w] { return fs::exists(thumbnail_path(w.state, a_id(), "image")); }},
  };
}

TEST(CatalogMonitor, RestsOnAnUnchangedLibraryAndWakesForEveryChange) {
  Watched w;
  EXPECT_TRUE(w.watched_tick()) << "the first pass walks";
  ASSERT_TRUE(w.settle());
  const std::string stamp = w.change_stamp();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(w.watched_tick()) << "nothing changed: no walk";
  EXPECT_EQ(w.change_stamp(), stamp);

  const fs::path a = w.folder / "a.png";
  std::vector<Change> cases = changes_on_disk(w);
  cases.insert(
      cases.end(),
      {
          {"row changed by another connection",
           [&] { w.other_program("UPDATE assets SET missing=1 WHERE name='a.png'"); },
           [&] { return w.missing(a) == 0; }},
          {"row changed on the pass's own connection",
           [&] { ASSERT_TRUE(exec_batch(w.state.db, "UPDATE assets SET size=size+1 WHERE name='a.png'").ok()); },
           [&] {
             struct stat st {};
             return ::stat(a.c_str(), &st) == 0 &&
                    query_count(w.state.db, "SELECT size FROM assets WHERE name='a.png'").value() == st.st_size;
           }},
      });
  for (const Change& c : cases) {
    c.make();
    EXPECT_TRUE(w.watched_tick()) << c.change << ": the next pass walks";
    EXPECT_TRUE(c.noticed()) << c.change;
    EXPECT_TRUE(w.settle()) << c.change << ": the passes rest again";
    EXPECT_FALSE(w.watched_tick()) << c.change;
  }
}

// After another connection's commit the monitor rests only while the
// library's change count stands where it stood: a commit that changes no
// column the pass reads leaves it there, and every one that does moves it.
TEST(CatalogMonitor, RestsAfterCommitsThatChangeNothingThePassReads) {
  Watched w;
  EXPECT_TRUE(w.watched_tick());
  ASSERT_TRUE(w.settle());
  const std::vector<std::pair<const char*, const char*>> commits = {
      {"a setting", "INSERT OR REPLACE INTO settings VALUES('catalogTestSetting','1')"},
      {"a rating", "UPDATE assets SET rating=3 WHERE name='a.png'"},
      {"the prompt and the search text", "UPDATE assets SET prompt='p',tags_text='t' WHERE name='a.png'"},
      {"a row rewritten with its own values",
       "UPDATE assets SET id=id,path=path,mtime=mtime,size=size,missing=missing,kind=kind,source_id=source_id"},
  };
  for (const auto& [what, sql] : commits) {
    AppState other = open_state_rw().value();
    ASSERT_TRUE(exec_batch(other.db, sql).ok()) << what;
    EXPECT_FALSE(w.watched_tick()) << what << ": no walk";
  }
  // And each change of a column the pass reads still wakes it.
  for (const char* sql :
       {"UPDATE assets SET size=size+1 WHERE name='a.png'", "UPDATE assets SET source_id=NULL WHERE name='a.png'",
        "PRAGMA foreign_keys=OFF; DELETE FROM assets WHERE name='a.png'"}) {
    w.other_program(sql);
    EXPECT_TRUE(w.watched_tick()) << sql;
    ASSERT_TRUE(w.settle()) << sql;
  }
  EXPECT_EQ(w.missing(w.folder / "a.png"), 0) << "the deleted row's file is taken in again";
}

TEST(CatalogMonitor, ANewSourceIsWalked) {
  Watched w;
  ASSERT_TRUE(w.settle());
  const fs::path other = w.dir / "other/e.png";
  ASSERT_TRUE(make_png(other));
  // A source row that no add has walked yet, as a restored source is.
  auto insert = prepare(w.state.db, "INSERT INTO sources(path,kind,added_at) VALUES(?,'folder',0)");
  insert->bind(1, other.parent_path().string());
  ASSERT_TRUE(insert->run().ok());
  EXPECT_TRUE(w.watched_tick());
  EXPECT_EQ(w.missing(other), 0);
  EXPECT_TRUE(w.settle());
}

// A start trusts the record of the last clean pass only as far as the
// library is as that pass found it: every change made while no service
// ran, to the files, the previews or the rows by another program, is found
// by the next start's first pass, and then recorded in its turn.
TEST(CatalogRecord, AStartFindsEveryChangeMadeWhileNoServiceRan) {
  Watched w;
  ASSERT_TRUE(w.settle_started()) << "an unchanged library is walked as recorded";
  const std::string stamp = w.change_stamp();
  EXPECT_TRUE(w.started_tick());
  EXPECT_EQ(w.change_stamp(), stamp);
  write_file(w.folder / "notes.txt", "not a media file");
  EXPECT_TRUE(w.started_tick()) << "the walk passes over what is no media file";

  const fs::path a = w.folder / "a.png";
  const fs::path b = w.folder / "sub/b.png";
  std::vector<Change> cases = changes_on_disk(w);
  cases.insert(cases.end(),
               {
                   {"row marked gone by another program",
                    [&] { w.other_program("UPDATE assets SET missing=1 WHERE name='a.png'"); },
                    [&] { return w.missing(a) == 0; }},
                   {"row deleted by another program",
                    [&] { w.other_program("PRAGMA foreign_keys=OFF; DELETE FROM assets WHERE name='a.png'"); },
                    [&] { return w.missing(a) == 0; }},
                   // Recorded while the row had no source, which keeps it from being
                   // marked gone; given its source again, its deleted file is noticed.
                   {"a row given back its source",
                    [&] {
                      w.other_program("UPDATE assets SET source_id=NULL WHERE name='b.png'");
                      fs::remove(b);
                      ASSERT_TRUE(w.settle_started());
                      w.other_program("UPDATE assets SET source_id=(SELECT min(id) FROM sources) WHERE name='b.png'");
                    },
                    [&] { return w.missing(b) == 1; }},
               });
  for (const Change& c : cases) {
    c.make();
    EXPECT_FALSE(w.started_tick()) << c.change << ": the start judges the rows";
    EXPECT_TRUE(c.noticed()) << c.change;
    EXPECT_TRUE(w.settle_started()) << c.change << ": a later start finds the library as recorded";
  }
}

TEST(CatalogTick, TouchWritesTheStamp) {
  TempDir dir;
  AppState state = open_test_library(dir.path());
  ASSERT_TRUE(touch_library_change(state, "123").ok());
  ASSERT_TRUE(touch_library_change(state, "456").ok());
  EXPECT_EQ(query_count(state.db, "SELECT value FROM settings WHERE key='nativeChange'").value(), 456);
}

}  // namespace
}  // namespace tovi::test
