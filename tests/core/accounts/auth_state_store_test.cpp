// The account rows of local_auth_state in real library folders: the
// one-time import of the two older JSON files, its marker, and the session
// flag saved afterwards.
#include "core/accounts/auth_state_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The host is in lower case without a trailing slash. kCurrentConfigFile spells the same tenant
// differently on purpose.
const AccountConfig kConfig{"https://id.example.com", "app", std::string(kDefaultAccountRedirectUri)};

// A fresh library folder with a real database, plus helpers that compute the expected keys and
// texts from the same kConfig and root the tests pass to the store.
struct Library {
  TempDir dir;
  fs::path root = dir.path() / "lib";
  Library() {
    fs::create_directories(root);
    (void)test::open_test_library(root);
  }
  // The key includes the tenant and the folder as well as the prefix, so each Library has its own
  // keys and expected rows can't be written as fixed strings.
  std::string key(const char* prefix) const { return account_state_key(prefix, kConfig, root); }
  std::string target() const { return account_credential_target(kConfig, root); }
  // The exact text of a session row. Tests compare it as a string, so field order and the lack of
  // spaces are part of the expectation. It also serves as the content of an older session file.
  std::string session(bool has) const {
    return R"({"credentialKey":")" + target() + R"(","hasSession":)" + (has ? "true" : "false") + R"(,"version":1})";
  }
  // Returns the whole table so that tests can compare it at once, which also catches rows that
  // shouldn't be there. The connection is read-only, so looking can't change the result.
  std::map<std::string, std::string> rows() const {
    auto conn = open_database((root / "library.db").string(), SQLITE_OPEN_READONLY, 1000);
    EXPECT_TRUE(conn);
    std::map<std::string, std::string> out;
    auto stmt = prepare(*conn, "SELECT key, value FROM local_auth_state");
    EXPECT_TRUE(stmt);
    while (true) {
      auto row = stmt->step();
      // Ends on a failed step as well as after the last row, so the loop can't spin on an error.
      if (!row || !*row) break;
      out[stmt->text(0)] = stmt->text(1);
    }
    return out;
  }
  // Writes a row behind the store's back, replacing one with the same key. A failed ASSERT leaves
  // only this helper, not the calling test.
  void put(const std::string& key, const std::string& value) const {
    auto conn = open_database((root / "library.db").string(), SQLITE_OPEN_READWRITE, 1000);
    ASSERT_TRUE(conn);
    auto stmt = prepare(*conn, "INSERT OR REPLACE INTO local_auth_state VALUES(?,?)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, key).bind(2, value).run());
  }
  void write(const char* name, const std::string& text) const { test::write_file(root / name, text); }
};

// Names the same tenant as kConfig but with an upper-case host, a trailing slash and another
// redirect. Tests that import it show that none of these differences makes it a foreign file.
const std::string kCurrentConfigFile =
    R"({"endpoint":"https://ID.example.com/","clientId":"app","redirectUri":"http://127.0.0.1:4100/auth/callback"})";

TEST(AccountStateStore, OwnConnectionIsDurableAndNeverCreatesADatabase) {
  Library lib;
  auto conn = open_account_state_db(lib.root);
  ASSERT_TRUE(conn) << conn.error().joined();
  // 2 is SQLite's FULL setting, which syncs at each critical moment so that a committed session
  // flag survives a power loss.
  EXPECT_EQ(query_count(*conn, "PRAGMA synchronous").value(), 2);
  // Waits up to 5000 ms for another connection's lock before giving up.
  EXPECT_EQ(query_count(*conn, "PRAGMA busy_timeout").value(), 5000);

  TempDir empty;
  auto missing = open_account_state_db(empty.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "无法打开账户状态数据库，原凭据仍在系统安全存储");
  EXPECT_FALSE(missing.error().causes.empty());
  // SQLite can create a missing file when it opens it. A failed open must not leave an empty
  // library.db behind in a folder that isn't a library.
  EXPECT_FALSE(fs::exists(empty.path() / "library.db"));
}

TEST(AccountStateStore, ImportWithoutLegacyFilesWritesAnEmptySession) {
  Library lib;
  ASSERT_TRUE(import_legacy_account_state(lib.root, kConfig));
  // Even with nothing to import, both rows are written: a session flag of false, and the marker
  // that keeps later imports from running.
  EXPECT_EQ(lib.rows(), (std::map<std::string, std::string>{{lib.key("session"), lib.session(false)},
                                                            {lib.key("legacy-imported"), "1"}}));
  auto legacy = load_legacy_auth_config(lib.root, kConfig);
  ASSERT_TRUE(legacy);
  // There are two layers here: the load itself succeeded, and the optional inside it is empty
  // because no older configuration was found.
  EXPECT_FALSE(*legacy);
}

TEST(AccountStateStore, CurrentTenantsConfigAloneMeansAResumableSession) {
  Library lib;
  lib.write("auth-config.json", kCurrentConfigFile);
  // No import was called before this, so the rows checked below show that loading runs the import
  // itself.
  auto legacy = load_legacy_auth_config(lib.root, kConfig);
  ASSERT_TRUE(legacy) << legacy.error().joined();
  ASSERT_TRUE(*legacy);
  // The trailing slash is gone but the host keeps its upper case, so the address is tidied and not
  // rewritten to match kConfig.
  EXPECT_EQ(**legacy, (AccountConfig{"https://ID.example.com", "app", "http://127.0.0.1:4100/auth/callback"}));
  // With a configuration but no session file, the session flag defaults to true. The configuration
  // row, the flag and the marker are the only rows.
  EXPECT_EQ(
      lib.rows(),
      (std::map<std::string, std::string>{
          {lib.key("legacy-config"),
           R"({"clientId":"app","endpoint":"https://ID.example.com","redirectUri":"http://127.0.0.1:4100/auth/callback"})"},
          {lib.key("session"), lib.session(true)},
          {lib.key("legacy-imported"), "1"}}));
}

// Each case puts a session file beside a configuration that would by itself give true. A false
// result therefore comes from the session file, which has to match in version, types and
// credential key to count.
TEST(AccountStateStore, SessionFileDecidesTheFlagWhenPresent) {
  struct Case {
    std::string name;
    // A function and not a fixed string, because the credential key depends on the temporary
    // folder, which doesn't exist until the case runs.
    std::function<std::string(const Library&)> session;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"current", [](const Library& l) { return l.session(true); }, true},
      {"no session", [](const Library& l) { return l.session(false); }, false},
      {"version 2",
       [](const Library& l) { return R"({"credentialKey":")" + l.target() + R"(","hasSession":true,"version":2})"; },
       false},
      {"version as text",
       [](const Library& l) { return R"({"credentialKey":")" + l.target() + R"(","hasSession":true,"version":"1"})"; },
       false},
      {"flag as text",
       [](const Library& l) { return R"({"credentialKey":")" + l.target() + R"(","hasSession":"true","version":1})"; },
       false},
      {"another folder",
       [](const Library&) {
         // Everything in this file is valid except the folder its key was made for, as if it had
         // been copied from another library.
         return R"({"credentialKey":")" + account_credential_target(kConfig, "/elsewhere") +
                R"(","hasSession":true,"version":1})";
       },
       false},
      {"another tenant",
       [](const Library& l) {
         AccountConfig other = kConfig;
         other.endpoint = "https://other.example.com";
         return R"({"credentialKey":")" + account_credential_target(other, l.root) +
                R"(","hasSession":true,"version":1})";
       },
       false},
      {"not JSON", [](const Library&) { return std::string("{hasSession: true"); }, false},
  };
  for (const Case& c : cases) {
    // The import happens once per library, so each case needs a new one.
    Library lib;
    lib.write("auth-config.json", kCurrentConfigFile);
    lib.write("auth-session.json", c.session(lib));
    ASSERT_TRUE(import_legacy_account_state(lib.root, kConfig)) << c.name;
    EXPECT_EQ(lib.rows()[lib.key("session")], lib.session(c.expected)) << c.name;
    // A bad session file affects only the flag; the configuration beside it is still imported.
    EXPECT_TRUE(lib.rows().contains(lib.key("legacy-config"))) << c.name;
  }
}

// Each case makes an auth-config.json that must be ignored without failing the import. The result
// has to equal that of a library with no older files at all.
TEST(AccountStateStore, UnusableConfigFilesContributeNothing) {
  struct Case {
    std::string name;
    std::function<void(const Library&)> make;
  };
  const std::vector<Case> cases = {
      {"another tenant",
       [](const Library& l) {
         // Valid JSON for a different endpoint. The file check accepts it, and the import is what
         // turns it down, hence the exception in the loop below.
         l.write("auth-config.json", R"({"endpoint":"https://other.example.com","clientId":"app"})");
       }},
      {"20,000 bytes",
       [](const Library& l) {
         // Trailing spaces keep the JSON valid, so size is the only reason to refuse it.
         l.write("auth-config.json", kCurrentConfigFile + std::string(20000 - kCurrentConfigFile.size(), ' '));
       }},
      {"symbolic link",
       [](const Library& l) {
         // The link's target is a good configuration in the same folder, so only its being a link
         // can rule it out.
         l.write("real.json", kCurrentConfigFile);
         fs::create_symlink(l.root / "real.json", l.root / "auth-config.json");
       }},
      {"folder", [](const Library& l) { fs::create_directory(l.root / "auth-config.json"); }},
      {"pipe", [](const Library& l) { ASSERT_EQ(::mkfifo((l.root / "auth-config.json").c_str(), 0600), 0); }},
      {"not JSON", [](const Library& l) { l.write("auth-config.json", "endpoint=https://id.example.com"); }},
  };
  // Reaching the end also shows that the pipe case doesn't hang: a plain blocking open of a pipe
  // for reading waits until something opens it for writing.
  for (const Case& c : cases) {
    Library lib;
    c.make(lib);
    auto checked = check_legacy_account_state(lib.root, "auth-config.json");
    ASSERT_TRUE(checked) << c.name;
    // The check has three answers: an empty optional for a missing file, a null Json for one that
    // exists but can't be used, and the parsed content otherwise.
    ASSERT_TRUE(*checked) << c.name;
    if (c.name != "another tenant") {
      EXPECT_TRUE((*checked)->is_null()) << c.name;
    }
    ASSERT_TRUE(import_legacy_account_state(lib.root, kConfig)) << c.name;
    EXPECT_EQ(lib.rows(), (std::map<std::string, std::string>{{lib.key("session"), lib.session(false)},
                                                              {lib.key("legacy-imported"), "1"}}))
        << c.name;
  }
  Library exact;
  // Padded to exactly 16384 bytes, the largest size still read. Together with the 20000-byte case
  // this fixes the limit as inclusive.
  exact.write("auth-config.json", kCurrentConfigFile + std::string(16384 - kCurrentConfigFile.size(), ' '));
  auto at_limit = check_legacy_account_state(exact.root, "auth-config.json");
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(**at_limit, parse_json(kCurrentConfigFile).value());
  // value() unwraps the result, and the empty optional inside it says that the file isn't there,
  // which is not an error.
  EXPECT_FALSE(check_legacy_account_state(exact.root, "auth-session.json").value());
}

TEST(AccountStateStore, MarkerOtherThanOneStopsTheImport) {
  Library lib;
  // Any marker value but "1" is treated as damage, not as "not yet imported". The import must then
  // stop and leave the table as it was, even with a usable file waiting.
  lib.put(lib.key("legacy-imported"), "0");
  lib.write("auth-config.json", kCurrentConfigFile);
  auto imported = import_legacy_account_state(lib.root, kConfig);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().message, "账户状态导入标记无效，已停止恢复登录");
  EXPECT_EQ(lib.rows(), (std::map<std::string, std::string>{{lib.key("legacy-imported"), "0"}}));
}

TEST(AccountStateStore, FailedImportLeavesNothingBehind) {
  Library lib;
  {
    auto conn = open_database((lib.root / "library.db").string(), SQLITE_OPEN_READWRITE, 1000);
    ASSERT_TRUE(conn);
    // The trigger refuses only the marker row, so other rows could still be written. The empty
    // table at the end proves that the import's writes are undone together.
    ASSERT_TRUE(exec_batch(*conn,
                           "CREATE TRIGGER refuse_marker BEFORE INSERT ON local_auth_state "
                           "WHEN NEW.key LIKE 'legacy-imported:%' BEGIN SELECT RAISE(ABORT, 'marker refused'); END;"));
  }
  lib.write("auth-config.json", kCurrentConfigFile);
  auto imported = import_legacy_account_state(lib.root, kConfig);
  ASSERT_FALSE(imported);
  // The database's own reason must survive in the error's causes, beneath the message meant for
  // the user.
  EXPECT_NE(imported.error().joined().find("marker refused"), std::string::npos);
  EXPECT_TRUE(lib.rows().empty());
}

TEST(AccountStateStore, ImportHappensOnceAndASaveOutranksLegacyFiles) {
  Library imported;
  ASSERT_TRUE(import_legacy_account_state(imported.root, kConfig));
  // Added after the first import has set its marker, so the second import must succeed without
  // reading it.
  imported.write("auth-config.json", kCurrentConfigFile);
  ASSERT_TRUE(import_legacy_account_state(imported.root, kConfig));
  EXPECT_FALSE(imported.rows().contains(imported.key("legacy-config")));
  EXPECT_EQ(imported.rows()[imported.key("session")], imported.session(false));

  Library saved;
  // Saving before any import writes the marker too. Without it, the older files added below would
  // be imported later and overwrite the newer flag.
  ASSERT_TRUE(save_account_session_state(saved.root, kConfig, true));
  EXPECT_EQ(saved.rows(), (std::map<std::string, std::string>{{saved.key("session"), saved.session(true)},
                                                              {saved.key("legacy-imported"), "1"}}));
  saved.write("auth-config.json", kCurrentConfigFile);
  saved.write("auth-session.json", saved.session(false));
  auto legacy = load_legacy_auth_config(saved.root, kConfig);
  ASSERT_TRUE(legacy);
  EXPECT_FALSE(*legacy);
  // The older session file says false, yet the saved true stands.
  EXPECT_EQ(saved.rows()[saved.key("session")], saved.session(true));

  ASSERT_TRUE(save_account_session_state(saved.root, kConfig, false));
  EXPECT_EQ(saved.rows()[saved.key("session")], saved.session(false));
  // A save also repairs a marker that is not "1".
  saved.put(saved.key("legacy-imported"), "0");
  ASSERT_TRUE(save_account_session_state(saved.root, kConfig, true));
  EXPECT_EQ(saved.rows()[saved.key("legacy-imported")], "1");
}

}  // namespace
}  // namespace tovi
