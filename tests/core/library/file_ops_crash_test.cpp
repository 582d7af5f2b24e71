// Crash tests of the journaled file operations: a child process runs a
// trash, a restore, a rename or a rollback and is killed at each step the
// journal reaches; then the real tovi-core starts on the library, and every
// file must be, by SHA-256, exactly where "before" or "after" puts it (the
// one the step calls for), with the database telling the same story.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/library/rename_media.h"
#include "core/library/trash.h"
#include "tests/core/runtime/journal_fixtures.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::FileLibrary;
using test::sha_of;

using FileMap = std::map<std::string, std::string>;

struct Step {
  const char* name;
  bool after;  // the operation's effects survive the crash
};

// Starts tovi-core, which recovers at start-up, and expects it to serve.
void restart_core(FileLibrary& t) { test::expect_started(test::start_core_once(t.lib)); }

// The state of the library's files outside library.db: the linked media
// and the trash staging tree.
FileMap media_files(FileLibrary& t) {
  FileMap all = test::files_by_hash(t.files);
  for (const auto& [path, hash] : test::files_by_hash(t.lib / "recoverable-files")) all[path] = hash;
  return all;
}

// Two assets in the library, trashed in one batch: the staged files, read
// back from native_removed, must follow the layout <root>/<batch>/<id>/<name>.
struct TwoAssets {
  int64_t a = 0;
  int64_t b = 0;
  fs::path a_path, b_path;

  explicit TwoAssets(FileLibrary& t) {
    a_path = t.files / "a.png";
    b_path = t.files / "sub/b 2.png";
    a = t.add_asset(a_path, "content A");
    b = t.add_asset(b_path, "content B");
  }

  FileMap originals() const { return {{a_path.string(), sha_of("content A")}, {b_path.string(), sha_of("content B")}}; }

  // The staged layout recorded for both assets, checked against the rule.
  FileMap staged(FileLibrary& t) const {
    const auto rows = t.rows("SELECT batch,id,dest FROM native_removed ORDER BY id");
    EXPECT_EQ(rows.size(), 2u);
    FileMap out;
    for (const auto& row : rows) {
      const auto first = row.find('|'), second = row.find('|', first + 1);
      const std::string batch = row.substr(0, first);
      const int64_t id = std::stoll(row.substr(first + 1, second - first - 1));
      const std::string dest = row.substr(second + 1);
      const fs::path& original = id == a ? a_path : b_path;
      EXPECT_EQ(dest, (t.lib / "recoverable-files" / batch / std::to_string(id) / original.filename()).string());
      out[dest] = sha_of(id == a ? "content A" : "content B");
    }
    return out;
  }

  void expect_present(FileLibrary& t) const {
    EXPECT_EQ(media_files(t), originals());
    EXPECT_EQ(t.number("SELECT count(*) FROM native_removed"), 0);
    EXPECT_EQ(t.rows("SELECT missing FROM assets ORDER BY id"), (std::vector<std::string>{"0", "0"}));
    EXPECT_EQ(t.indexed_path(a), a_path.string());
    EXPECT_EQ(t.indexed_path(b), b_path.string());
  }

  void expect_trashed(FileLibrary& t) const {
    const FileMap staged_files = staged(t);
    EXPECT_EQ(media_files(t), staged_files);
    EXPECT_EQ(t.rows("SELECT missing,path FROM assets ORDER BY id"),
              (std::vector<std::string>{"2|" + a_path.string(), "2|" + b_path.string()}));
    for (const auto& [dest, hash] : staged_files) {
      const int64_t id = dest.find("/" + std::to_string(a) + "/") != std::string::npos ? a : b;
      EXPECT_EQ(t.indexed_path(id), dest);
    }
  }
};

std::string journal_state(FileLibrary& t, const char* kind) {
  const auto rows = t.rows(std::string("SELECT state FROM file_operations WHERE kind='") + kind + "'");
  return rows.empty() ? "<none>" : rows.back();
}

TEST(FileOpsCrashTest, TrashEndsBeforeOrAfterWhereverItStops) {
  const Step steps[] = {{"planned", false}, {"journaled", false},   {"moved 1", false},
                        {"moved 2", false}, {"commit-step", false}, {"committed", true}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    FileLibrary t;
    const TwoAssets assets(t);
    ASSERT_TRUE(test::crash_at(t, step.name, [&](AppState& s) {
      (void)move_to_recoverable_trash(s, {assets.a, assets.b});
    }));
    restart_core(t);
    if (step.after) {
      assets.expect_trashed(t);
      EXPECT_EQ(journal_state(t, "trash"), "committed");
    } else {
      assets.expect_present(t);
      EXPECT_EQ(journal_state(t, "trash"), std::string(step.name) == "planned" ? "<none>" : "rolled_back");
    }
  }
}

TEST(FileOpsCrashTest, RestoreEndsBeforeOrAfterWhereverItStops) {
  const Step steps[] = {{"planned", false}, {"journaled", false},   {"moved 1", false},
                        {"moved 2", false}, {"commit-step", false}, {"committed", true}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    FileLibrary t;
    const TwoAssets assets(t);
    auto trashed = move_to_recoverable_trash(t.state, {assets.a, assets.b});
    ASSERT_TRUE(trashed.ok()) << trashed.error().joined();
    ASSERT_TRUE(test::crash_at(t, step.name, [](AppState& s) { (void)undo_last_trash_batch(s); }));
    restart_core(t);
    if (step.after) {
      assets.expect_present(t);
      EXPECT_EQ(journal_state(t, "undoTrash"), "committed");
    } else {
      assets.expect_trashed(t);
      EXPECT_EQ(journal_state(t, "undoTrash"), std::string(step.name) == "planned" ? "<none>" : "rolled_back");
    }
  }
}

TEST(FileOpsCrashTest, RenameEndsBeforeOrAfterWhereverItStops) {
  const Step steps[] = {
      {"planned", false}, {"journaled", false}, {"moved 1", false}, {"commit-step", false}, {"committed", true}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    FileLibrary t;
    const fs::path old_path = t.files / "a.png";
    const fs::path new_path = t.files / "新 名字.png";
    const int64_t id = t.add_asset(old_path, "content A");
    ASSERT_TRUE(test::crash_at(t, step.name, [&](AppState& s) { (void)rename_asset(s, id, " 新 名字 "); }));
    restart_core(t);
    const fs::path& expected = step.after ? new_path : old_path;
    EXPECT_EQ(media_files(t), (FileMap{{expected.string(), sha_of("content A")}}));
    EXPECT_EQ(t.rows("SELECT path,name FROM assets"),
              std::vector<std::string>{expected.string() + "|" + expected.filename().string()});
    EXPECT_EQ(t.indexed_path(id), expected.string());
    EXPECT_EQ(journal_state(t, "rename"), step.after                            ? "committed"
                                          : std::string(step.name) == "planned" ? "<none>"
                                                                                : "rolled_back");
  }
}

// A restore whose commit step fails rolls its files back; a crash in the
// middle of that rollback is finished by the next start.
TEST(FileOpsCrashTest, ACrashDuringARollbackIsFinishedAtTheNextStart) {
  for (const char* step : {"restored 1", "restored 2"}) {
    SCOPED_TRACE(step);
    FileLibrary t;
    const TwoAssets assets(t);
    ASSERT_TRUE(move_to_recoverable_trash(t.state, {assets.a, assets.b}).ok());
    const FileMap staged = assets.staged(t);
    auto entries = trash_batch_entries(t.state, {});
    ASSERT_TRUE(entries.ok());
    // The second entry disappears between the check and the commit step.
    t.exec("DELETE FROM native_removed WHERE id=" + std::to_string(assets.b));
    ASSERT_TRUE(test::crash_at(t, step, [&](AppState& s) { (void)undo_trash(s, *entries); }));
    restart_core(t);
    EXPECT_EQ(media_files(t), staged);
    EXPECT_EQ(t.rows("SELECT missing FROM assets ORDER BY id"), (std::vector<std::string>{"2", "2"}));
    EXPECT_EQ(t.number("SELECT count(*) FROM native_removed"), 1);
    EXPECT_EQ(journal_state(t, "undoTrash"), "rolled_back");
  }
}

}  // namespace
}  // namespace tovi
