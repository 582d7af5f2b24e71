// The record of a clean integrity check: written only after a clean check of
// files that have settled, relied on by the one-shot starts only while it
// names the files exactly, and never by the service. Real library files and
// real tovi-core runs.
#include "core/runtime/check_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/runtime/db.h"
#include "tests/core/runtime/library_fixtures.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::exec_ok;
using test::open_library_db;
using test::run_core;

constexpr const char kRecord[] = ".tovi-library-check.json";

// Sets a file's modification time `seconds` from now (negative: the past).
void set_mtime(const fs::path& path, int seconds) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[1]);
  times[1].tv_sec += seconds;
  times[0] = times[1];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Runs `change` on a file and gives it back its modification time, so that
// only what `change` did tells it apart.
void keeping_mtime(const fs::path& path, const std::function<void()>& change) {
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  change();
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

void overwrite(const fs::path& path, std::streamoff offset, const std::string& bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(offset);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(CheckRecordTest, TheStateNamesTheDatabaseAndANonEmptyLog) {
  test::TempDir dir;
  {
    Connection db = open_library_db(dir / "library.db");
    exec_ok(db, "CREATE TABLE t(x);");
  }
  auto state = library_file_state(dir.path());
  ASSERT_TRUE(state.ok()) << state.error().joined();
  EXPECT_TRUE((*state)["db"].is_object());
  EXPECT_EQ((*state)["db"]["size"], static_cast<int64_t>(fs::file_size(dir / "library.db")));
  EXPECT_EQ((*state)["db"]["counter"].get<std::string>().size(), 8u);
  EXPECT_TRUE((*state)["wal"].is_null());

  test::write_file(dir / "library.db-wal", "");
  EXPECT_EQ(*library_file_state(dir.path()), *state) << "an empty log is no log";
  test::write_file(dir / "library.db-wal", std::string(40, 'w'));
  auto with_log = library_file_state(dir.path());
  ASSERT_TRUE(with_log.ok());
  EXPECT_EQ((*with_log)["wal"]["size"], 40);
  EXPECT_EQ((*with_log)["wal"]["header"], std::string(64, '7'));
}

// The record locks of this process on a file, as the kernel lists them,
// without the ordinal each line starts with: that is the lock's place in
// the whole machine's list and moves as other processes lock and unlock.
// Each distinct lock once: the list can name one lock more than once.
std::set<std::string> own_locks_on(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  const std::string pid = " " + std::to_string(::getpid()) + " ";
  std::set<std::string> found;
  std::istringstream locks(test::read_file("/proc/locks"));
  for (std::string line; std::getline(locks, line);) {
    if (line.find("POSIX") != std::string::npos && line.find(pid) != std::string::npos &&
        line.find(inode) != std::string::npos)
      found.insert(line.substr(line.find(':') + 1));
  }
  return found;
}

// A connection of this process holds its lock on library.db for as long as
// it is open; reading the state must not drop it. Without that lock another
// process's last close folds the log into the file and deletes it while this
// process still writes into it, and every later commit here is lost.
TEST(CheckRecordTest, ReadingTheStateKeepsTheLocksOfOpenConnections) {
  test::TempDir dir;
  Connection db = open_library_db(dir / "library.db");
  exec_ok(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES(1);");
  const auto before = own_locks_on(dir / "library.db");
  ASSERT_FALSE(before.empty()) << "a connection in WAL mode holds a shared lock";

  auto state = library_file_state(dir.path());
  ASSERT_TRUE(state.ok()) << state.error().joined();
  EXPECT_EQ((*state)["db"]["counter"].get<std::string>().size(), 8u);
  EXPECT_TRUE((*state)["wal"].is_object());
  EXPECT_EQ(own_locks_on(dir / "library.db"), before);
  ASSERT_TRUE(write_check_record(dir.path(), *state).ok());
  EXPECT_EQ(own_locks_on(dir / "library.db"), before);

  // Another process's connection opens and closes: the log stays, and what
  // this connection commits afterwards is in the file for every reader.
  const std::vector<std::string> count_rows = {"python3", "-c",
                                               "import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); "
                                               "print(c.execute('SELECT count(*) FROM t').fetchone()[0]); "
                                               "c.close()",
                                               (dir / "library.db").string()};
  const auto other = test::run_process(count_rows);
  EXPECT_EQ(other.out, "1\n") << other.err;
  EXPECT_TRUE(fs::exists(dir / "library.db-wal"));
  exec_ok(db, "INSERT INTO t VALUES(2);");
  const auto after = test::run_process(count_rows);
  EXPECT_EQ(after.out, "2\n") << after.err;
}

TEST(CheckRecordTest, ARecordIsWrittenOnlyForSettledUnchangedFiles) {
  test::TempDir dir;
  {
    Connection db = open_library_db(dir / "library.db");
    exec_ok(db, "CREATE TABLE t(x);");
  }

  // Changed between the check's start and its end: no record.
  set_mtime(dir / "library.db", -3600);
  auto before = library_file_state(dir.path());
  ASSERT_TRUE(before.ok());
  set_mtime(dir / "library.db", -1800);
  ASSERT_TRUE(write_check_record(dir.path(), *before).ok());
  EXPECT_FALSE(fs::exists(dir / kRecord));

  // Written so recently that a later write might keep the same time: no record.
  set_mtime(dir / "library.db", 60);
  before = library_file_state(dir.path());
  ASSERT_TRUE(write_check_record(dir.path(), *before).ok());
  EXPECT_FALSE(fs::exists(dir / kRecord));

  // Settled and unchanged: the record names the files as they are.
  set_mtime(dir / "library.db", -3600);
  before = library_file_state(dir.path());
  ASSERT_TRUE(write_check_record(dir.path(), *before).ok());
  ASSERT_TRUE(fs::exists(dir / kRecord));
  EXPECT_TRUE(check_record_matches(dir.path(), *library_file_state(dir.path())));

  test::write_file(dir / kRecord, "{\"format\":");
  EXPECT_FALSE(check_record_matches(dir.path(), *library_file_state(dir.path())));
  remove_check_record(dir.path());
  EXPECT_FALSE(fs::exists(dir / kRecord));
  EXPECT_FALSE(check_record_matches(dir.path(), *library_file_state(dir.path())));
}

TEST(CheckRecordTest, ARenewedRecordWaitsForTheStampsAndNamesUnchangedFiles) {
  test::TempDir dir;
  {
    Connection db = open_library_db(dir / "library.db");
    exec_ok(db, "CREATE TABLE t(x);");
  }
  const auto probes = [&] {
    int n = 0;
    for (const auto& name : test::names_in(dir.path())) n += name.find(".probe-") != std::string::npos;
    return n;
  };

  // Written just now: the renewal waits for the file system to stamp later.
  auto state = library_file_state(dir.path());
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(write_renewed_check_record(dir.path(), *state).value(), true);
  EXPECT_TRUE(check_record_matches(dir.path(), *library_file_state(dir.path())));
  remove_check_record(dir.path());

  // Stamped an hour ahead: no stamp passes it in a moment, so no record.
  set_mtime(dir / "library.db", 3600);
  state = library_file_state(dir.path());
  EXPECT_EQ(write_renewed_check_record(dir.path(), *state).value(), false);
  EXPECT_FALSE(fs::exists(dir / kRecord));

  // Changed since the state was read: no record.
  set_mtime(dir / "library.db", -3600);
  state = library_file_state(dir.path());
  set_mtime(dir / "library.db", -1800);
  EXPECT_EQ(write_renewed_check_record(dir.path(), *state).value(), false);
  EXPECT_FALSE(fs::exists(dir / kRecord));
  EXPECT_EQ(probes(), 0) << "the probe is removed every time";
}

// A library whose last page, in a table no start-up reads, is damaged after
// a clean check recorded it, with its time put back: a start that relies on
// the record answers, one that reads the file refuses it.
struct DamagedBehindRecord {
  test::TempDir dir;
  fs::path data = dir / "library";
  fs::path db = data / "library.db";

  DamagedBehindRecord() {
    const auto made = run_core(data, {"--call", "version"});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    {
      Connection conn = open_library_db(db);
      exec_ok(conn,
              "CREATE TABLE pad(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
              "INSERT INTO pad SELECT randomblob(1000) FROM n;");
    }  // the last connection folds the log into the file and removes it
    EXPECT_FALSE(fs::exists(data / "library.db-wal"));
    set_mtime(db, -3600);
    const auto recorded = run_core(data, {"--call", "version"});
    EXPECT_EQ(recorded.exit_code, 0) << recorded.err;
    EXPECT_TRUE(fs::exists(data / kRecord));
    const auto size = static_cast<std::streamoff>(fs::file_size(db));
    keeping_mtime(db, [&] { overwrite(db, size - 4096, std::string(4096, '\xA5')); });
  }
};

bool names_damage(const std::string& err) {
  return err.find("资料库完整性检查失败") != std::string::npos || err.find("malformed") != std::string::npos;
}

TEST(CheckRecordTest, OneShotStartsRelyOnTheRecordOnlyWhileItNamesTheFiles) {
  struct Case {
    const char* label;
    std::function<void(DamagedBehindRecord&)> change;
    std::vector<std::string> args;
    bool relied_on;
  };
  const std::vector<std::string> call = {"--call", "version"};
  const Case cases[] = {
      {"nothing changed", [](DamagedBehindRecord&) {}, call, true},
      {"nothing changed, command line", [](DamagedBehindRecord&) {}, {"--cli", "list"}, true},
      {"modification time moved", [](DamagedBehindRecord& f) { set_mtime(f.db, -3000); }, call, false},
      {"size grew by a page",
       [](DamagedBehindRecord& f) { keeping_mtime(f.db, [&] { fs::resize_file(f.db, fs::file_size(f.db) + 4096); }); },
       call, false},
      {"another file under the name",
       [](DamagedBehindRecord& f) {
         const fs::path copy = f.data / "copy.db";
         fs::copy_file(f.db, copy);
         struct stat st;
         ASSERT_EQ(::stat(f.db.c_str(), &st), 0);
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
         fs::rename(copy, f.db);
       },
       call, false},
      {"change counter moved",
       [](DamagedBehindRecord& f) {
         keeping_mtime(f.db, [&] {
           std::string counter = test::read_file(f.db).substr(24, 4);
           counter[3] = static_cast<char>(counter[3] + 1);
           overwrite(f.db, 24, counter);
         });
       },
       call, false},
      {"a log appeared",
       [](DamagedBehindRecord& f) { test::write_file(f.data / "library.db-wal", std::string(32, '\0')); }, call, false},
      {"no record", [](DamagedBehindRecord& f) { fs::remove(f.data / kRecord); }, call, false},
      {"garbled record", [](DamagedBehindRecord& f) { test::write_file(f.data / kRecord, "{\"db\":1"); }, call, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DamagedBehindRecord fixture;
    c.change(fixture);
    const auto run = run_core(fixture.data, c.args);
    if (c.relied_on) {
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_TRUE(fs::exists(fixture.data / kRecord));
    } else {
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_TRUE(names_damage(run.err)) << run.err;
      // The damage found, the record is gone: nothing relies on it again.
      EXPECT_FALSE(fs::exists(fixture.data / kRecord));
    }
  }
}

const char* const kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
    R"("clientInfo":{"name":"renewal","version":"1"}}})";
const char* const kPing = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";

// The library's lock, held as a process does while it starts.
struct LibraryLockHolder {
  int fd = -1;
  explicit LibraryLockHolder(const fs::path& data) {
    fd = ::open((data / ".tovi-library.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  }
  ~LibraryLockHolder() { ::close(fd); }
};

// An MCP session on the library of `data`, its start-up done once it has
// answered a ping.
struct McpSession {
  test::CoreSession core;
  explicit McpSession(const fs::path& data) : core(data, {}, {"--mcp"}) {
    core.send_line(kPing);
    EXPECT_NE(core.read_line(300000).find("\"result\""), std::string::npos);
  }
  void initialize() {
    core.send_line(kInitialize);
    EXPECT_NE(core.read_line(300000).find("protocolVersion"), std::string::npos);
  }
  void end() {
    const auto ended = core.finish(300);
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
  }
};

// After a one-shot that relied on the record of the damaged library, a
// start that relies on the record again answers, and one that reads the
// file refuses it: the record was renewed for the one-shot's own writes,
// or left stale by anything else.
TEST(CheckRecordTest, AnOrderlyOneShotNamesItsOwnWritesInTheRecord) {
  struct Case {
    const char* label;
    std::function<void(DamagedBehindRecord&)> run;
    bool renewed;
  };
  const auto ok = [](const test::ProcessResult& r) { EXPECT_EQ(r.exit_code, 0) << r.err; };
  const Case cases[] = {
      {"an MCP session that initializes",
       [&](DamagedBehindRecord& f) { ok(run_core(f.data, {"--mcp"}, std::string(kInitialize) + "\n")); }, true},
      {"three MCP sessions in a row",
       [&](DamagedBehindRecord& f) {
         for (int i = 0; i < 3; ++i) ok(run_core(f.data, {"--mcp"}, std::string(kInitialize) + "\n"));
       },
       true},
      {"a call that writes",
       [&](DamagedBehindRecord& f) {
         ok(run_core(f.data, {"--call", "createProject", "[\"p\"]"}));
       },
       true},
      {"the command line adding nothing new",
       [&](DamagedBehindRecord& f) {
         ok(run_core(f.data, {"--cli", "list"}));
       },
       true},
      {"a call that fails after its start",
       [&](DamagedBehindRecord& f) {
         EXPECT_EQ(run_core(f.data, {"--call", "noSuchMethod"}).exit_code, 1);
       },
       true},
      {"an MCP session killed after it wrote",
       [&](DamagedBehindRecord& f) {
         McpSession session(f.data);
         session.initialize();
       },  // dropped unfinished: killed
       false},
      {"another connection commits during the session",
       [&](DamagedBehindRecord& f) {
         McpSession session(f.data);
         session.initialize();
         {
           Connection other = open_library_db(f.db);
           exec_ok(other, "CREATE TABLE other_writer(x);");
         }
         session.end();
       },
       false},
      {"another connection copies the log into library.db during the session",
       [&](DamagedBehindRecord& f) {
         McpSession session(f.data);
         session.initialize();
         {
           Connection other = open_library_db(f.db);
           exec_ok(other, "PRAGMA wal_checkpoint(PASSIVE);");
         }
         session.end();
       },
       false},
      {"two sessions, the second writing after the first renewed",
       [&](DamagedBehindRecord& f) {
         McpSession first(f.data);
         McpSession second(f.data);  // started on the record the first relied on
         first.initialize();
         first.end();  // renews: nobody else committed
         EXPECT_TRUE(check_record_matches(f.data, *library_file_state(f.data)));
         second.initialize();
         second.end();  // must not renew over the first's writes it never checked
       },
       false},
      {"a session whose start-up ran in another process",
       [&](DamagedBehindRecord& f) {
         // The lock held as by a starting process: the door opens the
         // library without a start-up of its own, so nothing vouches for it.
         LibraryLockHolder held(f.data);
         ok(run_core(f.data, {"--mcp"}, std::string(kInitialize) + "\n"));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DamagedBehindRecord fixture;
    const auto before = library_file_state(fixture.data);
    ASSERT_TRUE(before.ok());
    c.run(fixture);
    const auto after = library_file_state(fixture.data);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(check_record_matches(fixture.data, *after), c.renewed);
    const auto next = run_core(fixture.data, {"--call", "version"});
    if (c.renewed) {
      EXPECT_EQ(next.exit_code, 0) << next.err;
      EXPECT_TRUE(fs::exists(fixture.data / kRecord));
    } else {
      EXPECT_NE(*after, *before) << "the files changed, so only a renewal could have vouched for them";
      EXPECT_EQ(next.exit_code, 1);
      EXPECT_TRUE(names_damage(next.err)) << next.err;
      EXPECT_FALSE(fs::exists(fixture.data / kRecord));
    }
  }
}

// Damage written outside SQLite after a renewed record moves the file's
// time: the next one-shot start reads the whole file and refuses it.
TEST(CheckRecordTest, DamageAfterARenewedRecordIsFoundAtTheNextStart) {
  test::TempDir dir;
  const fs::path data = dir / "library";
  const fs::path db = data / "library.db";
  ASSERT_EQ(run_core(data, {"--call", "version"}).exit_code, 0);
  {
    Connection conn = open_library_db(db);
    exec_ok(conn,
            "CREATE TABLE pad(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
            "INSERT INTO pad SELECT randomblob(1000) FROM n;");
  }
  const auto session = run_core(data, {"--mcp"}, std::string(kInitialize) + "\n");
  ASSERT_EQ(session.exit_code, 0) << session.err;
  ASSERT_TRUE(check_record_matches(data, *library_file_state(data)));
  const auto size = static_cast<std::streamoff>(fs::file_size(db));
  overwrite(db, size - 4096, std::string(4096, '\xA5'));
  set_mtime(db, 1);  // however coarse the file system's stamps

  const auto next = run_core(data, {"--call", "version"});
  EXPECT_EQ(next.exit_code, 1);
  EXPECT_TRUE(names_damage(next.err)) << next.err;
  EXPECT_FALSE(fs::exists(data / kRecord));
}

// A session that starts beside the service, and one the service writes
// beside, leave the record as they found it.
TEST(CheckRecordTest, ASessionBesideTheServiceRenewsNothing) {
  test::TempDir dir;
  const fs::path data = dir / "library";
  ASSERT_EQ(run_core(data, {"--call", "version"}).exit_code, 0);
  set_mtime(data / "library.db", -3600);
  ASSERT_EQ(run_core(data, {"--call", "version"}).exit_code, 0);
  ASSERT_TRUE(fs::exists(data / kRecord));

  // Started first, so its start-up vouched; the service then writes.
  McpSession early(data);
  test::CoreSession service(data);
  service.send_line(R"({"id":1,"method":"createProject","args":["from the service"]})");
  EXPECT_NE(service.read_line(300000).find("\"result\""), std::string::npos);
  early.initialize();
  early.end();
  EXPECT_FALSE(check_record_matches(data, *library_file_state(data)));

  // Started beside the running service: no start-up of its own.
  const std::string record = test::read_file(data / kRecord);
  McpSession beside(data);
  beside.initialize();
  beside.end();
  EXPECT_EQ(test::read_file(data / kRecord), record);
  EXPECT_FALSE(check_record_matches(data, *library_file_state(data)));
  EXPECT_EQ(service.finish(300).exit_code, 0);
}

// The service reads the whole file at every start, record or not.
TEST(CheckRecordTest, TheServiceStartReadsTheWholeFile) {
  DamagedBehindRecord fixture;
  test::CoreSession service(fixture.data);
  service.send_line(R"({"id":1,"method":"version"})");
  EXPECT_EQ(service.read_line(300000), "");
  const auto served = service.finish(300);
  EXPECT_EQ(served.exit_code, 1);
  EXPECT_TRUE(names_damage(served.err)) << served.err;
  EXPECT_FALSE(fs::exists(fixture.data / kRecord));
  // And then a one-shot start has nothing to rely on.
  const auto run = run_core(fixture.data, {"--call", "version"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(names_damage(run.err)) << run.err;
}

}  // namespace
}  // namespace tovi
