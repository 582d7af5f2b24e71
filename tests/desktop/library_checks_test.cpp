// Folder checks, library.db headers, selection records and the legacy
// files, against real folders, links and a running tovi-core.
#include "desktop/library_checks.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "tests/desktop/library_fixtures.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::make_library;
using test::sqlite_header;

// Puts real folders, links and database files on disk and checks what the desktop concludes about
// them before it uses a library. The checks go deeper step by step: the path's text and folder,
// the names inside it, the header and length of library.db, and at last SQLite's own verdict on
// damage. Records that point to a library are tested against the same real folders. Case tables
// hold the exact message expected, with an empty string or nullptr for acceptance, so a changed
// wording fails here.
TEST(LibraryChecksTest, ValidateLibraryDirRefusesBeforeOpeningAndFollowsLinks) {
  test::TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  test::write_file(dir / "file", "x");
  const std::string base = dir.path().string();
  struct Case {
    std::string path;
    std::string error;  // empty: accepted as `canonical`
    std::string canonical;
  };
  // The path's text is judged before the disk: real/../real names an existing folder and is still
  // refused. Doubled and trailing slashes are harmless, so base//real/ is accepted and comes back
  // in canonical form, as does the link.
  const Case cases[] = {
      {"relative/dir", "资料库必须是绝对目录，不能包含上级路径跳转", ""},
      {base + "/real/../real", "资料库必须是绝对目录，不能包含上级路径跳转", ""},
      {"/dev/shm", "不能使用设备路径作为资料库", ""},
      {"/proc/self", "不能使用设备路径作为资料库", ""},
      {"/sys", "不能使用设备路径作为资料库", ""},
      {"//./pipe", "不能使用设备路径作为资料库", ""},
      {base + "/missing", "资料库目录不存在或无法访问", ""},
      {base + "/file", "请选择资料库目录", ""},
      {base + "/link", "", fs::canonical(dir / "real").string()},
      {base + "//real/", "", fs::canonical(dir / "real").string()},
      {base + "/real", "", fs::canonical(dir / "real").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto checked = validate_library_dir(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(checked) << checked.error().joined();
      EXPECT_EQ(checked->string(), c.canonical);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, c.error);
    }
  }
}

// Paths are compared component by component and not as text: /a/bc begins with the characters of
// /a/b but does not lie within it. Extra slashes make no difference, and a path counts as lying
// within itself.
TEST(LibraryChecksTest, ComponentsCompareWholeAndCaseSensitive) {
  EXPECT_TRUE(same_components("/a/b/", "/a//b"));
  EXPECT_FALSE(same_components("/a/B", "/a/b"));
  EXPECT_TRUE(lies_within("/a/b/c", "/a/b"));
  EXPECT_TRUE(lies_within("/a/b", "/a/b"));
  EXPECT_FALSE(lies_within("/a/bc", "/a/b"));
  EXPECT_FALSE(lies_within("/a", "/a/b"));
}

// One leftover journal or write-ahead file is enough to count as a library, so such a folder is
// not taken for an empty one. A folder under one of the names is an error and not "not found".
TEST(LibraryChecksTest, HasLibraryFilesSeesAnyOfTheFourAndRefusesFolders) {
  struct Case {
    const char* name;
    std::vector<const char*> files;
    std::vector<const char*> folders;
    bool found;
    const char* error_entry;  // the entry named in the error, or nullptr
  };
  // In the last case library.db is already found, yet the folder named library.db-shm is still
  // reported: finding one name does not end the check of the others.
  const Case cases[] = {
      {"empty", {}, {}, false, nullptr},
      {"only a journal", {"library.db-journal"}, {}, true, nullptr},
      {"only a wal", {"library.db-wal"}, {}, true, nullptr},
      {"other files", {"notes.txt", "library.sqlite"}, {}, false, nullptr},
      {"library.db is a folder", {}, {"library.db"}, false, "library.db"},
      {"shm is a folder", {"library.db"}, {"library.db-shm"}, false, "library.db-shm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    for (auto f : c.files) test::write_file(dir / f, "x");
    for (auto d : c.folders) fs::create_directories(dir / d);
    auto found = has_library_files(dir.path());
    if (c.error_entry) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().message, "资料库文件路径不是文件：" + (dir / c.error_entry).string());
    } else {
      ASSERT_TRUE(found) << found.error().joined();
      EXPECT_EQ(*found, c.found);
    }
  }
}

// The accepted files hold a header and the right length but no real tables, so passing tells
// nothing about the content; library_damage, tested further down, looks at that.
TEST(LibraryChecksTest, VerifyLibraryDbReadsOnlyTheHeaderAndLength) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // nullptr: accepted
  };
  // The helper takes the stored page size, the file length, and the write and read versions.
  // SQLite page sizes are powers of two from 512, with a stored 1 standing for 65536. So 1536
  // bytes are three pages of 512, 131072 are two of 65536, and 4096 is too short for one. 4000
  // bytes would be four whole pages of 1000, but 1000 is no power of two. The wrong magic replaces
  // the first 15 bytes and keeps the rest, so nothing else can be the cause.
  const Case cases[] = {
      {"one page of 4096", sqlite_header(4096, 4096), nullptr},
      {"smallest pages", sqlite_header(512, 1536), nullptr},
      {"stored 1 is 65536", sqlite_header(1, 65536 * 2), nullptr},
      {"write-ahead versions", sqlite_header(4096, 4096, 2, 2), nullptr},
      {"99 bytes", sqlite_header(4096, 99), "library.db 文件头不完整"},
      {"empty", "", "library.db 文件头不完整"},
      {"wrong magic", "SQLite format 4" + sqlite_header(4096, 4096).substr(15), "library.db 不是 SQLite 3 数据库"},
      {"page size 0", sqlite_header(0, 4096), "library.db 文件头或页长度无效"},
      {"page size 256", sqlite_header(256, 4096), "library.db 文件头或页长度无效"},
      {"page size 1000", sqlite_header(1000, 4000), "library.db 文件头或页长度无效"},
      {"stored 1 but short", sqlite_header(1, 4096), "library.db 文件头或页长度无效"},
      {"not whole pages", sqlite_header(4096, 4096 + 100), "library.db 文件头或页长度无效"},
      {"less than a page", sqlite_header(4096, 2048), "library.db 文件头或页长度无效"},
      {"write version 3", sqlite_header(4096, 4096, 3, 1), "library.db 文件头或页长度无效"},
      {"read version 0", sqlite_header(4096, 4096, 1, 0), "library.db 文件头或页长度无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::write_file(dir / "library.db", c.bytes);
    // Asks for both a closed library and no writers. On success the handle keeps the file open,
    // which is why its descriptor is checked.
    auto handle = verify_library_db(dir.path(), true, true);
    if (!c.error) {
      ASSERT_TRUE(handle) << handle.error().joined();
      EXPECT_GE(handle->fd, 0);
    } else {
      ASSERT_FALSE(handle);
      EXPECT_EQ(handle.error().message, c.error);
    }
  }
}

// The linked folder points to a whole library.db, so it is the link itself that is refused. The
// file must lie in the folder that was checked.
TEST(LibraryChecksTest, VerifyLibraryDbRefusesLinksFoldersAndLeftoversWhenClosedIsRequired) {
  test::TempDir dir;
  make_library(dir / "real");
  fs::create_directories(dir / "linked");
  fs::create_symlink(dir / "real" / "library.db", dir / "linked" / "library.db");
  fs::create_directories(dir / "folder" / "library.db");
  fs::create_directories(dir / "empty");
  make_library(dir / "leftover");
  // Empty on purpose: the file's presence alone means not closed, whatever it holds. The same
  // folder passes when closed is not required.
  test::write_file(dir / "leftover" / "library.db-wal", "");
  struct Case {
    const char* folder;
    bool require_closed;
    const char* error;
  };
  const Case cases[] = {
      {"real", true, nullptr},
      {"linked", false, "library.db 必须是目录内的普通文件"},
      {"folder", false, "library.db 必须是目录内的普通文件"},
      {"empty", false, "所选目录缺少 library.db"},
      {"leftover", true, "恢复目录仍有数据库辅助文件，不能视为已完成且关闭的恢复"},
      {"leftover", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + (c.require_closed ? " closed" : ""));
    // Writers are not kept out here, so the results depend on the kinds of files alone and not on
    // locks.
    auto handle = verify_library_db(dir / c.folder, c.require_closed, false);
    if (!c.error) {
      EXPECT_TRUE(handle) << handle.error().joined();
    } else {
      ASSERT_FALSE(handle);
      EXPECT_EQ(handle.error().message, c.error);
    }
  }
}

// The exclusion is tested in both directions: a running core makes the check fail, and then the
// check's open handle makes a core fail.
TEST(LibraryChecksTest, KeepingWritersOutFailsWhileACoreHoldsTheLibraryAndHoldsItOff) {
  test::TempDir dir;
  const fs::path library = dir / "library";
  {
    test::CoreSession core(library);
    core.send_line(R"({"id":1,"method":"version"})");
    // Once the core has answered it has the library open; without this wait the check could run
    // first and succeed.
    ASSERT_NE(core.read_line(), "");
    auto held = verify_library_db(library, false, true);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message, "无法只读访问恢复后的 library.db，请先关闭使用它的程序");
    // Without keeping writers out the same check passes.
    EXPECT_TRUE(verify_library_db(library, false, false));
  }
  // The first core ended with the block above, so the library is free again. The handle has to
  // stay alive to the end of the test, since closing it would let the second core in.
  auto handle = verify_library_db(library, false, true);
  ASSERT_TRUE(handle) << handle.error().joined();
  // While the check's handle is open no core can take the library.
  test::CoreSession second(library);
  second.send_line(R"({"id":1,"method":"version"})");
  const std::string reply = second.read_line(10000);
  auto finished = second.finish();
  // The second core may end without any reply or answer with an error; what counts is that no
  // result came and that its error output gives the reason.
  EXPECT_EQ(reply.find("\"result\""), std::string::npos) << reply;
  EXPECT_NE(finished.err.find("此资料库已在另一个 ToviDesign 进程中打开"), std::string::npos) << finished.err;
}

// A record is accepted only if it belongs to this package family and this state folder, and its
// target fits its source: the state folder itself for local-state, a folder apart from it for
// restored-backup.
TEST(LibraryChecksTest, SelectionRecordsAreCheckedAgainstThisLocalState) {
  test::TempDir dir;
  const fs::path state = dir / "state";
  make_library(state);
  make_library(dir / "restored");
  fs::create_symlink(dir / "restored", dir / "restored-link");
  // Records have to hold resolved paths, as the case with a target through a link shows, so the
  // good ones are built from canonical paths.
  const std::string s = fs::canonical(state).string();
  const std::string r = fs::canonical(dir / "restored").string();
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // empty: accepted, naming `target`
    std::string target;
  };
  // The version must be the JSON integer 1: neither 1.0 nor "1" passes, though a loose comparison
  // would take the first. Naming the state folder as a restored library counts as nesting, since a
  // folder lies within itself. The record without a target is built by hand because the helper is
  // given one in each of its calls.
  const Case cases[] = {
      {"restored library", test::selection_json(s, r, "restored-backup"), "", r},
      {"default library", test::selection_json(s, s, "local-state"), "", s},
      {"not JSON", "{\"format\":", "资料库选择记录 JSON 已损坏", ""},
      {"version 1.0", test::selection_json(s, r, "restored-backup", 1.0), "资料库选择记录不属于当前安装包或 LocalState",
       ""},
      {"version \"1\"", test::selection_json(s, r, "restored-backup", "1"),
       "资料库选择记录不属于当前安装包或 LocalState", ""},
      {"another family", test::selection_json(s, r, "restored-backup", 1, "Other"),
       "资料库选择记录不属于当前安装包或 LocalState", ""},
      {"another LocalState", test::selection_json(r, r, "restored-backup"),
       "资料库选择记录不属于当前安装包或 LocalState", ""},
      {"no target",
       Json{{"format", "ToviDesignActiveProfile"},
            {"packageFamily", "ToviDesign"},
            {"source", "local-state"},
            {"statePath", s},
            {"version", 1}}
           .dump(),
       "资料库选择记录缺少目录", ""},
      {"target through a link", test::selection_json(s, (dir / "restored-link").string(), "restored-backup"),
       "已选资料库目录发生重定向，请重新确认资料库位置", ""},
      {"restored is LocalState", test::selection_json(s, s, "restored-backup"),
       "恢复资料库不能嵌套在 LocalState 内，也不能是其父目录", ""},
      {"default elsewhere", test::selection_json(s, r, "local-state"), "默认资料库记录路径无效", ""},
      {"unknown source", test::selection_json(s, r, "copied"), "资料库选择记录来源无效", ""},
      {"missing target folder", test::selection_json(s, r + "-gone", "restored-backup"), "资料库目录不存在或无法访问",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The record is passed as bytes, but the folders it names are looked up on disk, so the last
    // case fails only because its folder is absent.
    auto target = parse_profile_selection(state, "ToviDesign", c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(target) << target.error().joined();
      EXPECT_EQ(target->string(), c.target);
    } else {
      ASSERT_FALSE(target);
      EXPECT_EQ(target.error().message, c.error);
    }
  }
}

// The two old files are treated differently. A choice that cannot be used counts as no choice,
// while a selection that cannot be read is an error, so that a recorded library location is not
// silently ignored.
TEST(LibraryChecksTest, LegacyFilesAreBoundedAndDamagedChoicesAnswerFalse) {
  test::TempDir dir;
  const fs::path state = dir / "State";
  fs::create_directories(state);
  const std::string canonical = fs::canonical(state).string();
  const auto choice = [](const std::string& path, const std::string& family = "ToviDesign") {
    return Json{{"version", 1}, {"decision", "new-localstate"}, {"packageFamily", family}, {"profilePath", path}}
        .dump();
  };
  // Trailing spaces leave the JSON valid and the decision right, so only the size, one byte over
  // 16384, can make the answer false.
  std::string padded = choice(canonical);
  padded.resize(16385, ' ');
  struct Case {
    const char* name;
    std::string bytes;
    bool answer;
  };
  // The folder is named State, so the path ending in /state differs from it in that one letter
  // only.
  const Case cases[] = {
      {"the decision", choice(canonical), true},
      {"16385 bytes", padded, false},
      {"not JSON", "new-localstate", false},
      {"path differs in case", choice(fs::canonical(dir.path()).string() + "/state"), false},
      {"another family", choice(canonical, "Other"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(state / kLegacyChoiceFile, c.bytes);
    auto answer = read_legacy_first_use_choice(state, "ToviDesign");
    ASSERT_TRUE(answer) << answer.error().joined();
    EXPECT_EQ(*answer, c.answer);
  }
  fs::remove(state / kLegacyChoiceFile);
  // With the file gone the answer is again false and not an error.
  EXPECT_FALSE(*read_legacy_first_use_choice(state, "ToviDesign"));

  const fs::path selection = state / kLegacySelectionFile;
  // A missing selection is a success that holds no value, which callers must tell apart from an
  // error.
  EXPECT_FALSE(read_legacy_selection(selection)->has_value());
  test::write_file(selection, std::string(16385, ' '));
  auto large = read_legacy_selection(selection);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message, "资料库选择记录不是有效的普通文件，原记录已保留");
  // Exactly 16384 bytes are still read. They are all spaces, so the reader returns the raw text
  // without parsing it.
  test::write_file(selection, std::string(16384, ' '));
  EXPECT_EQ(read_legacy_selection(selection)->value().size(), 16384u);
  fs::remove(selection);
  // The choice file was removed above, so this link leads nowhere. It must still be refused: a
  // check that follows links would report the selection as missing.
  fs::create_symlink(state / kLegacyChoiceFile, selection);
  auto linked = read_legacy_selection(selection);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, "资料库选择记录不是有效的普通文件，原记录已保留");
}

// A real library.db with one table of `rows` rows, in WAL mode when asked.
void make_database(const fs::path& file, int rows, bool wal = false) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // The journal mode is set before BEGIN because SQLite cannot switch to WAL inside a transaction.
  // One transaction for all rows saves a commit for each insert.
  std::string sql =
      std::string(wal ? "PRAGMA journal_mode=WAL;" : "") + "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);BEGIN;";
  // Each value is padded to 500 characters, so 200 rows give at least 100,000 bytes and fill many
  // pages after the first.
  for (int i = 0; i < rows; ++i) sql += "INSERT INTO t(b) VALUES (printf('%0500d', " + std::to_string(i) + "));";
  sql += "COMMIT;";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// No value means that no damage was found, which also covers a missing file and one in use. Each
// kind of damage has its own text, and that text goes into the message for the user.
TEST(LibraryChecksTest, ADamagedLibraryDbIsToldApartFromAMissingOrBusyOne) {
  test::TempDir dir;
  EXPECT_EQ(library_damage(dir.path()), std::nullopt) << "no file is no damage";

  make_database(dir / "library.db", 200);
  EXPECT_EQ(library_damage(dir.path()), std::nullopt);

  // Pages after the first overwritten: the header still says SQLite.
  std::string bytes = test::read_file(dir / "library.db");
  // Makes sure there are several pages to overwrite; with a single page the loop below would
  // change nothing.
  ASSERT_GT(bytes.size(), 20000u);
  // A fixed pattern and not random bytes, so that each run damages the file in the same way. The
  // first 4096 bytes stay whole, so SQLite can open the file and it takes the integrity check to
  // find the damage.
  for (size_t i = 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) & 0xff);
  test::write_file(dir / "library.db", bytes);
  EXPECT_EQ(library_damage(dir.path()), std::optional<std::string>("完整性检查未通过"));

  // The schema page after its header overwritten: SQLite calls it malformed.
  fs::remove(dir / "library.db");
  // The damaged file must be gone first: sqlite3_open would open it as it is, and creating the
  // table would fail.
  make_database(dir / "library.db", 200);
  bytes = test::read_file(dir / "library.db");
  // The 100 bytes of the file header are kept and the rest of the first page is lost. SQLite then
  // fails on reading the schema, so the text differs from that of a failed integrity check.
  for (size_t i = 100; i < 4096; ++i) bytes[i] = static_cast<char>((i * 7919) & 0xff);
  test::write_file(dir / "library.db", bytes);
  EXPECT_EQ(library_damage(dir.path()), std::optional<std::string>("数据库文件内容已损坏"));

  // Here the header goes too. Byte 0 comes out as 0 and not as the "S" that a SQLite file begins
  // with.
  std::string noise(65536, '\0');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u >> 13) & 0xff);
  test::write_file(dir / "library.db", noise);
  EXPECT_EQ(library_damage(dir.path()), std::optional<std::string>("文件不是 SQLite 数据库"));

  // A library another process is writing is not damaged.
  fs::remove(dir / "library.db");
  // WAL mode is recorded in the file, so the writer opened next uses it too.
  make_database(dir / "library.db", 10, true);
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "library.db").c_str(), &writer), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, and the insert stays uncommitted while the check
  // runs.
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE;INSERT INTO t(b) VALUES ('x');", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(library_damage(dir.path()), std::nullopt);
  // Only after the check, so that the writer held its lock throughout.
  sqlite3_exec(writer, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
}

// The message is checked both without any backup and with three, since only the second form lists
// files and explains how to restore one.
TEST(LibraryChecksTest, TheDamageMessageNamesTheBackupsNewestFirst) {
  test::TempDir dir;
  EXPECT_EQ(damaged_library_error(dir.path(), "文件不是 SQLite 数据库").joined(),
            "资料库文件已损坏，无法打开（文件不是 SQLite 数据库）：" + (dir / "library.db").string() +
                "。没有找到这个资料库的备份。");

  // Sets times within the last hour or so explicitly, because files written one after another
  // could get nearly equal times. A larger number of seconds is newer.
  const auto at = [](const fs::path& path, int seconds) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1) + std::chrono::seconds(seconds));
  };
  fs::create_directories(dir / "backups" / "library-100-1");
  test::write_file(dir / "backups" / "library-100-1" / "library.db", "db");
  // Has to come after the file inside is written, as adding an entry to a folder updates the
  // folder's own time.
  at(dir / "backups" / "library-100-1", 10);
  test::write_file(dir / "backups" / "library-200.db", "db");
  at(dir / "backups" / "library-200.db", 30);
  test::write_file(dir / "library.db.v3.sqlite-backup", "db");
  at(dir / "library.db.v3.sqlite-backup", 20);
  // Not backups: a folder without a database, another name, a temporary.
  fs::create_directories(dir / "backups" / "library-300-2");
  test::write_file(dir / "backups" / "other.db", "db");
  test::write_file(dir / "library.db.v3.1.part", "db");

  // Ordered by the times set above, 30, 20 and 10 seconds, across both places where backups lie. A
  // backup in folder form is listed as the folder and not as the library.db inside it, which is
  // why the message explains that form separately.
  const std::vector<fs::path> expected{dir / "backups" / "library-200.db", dir / "library.db.v3.sqlite-backup",
                                       dir / "backups" / "library-100-1"};
  EXPECT_EQ(library_backups(dir.path()), expected);
  // The steps have the -wal and -shm files renamed along with the damaged database, since SQLite
  // would look at files of those names beside the restored copy.
  EXPECT_EQ(damaged_library_error(dir.path(), "完整性检查未通过").joined(),
            "资料库文件已损坏，无法打开（完整性检查未通过）：" + (dir / "library.db").string() +
                "。找到以下备份（最新的在前），可以用其中一个恢复资料库：\n" + expected[0].string() + "\n" +
                expected[1].string() + "\n" + expected[2].string() + "\n恢复方法：先退出 ToviDesign，把损坏的 " +
                (dir / "library.db").string() +
                " 连同旁边的 library.db-wal 和 library.db-shm 改名留存，再把要用的备份复制为 " +
                (dir / "library.db").string() + "（文件夹形式的备份复制其中的 library.db），然后重新启动 ToviDesign。");
}

}  // namespace
}  // namespace tovi
