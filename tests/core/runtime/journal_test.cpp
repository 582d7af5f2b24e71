// The file-operation journal in process: what it refuses before writing
// anything, the checked moves and their rollback, the conflicts where both
// copies stay, and the start-up recovery over several prepared rows.
#include "core/runtime/journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/core/runtime/journal_fixtures.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::FileLibrary;
using test::sha_of;
using test::write_file;

// Stands in for the database half of an operation: it succeeds and writes nothing, so the outcome
// of a test that passes it depends on the moves and their checks alone.
Status no_commit_work(AppState&) { return {}; }

// Replaces a file's content the way an editor saves: a new file renamed
// over the old name, so that any open handle still sees the old bytes.
void save_over(const fs::path& path, const std::string& content) {
  // The temporary name lies in the same folder as the target, which keeps the rename within one
  // file system, where it replaces the old name in one step.
  write_file(path.string() + ".saving", content);
  fs::rename(path.string() + ".saving", path);
}

// Takes the step hook away when the scope ends, also when an ASSERT returns early. The hook set
// below captures locals of one loop pass by reference, so it must not outlive that pass.
struct HookGuard {
  ~HookGuard() { set_file_operation_step_hook_for_testing(nullptr); }
};

TEST(JournalTest, RefusesBadPlansBeforeWritingAnything) {
  FileLibrary t;
  const fs::path a = t.files / "a.png";
  const fs::path b = t.files / "b.png";
  write_file(a, "A");
  write_file(b, "B");
  // The link points at an existing file, so its refusal as a source is about being a link and not
  // about a missing target.
  fs::create_symlink(a, t.files / "link.png");
  // The bytes 0xFF and 0xFE occur in no valid UTF-8 text. The path is only named in a plan; no
  // such file is created.
  const fs::path bad_utf8 = t.files / std::string("\xff\xfe.png");

  // The messages also pin the order of the checks. Moving a to itself reports equal paths although
  // the destination exists, and the chain a to c, c to d reports an overlap although c.png is not
  // on disk, so both checks come before the look at the files. A chain is refused even though its
  // moves could be carried out one after the other.
  struct Case {
    std::vector<MovePair> moves;
    std::string message;
  } cases[] = {
      {{{a, a}}, "原路径和目标路径相同"},
      {{{a, t.files / "x/../a.png2"}, {b, t.files / "x/../a.png2"}}, "文件操作路径存在重叠"},
      {{{a, t.files / "c.png"}, {t.files / "c.png", t.files / "d.png"}}, "文件操作路径存在重叠"},
      {{{t.files / "gone.png", t.files / "c.png"}}, "原件不存在或目标已存在"},
      {{{a, b}}, "原件不存在或目标已存在"},
      {{{t.files / "link.png", t.files / "c.png"}}, "原件不存在或目标已存在"},
      {{{a, bad_utf8}}, "path contains invalid UTF-8 characters"},
  };
  // All cases share one library, which works because a refusal leaves files and journal as they
  // were. The checks after the loop therefore cover every case at once.
  for (const Case& c : cases) {
    auto st = run_journaled_operation(t.state, "rename", c.moves, no_commit_work);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, c.message);
  }
  // Zero rows, not one marked rolled back: a plan refused at this stage never reaches the journal.
  EXPECT_EQ(t.number("SELECT count(*) FROM file_operations"), 0);
  EXPECT_EQ(test::read_file(a), "A");
  EXPECT_EQ(test::read_file(b), "B");
}

// The plan is empty, which is accepted outside a transaction, so the open transaction is the only
// ground for the refusal.
TEST(JournalTest, RefusesToRunInsideATransaction) {
  FileLibrary t;
  t.exec("BEGIN IMMEDIATE");
  auto st = run_journaled_operation(t.state, "trash", {}, no_commit_work);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "文件操作不能嵌套在数据库事务中");
  // SQLite reports an error for a ROLLBACK with no open transaction, so this also checks that the
  // refusal left the caller's transaction open.
  t.exec("ROLLBACK");
}

TEST(JournalTest, AnEmptyOperationIsJournaledAndCommitted) {
  FileLibrary t;
  int ran = 0;
  auto st = run_journaled_operation(t.state, "trash", {}, [&](AppState&) -> Status {
    ++ran;
    return {};
  });
  ASSERT_TRUE(st.ok()) << st.error().joined();
  EXPECT_EQ(ran, 1);
  // The text ends in a bare bar: the error column of a committed row is an empty string, since
  // NULL would be shown as ∅.
  EXPECT_EQ(t.rows("SELECT kind,state,payload,error FROM file_operations"),
            std::vector<std::string>{"trash|committed|[]|"});
}

TEST(JournalTest, MovesRecordTheirPlanAndKeepTheSynchronousMode) {
  FileLibrary t;
  const fs::path a = t.files / "a.png";
  write_file(a, "alpha");
  // The setting belongs to the connection, so it is read back on the same one below. NORMAL reads
  // as 1; a mode left at FULL would read as 2.
  t.exec("PRAGMA synchronous=NORMAL");
  // Neither `new` nor `deeper` exists yet, so the operation has to create the missing folders of a
  // destination.
  const fs::path dest = t.files / "new/deeper/a.png";
  auto st = run_journaled_operation(t.state, "rename", {{a, dest}}, no_commit_work);
  ASSERT_TRUE(st.ok()) << st.error().joined();
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(test::read_file(dest), "alpha");
  EXPECT_EQ(t.number("PRAGMA synchronous"), 1);
  const auto row = t.rows("SELECT kind,state,payload FROM file_operations");
  ASSERT_EQ(row.size(), 1u);
  // The payload is compared as exact text, so the order of the members and the compact spacing are
  // part of what is checked. The hash is that of the content before the move, which a later
  // rollback compares the files with.
  EXPECT_EQ(row[0], "rename|committed|[{\"destination\":\"" + dest.string() + "\",\"hash\":\"" + sha_of("alpha") +
                        "\",\"source\":\"" + a.string() + "\"}]");
  // The id: milliseconds, process id and a counter, joined by hyphens.
  const std::string id = t.rows("SELECT id FROM file_operations")[0];
  // Only the middle part can be predicted here; the hyphens on both sides keep the process id from
  // matching inside a longer number.
  EXPECT_NE(id.find("-" + std::to_string(::getpid()) + "-"), std::string::npos) << id;
}

// Another program changes or takes a path between the plan and the move:
// nothing is overwritten, what moved goes back, and the row says rolled back.
TEST(JournalTest, AChangeByAnotherProgramAfterPlanningIsRefusedAndRolledBack) {
  // The other program always hits the second pair. At "journaled" the row is written and b still
  // lies at its source; at "moved 1" the first pair has been moved as well, so the refusal of the
  // second must bring a.png back.
  struct Case {
    const char* step;    // when the other program acts
    bool change_source;  // else it creates the second destination
    const char* message_prefix;
  } cases[] = {
      {"journaled", true, "原文件在操作期间发生变化："},
      {"moved 1", true, "原文件在操作期间发生变化："},
      {"moved 1", false, "目标文件已存在："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step) + (c.change_source ? " source" : " destination"));
    FileLibrary t;
    HookGuard guard;
    const fs::path a = t.files / "a.png", b = t.files / "b.png";
    const fs::path a2 = t.files / "out/a.png", b2 = t.files / "out/b.png";
    write_file(a, "A");
    write_file(b, "B");
    set_file_operation_step_hook_for_testing([&](std::string_view step) {
      if (step != c.step) return;
      if (c.change_source) {
        save_over(b, "B edited");
      } else {
        write_file(b2, "someone else's");
      }
    });
    auto st = run_journaled_operation(t.state, "trash", {{a, a2}, {b, b2}}, no_commit_work);
    ASSERT_FALSE(st.ok());
    // The message names the path that was disturbed: b.png when the source was edited, out/b.png
    // when the destination was taken.
    const fs::path named = c.change_source ? b : b2;
    EXPECT_EQ(st.error().message, c.message_prefix + named.string());
    EXPECT_EQ(test::read_file(a), "A");
    EXPECT_FALSE(fs::exists(a2));
    if (c.change_source) {
      // The edited bytes stay under the source name; they are neither carried to the destination
      // nor replaced by the planned content.
      EXPECT_EQ(test::read_file(b), "B edited");
      EXPECT_FALSE(fs::exists(b2));
    } else {
      EXPECT_EQ(test::read_file(b), "B");
      EXPECT_EQ(test::read_file(b2), "someone else's");
    }
    // The error column stays empty because the rollback itself succeeded; the reason for the
    // refusal goes to the caller only.
    EXPECT_EQ(t.rows("SELECT state,error FROM file_operations"), std::vector<std::string>{"rolled_back|"});
  }
}

TEST(JournalTest, AFailingCommitStepPutsEveryFileBack) {
  FileLibrary t;
  const fs::path a = t.files / "a.png", b = t.files / "b.png";
  write_file(a, "A");
  write_file(b, "B");
  auto st = run_journaled_operation(t.state, "undoTrash", {{a, t.files / "s/a.png"}, {b, t.files / "s/b.png"}},
                                    [](AppState& s) -> Status {
                                      // The insert has to succeed before the step fails: if it did
                                      // not, TOVI_TRY would return its error and the message check
                                      // below would not match. The count of 0 tags thus shows a
                                      // write that was undone, not one that never ran.
                                      TOVI_TRY(exec_batch(s.db, "INSERT INTO tags(name) VALUES('written')"));
                                      return UserError("回收站记录已变化，本次还原未保存");
                                    });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "回收站记录已变化，本次还原未保存");
  EXPECT_EQ(test::read_file(a), "A");
  EXPECT_EQ(test::read_file(b), "B");
  EXPECT_FALSE(fs::exists(t.files / "s/a.png"));
  EXPECT_EQ(t.number("SELECT count(*) FROM tags"), 0);
  EXPECT_EQ(t.rows("SELECT state FROM file_operations"), std::vector<std::string>{"rolled_back"});
}

TEST(JournalTest, APathOfAPreparedOperationIsHeldUntilItIsSettled) {
  FileLibrary t;
  const fs::path a = t.files / "a.png";
  write_file(a, "A");
  // A journal row written by hand, as an interrupted operation leaves it. The insert names no
  // state, and the column's default is 'prepared'. The payload is pasted into the SQL text, which
  // holds as long as the paths contain no single quote.
  const std::string payload = to_compact(Json::array(
      {Json{{"destination", (t.files / "elsewhere.png").string()}, {"hash", sha_of("A")}, {"source", a.string()}}}));
  t.exec("INSERT INTO file_operations(id,kind,payload,created_at,updated_at) VALUES('old','trash','" + payload +
         "',1,1)");
  // a.png exists and b.png is free, so this plan would pass on its own; only the source path
  // shared with the row 'old' stops it.
  auto st = run_journaled_operation(t.state, "rename", {{a, t.files / "b.png"}}, no_commit_work);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "文件有另一项待完成的操作，已保留原文件");
  EXPECT_EQ(t.number("SELECT count(*) FROM file_operations"), 1);
  EXPECT_TRUE(fs::exists(a));
  // The destination is held as well as the source, although no file exists there: the answer comes
  // from the journal and not from the disk.
  auto pending = path_has_pending_operation(t.state.db, (t.files / "elsewhere.png").string());
  ASSERT_TRUE(pending.ok());
  EXPECT_TRUE(*pending);
}

// The rollback of one prepared row, for every way the disk can look.
TEST(JournalTest, RollbackPutsFilesBackOrKeepsBothCopies) {
  // The journaled hash is that of "X" in every case. A lone destination with that hash is moved
  // back, and a lone source with it counts as already restored. Two files are a conflict even when
  // both hold "X", because settling it would mean deleting one. A lone file with another hash is
  // left where it is. Contents are ignored where the matching flag is false.
  struct Case {
    const char* name;
    bool source_present;
    const char* source_content;
    bool destination_present;
    const char* destination_content;
    std::string outcome;  // "" for success, else the message's start
  } cases[] = {
      {"moved", false, "", true, "X", ""},
      {"never moved", true, "X", false, "", ""},
      {"copied back by hand", true, "X", true, "X", "恢复遇到目标冲突，保留两处文件："},
      {"edited at the destination", false, "", true, "X edited",
       "待恢复文件不存在或已改动，已保留当前文件；请保留资料库目录，导出启动诊断后使用已验证备份恢复："},
      {"source replaced", true, "other", false, "", "恢复遇到已更改原件，保留两处文件："},
      {"both gone", false, "", false, "", "无法安全读取文件；请先完成保存或关闭占用程序后重试，本次未改动原件："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileLibrary t;
    const fs::path src = t.files / "x.png", dst = t.files / "stage/x.png";
    if (c.source_present) write_file(src, c.source_content);
    if (c.destination_present) write_file(dst, c.destination_content);
    const Json payload =
        Json::array({Json{{"destination", dst.string()}, {"hash", sha_of("X")}, {"source", src.string()}}});
    // The row must exist besides the payload handed to the call, since the replay records its
    // outcome in the row with this id.
    t.exec("INSERT INTO file_operations(id,kind,payload,created_at,updated_at) VALUES('op','trash','" +
           to_compact(payload) + "',1,1)");
    // Taken after the set-up and before the replay. The map holds path and hash, so it shows a
    // moved file as well as changed bytes.
    const auto before = test::files_by_hash(t.files);
    auto st = replay_file_operation(t.state.db, "op", payload);
    if (c.outcome.empty()) {
      ASSERT_TRUE(st.ok()) << st.error().joined();
      EXPECT_EQ(test::read_file(src), "X");
      EXPECT_FALSE(fs::exists(dst));
      EXPECT_EQ(t.rows("SELECT state,error FROM file_operations"), std::vector<std::string>{"rolled_back|"});
    } else {
      ASSERT_FALSE(st.ok());
      // Searching backwards from position 0 can only match at the very start, so this is a prefix
      // test and leaves the rest of the message, such as a path, open.
      EXPECT_EQ(st.error().message.rfind(c.outcome, 0), 0u) << st.error().message;
      EXPECT_EQ(test::files_by_hash(t.files), before);  // nothing moved, nothing lost
      // A failed rollback leaves the row prepared, so a later start tries it again, and stores the
      // full error text in it.
      EXPECT_EQ(t.rows("SELECT state,error FROM file_operations"),
                std::vector<std::string>{"prepared|" + st.error().joined()});
    }
  }
}

TEST(JournalTest, RollbackRefusesPayloadsWithoutTheirMembers) {
  FileLibrary t;
  // No row 'op' is inserted in this test; the failures come from the payload alone. An object
  // instead of an array counts as a damaged log, and a missing member is reported by its own
  // message.
  struct Case {
    Json payload;
    const char* message;
  } cases[] = {
      {Json::object(), "文件操作日志损坏"},
      {Json::array({Json{{"destination", "/x"}, {"hash", "h"}}}), "日志缺少原路径"},
      {Json::array({Json{{"source", "/x"}, {"hash", "h"}}}), "日志缺少目标路径"},
  };
  for (const Case& c : cases) {
    auto st = replay_file_operation(t.state.db, "op", c.payload);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, c.message);
  }
  // The hash is read in the second pass, once the files are found.
  write_file(t.files / "y.png", "Y");
  // The source exists and the destination is free, which is the look of a file that was never
  // moved, so the search for the files passes and the missing hash is what fails.
  auto st = replay_file_operation(
      t.state.db, "op",
      Json::array({Json{{"source", (t.files / "y.png").string()}, {"destination", (t.files / "z.png").string()}}}));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "日志缺少校验值");
}

TEST(JournalTest, RecoveryStopsAtTheOldestRowThatCannotBeRolledBack) {
  FileLibrary t;
  // The older row: its file was copied back by hand, so both copies stay.
  write_file(t.files / "a.png", "A");
  write_file(t.files / "stage/a.png", "A");
  // The newer row: a plain moved file that could go back.
  write_file(t.files / "stage/b.png", "B");
  // Adds a prepared row whose file belongs at `name` and was staged under stage/`name`. Only
  // created_at differs in time between rows; updated_at is 1 for all.
  auto row = [&](const char* id, int64_t created, const std::string& name, const std::string& content) {
    const Json payload = Json::array({Json{{"destination", (t.files / "stage" / name).string()},
                                           {"hash", sha_of(content)},
                                           {"source", (t.files / name).string()}}});
    t.exec(std::string("INSERT INTO file_operations(id,kind,payload,created_at,updated_at) VALUES('") + id +
           "','trash','" + to_compact(payload) + "'," + std::to_string(created) + ",1)");
  };
  // The newer row is inserted first, and its id also sorts first, so only an ordering by
  // created_at (10 before 20) makes recovery begin with 'older'.
  row("newer", 20, "b.png", "B");
  row("older", 10, "a.png", "A");
  auto st = recover_file_operations(t.state, {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "文件操作 older 尚需恢复");
  ASSERT_FALSE(st.error().causes.empty());
  // The outer message names the row, and the reason from the rollback follows as its first cause.
  EXPECT_EQ(st.error().causes[0], "恢复遇到目标冲突，保留两处文件：" + (t.files / "stage/a.png").string());
  EXPECT_TRUE(fs::exists(t.files / "stage/b.png"));  // the newer row was not looked at
  // The comparison gives 1 for a stored error and 0 for none: the row that failed carries its
  // reason, the one after it is unchanged.
  EXPECT_EQ(t.rows("SELECT id,state,error<>'' FROM file_operations ORDER BY id"),
            (std::vector<std::string>{"newer|prepared|0", "older|prepared|1"}));

  // The user resolves the conflict; the next start settles both rows.
  fs::remove(t.files / "stage/a.png");
  // With the staged copy gone, a.png alone with the right hash counts as restored, so 'older'
  // settles and recovery goes on to move b.png back. The error text stored by the first attempt is
  // cleared too.
  st = recover_file_operations(t.state, {});
  ASSERT_TRUE(st.ok()) << st.error().joined();
  EXPECT_EQ(test::read_file(t.files / "b.png"), "B");
  EXPECT_EQ(t.rows("SELECT id,state,error FROM file_operations ORDER BY id"),
            (std::vector<std::string>{"newer|rolled_back|", "older|rolled_back|"}));
}

// A kind of the start-up table is settled by its own function, with the
// row's id and parsed payload; every other kind is rolled back.
TEST(JournalTest, RecoveryHandsAKindOfTheTableToItsSettleFunction) {
  FileLibrary t;
  write_file(t.files / "stage/b.png", "B");
  const Json moved = Json::array({Json{{"destination", (t.files / "stage/b.png").string()},
                                       {"hash", sha_of("B")},
                                       {"source", (t.files / "b.png").string()}}});
  // The payload of 'own' is an object, which the ordinary rollback refuses as a damaged log.
  // Recovery can therefore succeed only if that row goes to its own function.
  t.exec(
      "INSERT INTO file_operations(id,kind,payload,created_at,updated_at) VALUES"
      "('own','settledByItsKind','{\"n\":7}',1,1),('plain','trash','" +
      to_compact(moved) + "',2,1)");
  // The settle function has to change the row's state itself. This one also copies the payload it
  // was given into the error column, where the test can read it back as {"n":7}.
  const FileOperationKind kinds[] = {
      {"settledByItsKind", [](AppState& state, const std::string& id, const Json& payload) -> Status {
         auto stmt = prepare(state.db, "UPDATE file_operations SET state='committed',error=? WHERE id=?");
         if (!stmt) return std::move(stmt).error();
         stmt->bind(1, to_compact(payload)).bind(2, id);
         return stmt->run();
       }}};
  auto st = recover_file_operations(t.state, kinds);
  ASSERT_TRUE(st.ok()) << st.error().joined();
  EXPECT_EQ(t.rows("SELECT id,kind,state,error FROM file_operations ORDER BY id"),
            (std::vector<std::string>{"own|settledByItsKind|committed|{\"n\":7}", "plain|trash|rolled_back|"}));
  EXPECT_EQ(test::read_file(t.files / "b.png"), "B");
  EXPECT_FALSE(fs::exists(t.files / "stage/b.png"));
}

TEST(JournalTest, RecoveryFailsOnAPayloadThatIsNotJsonAndLeavesTheRow) {
  FileLibrary t;
  t.exec("INSERT INTO file_operations(id,kind,payload,created_at,updated_at) VALUES('bad','trash','[{',1,1)");
  auto st = recover_file_operations(t.state, {});
  ASSERT_FALSE(st.ok());
  // Unlike a failed rollback, a payload that cannot be parsed leaves no text in the error column;
  // the failure reaches the caller only, and the row stays prepared.
  EXPECT_EQ(t.rows("SELECT state,error FROM file_operations"), std::vector<std::string>{"prepared|"});
}

}  // namespace
}  // namespace tovi
