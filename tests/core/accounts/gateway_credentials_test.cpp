// Gateway credentials per library folder over the in-memory store, on real
// library folders: the target of a folder and its other spellings (a link,
// a trailing slash), adoption of a copy stored under another spelling, the
// scope record, and what a transaction postpones or refuses.
#include "core/accounts/gateway_credentials.h"

#include <gtest/gtest.h>

#include "core/runtime/credential_parts.h"
#include "shared/hash.h"
#include "tests/support/memory_credentials.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The gateway's part of a credential's identity, an id and an address joined by a newline. The
// same key is used throughout, so the tests vary the folder alone.
constexpr const char* kKey = "libtv\nhttps://libtv.example/mcp";

// The tokens member is present but null, and comparisons below expect it back in that form.
Json key_credential(const std::string& key) { return Json{{"key", key}, {"tokens", nullptr}}; }

// Sets up one real library folder with a symbolic link to it, so that two spellings lead to the
// same place. Members are built in the order written, and later ones depend on earlier ones; state
// is destroyed before dir, so the database goes before its folder.
class GatewayCredentials : public ::testing::Test {
 protected:
  test::ScopedMemoryStore scoped;
  // Refers into scoped and must stay declared after it.
  test::MemoryStore& store = scoped.store;
  TempDir dir;
  // The temporary directory is resolved first because its own path may contain links. Otherwise
  // this path would differ from the canonical root that the tests compare it with.
  fs::path library = fs::canonical(dir.path()) / "library";
  fs::path link = fs::canonical(dir.path()) / "link";
  AppState state = test::open_test_library(library);

  void SetUp() override { fs::create_directory_symlink(library, link); }

  // An absent record and a failed read both give nullopt, but a failed read also marks the test as
  // failed.
  std::optional<Json> scope_record() {
    auto roots = gateway_credential_library_root(library, kKey);
    EXPECT_TRUE(roots);
    auto record = read_gateway_scope_record(state.db, *roots);
    EXPECT_TRUE(record) << record.error().joined();
    return record ? *record : std::nullopt;
  }
  // Looks directly into the store under the target of this exact spelling, past the scope record
  // and any adoption. It thus shows where a copy lies, not what a credential read would return.
  std::optional<Json> stored_under(const fs::path& folder) {
    auto stored = read_gateway_credential_parts(gateway_credential_target(folder, kKey));
    EXPECT_TRUE(stored);
    return stored ? *stored : std::nullopt;
  }
  // Writes the raw text under the canonical target's record key and replaces what is there, so
  // tests can plant records that the normal path wouldn't produce. It returns void because the
  // fatal assertions need that.
  void put_scope_record(const std::string& value) {
    auto put = prepare(state.db, "INSERT OR REPLACE INTO local_auth_state VALUES(?,?)");
    ASSERT_TRUE(put);
    put->bind(1, "gateway-scope:" + gateway_credential_target(library, kKey)).bind(2, value);
    ASSERT_TRUE(put->run());
  }
};

// The folder text is hashed as given, without resolving it. That is why the link has a target of
// its own and copies can end up under several spellings.
TEST_F(GatewayCredentials, TargetHashesTheFolderTextAndTheKey) {
  EXPECT_EQ(gateway_credential_target(library, kKey),
            "ToviDesign.Gateway." + sha256_hex(library.string() + "\n" + kKey));
  EXPECT_NE(gateway_credential_target(library, kKey), gateway_credential_target(link, kKey));
}

TEST_F(GatewayCredentials, OneCanonicalTargetForEverySpelling) {
  // The third spelling has a trailing slash, which makes it a different path and a different text
  // for the same folder.
  for (const fs::path& spelling : {library, link, fs::path(library.string() + "/")}) {
    auto roots = gateway_credential_library_root(spelling, kKey);
    ASSERT_TRUE(roots) << spelling;
    EXPECT_EQ(roots->root, library);
    EXPECT_EQ(roots->target, gateway_credential_target(library, kKey));
    if (spelling == library) {
      EXPECT_TRUE(roots->legacy.empty());
    } else {
      // A spelling that differs from the canonical one is kept word for word as a legacy root,
      // with the target its own text hashes to, so an older copy there can be found.
      ASSERT_EQ(roots->legacy.size(), 1u);
      EXPECT_EQ(roots->legacy[0].path, spelling.string());
      EXPECT_EQ(roots->legacy[0].target, gateway_credential_target(spelling, kKey));
    }
  }
}

TEST_F(GatewayCredentials, FoldersThatNameNoLibraryAreRefused) {
  test::write_file(library / "file", "x");
  const std::pair<fs::path, std::string> cases[] = {
      {"relative/library", "网关凭据必须属于明确的资料库目录"},
      {library / "missing", "无法确认网关凭据所属资料库"},
      {library / "file", "网关凭据所属资料库不是目录"},
  };
  for (const auto& [folder, message] : cases) {
    auto roots = gateway_credential_library_root(folder, kKey);
    ASSERT_FALSE(roots) << folder;
    EXPECT_EQ(roots.error().message, message);
    // The credential read must refuse with the same message as the root lookup, and not report a
    // missing credential.
    auto read = read_gateway_credential(state.db, folder, kKey);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, message);
  }
}

TEST_F(GatewayCredentials, ACopyStoredThroughALinkIsAdoptedAndRemembered) {
  // Stored by parts under the link's target, without a scope record: the state before a first read
  // through the link.
  ASSERT_TRUE(write_gateway_credential_parts(gateway_credential_target(link, kKey), key_credential("k1")));

  auto read = read_gateway_credential(state.db, link, kKey);
  ASSERT_TRUE(read) << read.error().joined();
  EXPECT_EQ(*read, key_credential("k1"));
  // Adoption moves the copy: it is now under the canonical target and gone from the link's.
  EXPECT_EQ(stored_under(library), key_credential("k1"));
  EXPECT_EQ(stored_under(link), std::nullopt);
  const auto record = scope_record();
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, (Json{{"canonicalKey", gateway_credential_target(library, kKey)},
                           {"legacyRoots", Json::array({link.string()})},
                           {"revoked", false},
                           {"version", 1}}));

  // The canonical spelling alone now finds the link's form through the
  // record, and removes a copy that shows up there again.
  ASSERT_TRUE(write_gateway_credential_parts(gateway_credential_target(link, kKey), key_credential("stale")));
  read = read_gateway_credential(state.db, library, kKey);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, key_credential("k1"));
  EXPECT_EQ(stored_under(link), std::nullopt);
}

TEST_F(GatewayCredentials, OldCopiesStayUntilNoTransactionIsOpen) {
  ASSERT_TRUE(write_gateway_credential_parts(gateway_credential_target(link, kKey), key_credential("k1")));
  {
    // An immediate transaction takes the write lock at once, and the read and write below run
    // inside it on the same connection.
    auto tx = begin_immediate(state.db);
    ASSERT_TRUE(tx);
    auto read = read_gateway_credential(state.db, link, kKey);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, key_credential("k1"));
    // The new key goes to the canonical target straight away, since the credential store takes no
    // part in the database transaction.
    ASSERT_TRUE(write_gateway_credential(state.db, link, kKey, key_credential("k2")));
    // A rollback must not lose the only copy the library had before.
    EXPECT_EQ(stored_under(link), key_credential("k1"));
    tx->rollback();
  }
  // After the rollback no scope record is left, so the next read has to settle the target again.
  EXPECT_EQ(scope_record(), std::nullopt);
  auto read = read_gateway_credential(state.db, link, kKey);
  ASSERT_TRUE(read);
  // The canonical copy k2 survived the rollback and wins over k1 under the link. With no
  // transaction open, the postponed removal of the link's copy now happens too.
  EXPECT_EQ(*read, key_credential("k2"));
  EXPECT_EQ(stored_under(link), std::nullopt);
}

TEST_F(GatewayCredentials, AReadOfASettledCredentialWritesNothing) {
  // Writing through the link settles the target and remembers that spelling, which leaves neither
  // of the two reads below anything to record.
  ASSERT_TRUE(write_gateway_credential(state.db, link, kKey, key_credential("k1")));
  // Another connection holds the write lock, as a writer inside its
  // transaction does while it waits for the credential lock: the read
  // must not wait for the database in turn.
  AppState other = test::open_test_library(library);
  // Holds the write lock through a second connection, so an attempt by the read to write to the
  // database would not get through.
  auto tx = begin_immediate(other.db);
  ASSERT_TRUE(tx);
  for (const fs::path& folder : {library, link}) {
    auto read = read_gateway_credential(state.db, folder, kKey);
    ASSERT_TRUE(read) << read.error().joined();
    EXPECT_EQ(*read, key_credential("k1"));
  }
  tx->rollback();
}

TEST_F(GatewayCredentials, ADeleteInsideATransactionIsRefused) {
  ASSERT_TRUE(write_gateway_credential(state.db, library, kKey, key_credential("k1")));
  auto tx = begin_immediate(state.db);
  ASSERT_TRUE(tx);
  // A removal from the credential store couldn't be undone by a rollback, so the delete is refused
  // up front and the stored key stays.
  auto deleted = delete_gateway_credential(state.db, library, kKey);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message, "网关退出必须在设置事务提交后执行");
  tx->rollback();
  EXPECT_EQ(stored_under(library), key_credential("k1"));
}

TEST_F(GatewayCredentials, ADeleteRevokesUntilTheNextWrite) {
  ASSERT_TRUE(write_gateway_credential_parts(gateway_credential_target(link, kKey), key_credential("old")));
  ASSERT_TRUE(write_gateway_credential(state.db, library, kKey, key_credential("k1")));
  ASSERT_TRUE(delete_gateway_credential(state.db, link, kKey));
  // The delete clears both the copy under the link, through which it was called, and the canonical
  // one.
  EXPECT_TRUE(store.entries.empty());
  EXPECT_EQ(json_member(*scope_record(), "revoked"), true);

  // Parts that a half-failed delete left behind are not read back.
  ASSERT_TRUE(write_gateway_credential_parts(gateway_credential_target(library, kKey), key_credential("left")));
  auto read = read_gateway_credential(state.db, library, kKey);
  ASSERT_TRUE(read);
  // The revoked mark in the scope record outweighs what the store still holds.
  EXPECT_EQ(*read, std::nullopt);

  ASSERT_TRUE(write_gateway_credential(state.db, library, kKey, key_credential("k2")));
  // A new write is what lifts the mark; the reads before it left the credential revoked.
  EXPECT_EQ(json_member(*scope_record(), "revoked"), false);
  read = read_gateway_credential(state.db, library, kKey);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, key_credential("k2"));
}

TEST_F(GatewayCredentials, AReadThatFindsNothingSettlesTheTarget) {
  auto read = read_gateway_credential(state.db, library, kKey);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, std::nullopt);
  // Finding nothing still writes a record, and its revoked value is false. The existence of the
  // record, and not a revocation, is what stops the later adoption.
  EXPECT_EQ(json_member(*scope_record(), "revoked"), false);

  // A copy that appears later under the link's spelling is not adopted.
  ASSERT_TRUE(write_gateway_credential_parts(gateway_credential_target(link, kKey), key_credential("late")));
  read = read_gateway_credential(state.db, link, kKey);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, std::nullopt);
}

TEST_F(GatewayCredentials, ConfirmingTheScopeAdoptsOnceAndThenLeavesItBe) {
  ASSERT_TRUE(write_gateway_credential_parts(gateway_credential_target(link, kKey), key_credential("k1")));
  ASSERT_TRUE(confirm_gateway_credential_scope(state.db, link, kKey));
  EXPECT_EQ(stored_under(library), key_credential("k1"));
  EXPECT_TRUE(scope_record());

  // With a failure set on the store the second confirmation still succeeds, so a settled scope
  // doesn't depend on the keyring being reachable.
  store.fail = "keyring locked";
  EXPECT_TRUE(confirm_gateway_credential_scope(state.db, link, kKey));
  // Cleared so that the next failure can come from the record alone.
  store.fail.reset();
  // Valid JSON without the required members. An existing record is checked again on each
  // confirmation and is not taken as settled merely because it is there.
  put_scope_record("{}");
  auto broken = confirm_gateway_credential_scope(state.db, link, kKey);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "网关凭据范围记录无效");
}

TEST_F(GatewayCredentials, ScopeRecordsAreCheckedBeforeUse) {
  const std::string target = gateway_credential_target(library, kKey);
  // The base that with and padded alter in one place, so each refusal below has a single cause.
  const Json valid = {{"canonicalKey", target}, {"legacyRoots", Json::array()}, {"revoked", false}, {"version", 1}};
  auto with = [&](const char* name, const Json& value) {
    Json record = valid;
    record[name] = value;
    return to_compact(record);
  };
  // Builds a record of exactly the given size. The empty pad is added first so that its name and
  // quotes are counted: if that gives 200 bytes and 1000 are wanted, 800 letters follow, each one
  // byte without escaping. The requested size must not be below the base size, as the subtraction
  // is unsigned.
  auto padded = [&](size_t bytes) {
    Json record = valid;
    record["pad"] = "";
    record["pad"] = std::string(bytes - to_compact(record).size(), 'p');
    return to_compact(record);
  };
  // The size limit is inclusive, and the extra pad member is tolerated. The version must be the
  // integer 1: 1.0 is refused for its type although it has the same value.
  const std::pair<std::string, std::string> cases[] = {
      {padded(kGatewayScopeRecordMaxBytes), ""},
      {padded(kGatewayScopeRecordMaxBytes + 1), "网关凭据范围记录过大"},
      {with("version", 2), "网关凭据范围记录无效"},
      {with("version", 1.0), "网关凭据范围记录无效"},
      {with("canonicalKey", "ToviDesign.Gateway.other"), "网关凭据范围记录无效"},
      {with("revoked", "no"), "网关凭据范围记录无效"},
  };
  for (const auto& [text, message] : cases) {
    put_scope_record(text);
    auto read = read_gateway_credential(state.db, library, kKey);
    if (message.empty()) {
      EXPECT_TRUE(read) << text.size();
    } else {
      // Prints the beginning alone, because one of the records exceeds the size limit.
      ASSERT_FALSE(read) << text.substr(0, 120);
      EXPECT_EQ(read.error().message, message);
    }
  }
  put_scope_record("not json");
  EXPECT_FALSE(read_gateway_credential(state.db, library, kKey));
}

TEST_F(GatewayCredentials, OnlyTheFirstEightRememberedSpellingsCount) {
  Json remembered = Json::array();
  // Positions 0 to 2 hold entries that can't be used, and positions 3 to 9 hold seven working
  // links.
  remembered.push_back("relative/spelling");  // skipped, but counts toward the eight
  remembered.push_back(std::string(4097, '/'));
  remembered.push_back((library / "missing").string());
  for (int i = 0; i < 7; ++i) {
    const fs::path extra = fs::canonical(dir.path()) / ("link" + std::to_string(i));
    fs::create_directory_symlink(library, extra);
    remembered.push_back(extra.string());
  }
  // Looked up by the canonical spelling, so the legacy list starts empty and whatever it holds
  // afterwards comes from the record.
  auto roots = gateway_credential_library_root(library, kKey);
  ASSERT_TRUE(roots);
  const Json record = {{"legacyRoots", remembered}};
  legacy_credential_roots(*roots, kKey, record);
  // Eight entries are considered, positions 0 to 7. Three of them are skipped, which leaves the
  // five links link0 to link4; link5 and link6 lie beyond the limit even though they are valid.
  ASSERT_EQ(roots->legacy.size(), 5u);
  EXPECT_EQ(roots->legacy.front().path, remembered[3]);
  EXPECT_EQ(roots->legacy.back().path, remembered[7]);
}

}  // namespace
}  // namespace tovi
