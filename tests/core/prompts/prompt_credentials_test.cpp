// The prompt service's credentials per service URL and the one-time move of
// the older plain file: over the in-memory store, and over a real keyring
// in a private session (with_keyring.sh).
#include "core/prompts/prompt_credentials.h"

#include <gtest/gtest.h>

#include "core/runtime/credential_parts.h"
#include "shared/hash.h"
#include "tests/support/memory_credentials.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::in_private_keyring_session;
using test::TempDir;

constexpr const char* kUrl = "https://mcp.example/mcp";

// Tokens are an explicit null, the shape of a credential that has just a key.
Json key_credential(const std::string& key) { return Json{{"key", key}, {"tokens", nullptr}}; }

// Declaration order matters: the reference needs the scoped store, and the older file's path needs
// the folder.
class PromptCredentials : public ::testing::Test {
 protected:
  test::ScopedMemoryStore scoped;
  test::MemoryStore& store = scoped.store;
  TempDir data;
  fs::path legacy = data.path() / "prompt-mcp-secrets.json";
};

TEST_F(PromptCredentials, TargetHashesTheDataFolderAndTheUrlAsGiven) {
  const std::string target = prompt_mcp_credential_target(data.path(), kUrl);
  // Path and URL are joined by a newline and hashed together, so two libraries that use the same
  // service keep separate credentials.
  EXPECT_EQ(target, "ToviDesign.PromptMcp." + sha256_hex(data.path().string() + "\n" + kUrl));
  // The URL is not normalised: one trailing slash gives a different target, and a credential saved
  // under one form is not found under the other.
  EXPECT_NE(target, prompt_mcp_credential_target(data.path(), std::string(kUrl) + "/"));
  EXPECT_NE(target, prompt_mcp_credential_target(data.path() / "other", kUrl));
}

TEST_F(PromptCredentials, SaveLoadAndDelete) {
  // Nothing stored reads as an empty object, not as null or an error.
  EXPECT_EQ(load_prompt_mcp_credential(data.path(), kUrl), Json::object());
  const Json tokens = {{"access", "at"}, {"refresh", "rt"}, {"exp", 123}, {"client_id", "c"}};
  ASSERT_TRUE(save_prompt_mcp_credential(data.path(), kUrl, Json{{"tokens", tokens}, {"extra", 1}}));
  // Only the known fields survive the round trip: "extra" is dropped, and the key that was not
  // given comes back as empty text.
  EXPECT_EQ(load_prompt_mcp_credential(data.path(), kUrl), (Json{{"key", ""}, {"tokens", tokens}}));
  EXPECT_EQ(load_prompt_mcp_credential(data.path(), "https://other.example/mcp"), Json::object());

  // An unusable credential removes the stored one.
  ASSERT_TRUE(save_prompt_mcp_credential(data.path(), kUrl, Json{{"key", ""}, {"tokens", {{"access", ""}}}}));
  EXPECT_EQ(load_prompt_mcp_credential(data.path(), kUrl), Json::object());
  // Checked on the store itself, because a load alone would not show entries that were left
  // behind.
  EXPECT_TRUE(store.entries.empty());

  ASSERT_TRUE(save_prompt_mcp_credential(data.path(), kUrl, key_credential("k1")));
  ASSERT_TRUE(delete_prompt_mcp_credential(data.path(), kUrl));
  EXPECT_EQ(load_prompt_mcp_credential(data.path(), kUrl), Json::object());
  // Deleting what is already gone counts as success, so callers need not check first.
  EXPECT_TRUE(delete_prompt_mcp_credential(data.path(), kUrl));
}

TEST_F(PromptCredentials, AKeyThatIsNoTextIsStoredEmpty) {
  ASSERT_TRUE(save_prompt_mcp_credential(data.path(), kUrl, Json{{"key", 42}, {"tokens", {{"access", "a"}}}}));
  // The number is replaced by empty text, and the access token alone keeps the credential usable.
  EXPECT_EQ(load_prompt_mcp_credential(data.path(), kUrl)["key"], "");
  // With no token beside it, the same bad key makes the credential unusable, so this save removes
  // the one stored above.
  ASSERT_TRUE(save_prompt_mcp_credential(data.path(), kUrl, Json{{"key", 42}}));
  EXPECT_EQ(load_prompt_mcp_credential(data.path(), kUrl), Json::object());
}

TEST_F(PromptCredentials, UsableMeansAKeyOrAnAccessToken) {
  // Either part is enough, but it must be text that is not empty. A number as key, tokens that are
  // no object and a credential that is no object are all unusable without raising an error.
  const std::pair<Json, bool> cases[] = {
      {Json{{"key", "k"}}, true},
      {Json{{"tokens", {{"access", "a"}}}}, true},
      {Json{{"key", ""}, {"tokens", {{"access", ""}}}}, false},
      {Json{{"key", 1}}, false},
      {Json{{"tokens", "a"}}, false},
      {Json::array(), false},
  };
  for (const auto& [credential, usable] : cases) EXPECT_EQ(is_usable_credential(credential), usable) << credential;
}

TEST_F(PromptCredentials, StoreFailuresCarryTheirCause) {
  store.fail = "keyring locked";
  auto saved = save_prompt_mcp_credential(data.path(), kUrl, key_credential("k"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "无法保存本地 MCP 凭据");
  // The message is the fixed sentence for the user; the store's own reason appears only in the
  // joined text.
  EXPECT_NE(saved.error().joined().find("keyring locked"), std::string::npos);
  auto deleted = delete_prompt_mcp_credential(data.path(), kUrl);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message, "无法删除本地 MCP 凭据");
  // Loading has no error to return: a store that fails looks the same as one that holds nothing.
  EXPECT_EQ(load_prompt_mcp_credential(data.path(), kUrl), Json::object());
}

TEST_F(PromptCredentials, WhatThisProcessReadOrWroteIsAnsweredWithoutTheKeyring) {
  ASSERT_TRUE(save_prompt_mcp_credential(data.path(), kUrl, key_credential("k1")));
  store.fail = "keyring gone";
  // The store would fail now, so the answer can only come from the value kept in memory by the
  // save.
  EXPECT_EQ(load_prompt_mcp_credential(data.path(), kUrl)["key"], "k1");
  // A failed save forgets the kept value: the keyring decides again.
  EXPECT_FALSE(save_prompt_mcp_credential(data.path(), kUrl, key_credential("k2")));
  EXPECT_EQ(load_prompt_mcp_credential(data.path(), kUrl), Json::object());
  store.fail.reset();
  // The failed save never replaced the stored entry, so the first key is back as soon as the store
  // works.
  EXPECT_EQ(load_prompt_mcp_credential(data.path(), kUrl)["key"], "k1");
  ASSERT_TRUE(delete_prompt_mcp_credential(data.path(), kUrl));
  store.fail = "keyring gone";
  // The store fails again, so a value still kept in memory after the delete would show up here as
  // "k1".
  EXPECT_EQ(load_prompt_mcp_credential(data.path(), kUrl), Json::object());
}

TEST_F(PromptCredentials, TheOlderFileMovesItsUsableEntriesOnce) {
  // One entry to move, one with an empty key that is not worth moving, and one whose URL already
  // has a credential in the store.
  test::write_file(legacy, Json{{kUrl, key_credential("from-file")},
                                {"https://empty.example/mcp", key_credential("")},
                                {"https://kept.example/mcp", key_credential("file-loses")}}
                               .dump());
  // Written to the store directly, so that it already holds a value when the first load sets off
  // the move.
  ASSERT_TRUE(write_gateway_credential_parts(prompt_mcp_credential_target(data.path(), "https://kept.example/mcp"),
                                             key_credential("store-wins")));
  // Loading one URL moves the whole file, not just the entry asked for; the file is gone right
  // after.
  EXPECT_EQ(load_prompt_mcp_credential(data.path(), kUrl)["key"], "from-file");
  EXPECT_FALSE(fs::exists(legacy));
  // A stored credential is taken as newer than the file's and is not overwritten.
  EXPECT_EQ(load_prompt_mcp_credential(data.path(), "https://kept.example/mcp")["key"], "store-wins");
  EXPECT_EQ(load_prompt_mcp_credential(data.path(), "https://empty.example/mcp"), Json::object());
  // With no file left there is nothing to do, which is a success.
  EXPECT_TRUE(migrate_prompt_mcp_secrets(data.path()));
}

TEST_F(PromptCredentials, AFailedMoveKeepsTheFileForTheNextCall) {
  const std::string text = Json{{kUrl, key_credential("from-file")}}.dump();
  test::write_file(legacy, text);
  // Zero writes are allowed, so the very first entry of the move fails.
  store.writes_before_failure = 0;
  EXPECT_EQ(load_prompt_mcp_credential(data.path(), kUrl), Json::object());
  // The file must stay byte for byte as it was, since it is still the only place that holds the
  // key.
  EXPECT_EQ(test::read_file(legacy), text);
  auto saved = save_prompt_mcp_credential(data.path(), "https://other.example/mcp", key_credential("x"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "无法保存本地 MCP 凭据");

  store.writes_before_failure.reset();
  // No restart is needed: the next load tries the move again, and the earlier empty answer is not
  // held on to.
  EXPECT_EQ(load_prompt_mcp_credential(data.path(), kUrl)["key"], "from-file");
  EXPECT_FALSE(fs::exists(legacy));
}

TEST_F(PromptCredentials, AnUnreadableOlderFileHoldsNothingAndGoes) {
  // Valid JSON of the wrong type and broken JSON are treated alike, as a file without entries. The
  // first goes through the explicit call and the second through a load.
  test::write_file(legacy, "[1,2]");
  EXPECT_TRUE(migrate_prompt_mcp_secrets(data.path()));
  EXPECT_FALSE(fs::exists(legacy));
  test::write_file(legacy, "{not json");
  EXPECT_EQ(load_prompt_mcp_credential(data.path(), kUrl), Json::object());
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_TRUE(store.entries.empty());
}

// ---------------------------------------------------------------------------
// The real keyring, only inside with_keyring.sh's private session.

TEST(RealKeyringPromptTest, ALargeCredentialSpansSeveralParts) {
  if (!in_private_keyring_session()) GTEST_SKIP() << "needs tests/core/runtime/with_keyring.sh";
  TempDir data;
  // The 5000-byte token is what forces the value to be divided among several entries.
  const Json tokens = {{"access", std::string(5000, 'a')}, {"refresh", "r"}, {"exp", 1}};
  ASSERT_TRUE(save_prompt_mcp_credential(data.path(), kUrl, Json{{"tokens", tokens}}));
  const Json loaded = load_prompt_mcp_credential(data.path(), kUrl);
  EXPECT_EQ(loaded["tokens"], tokens);

  const std::string target = prompt_mcp_credential_target(data.path(), kUrl);
  auto header = credential_store_read(target);
  // Two checks in one: the read succeeded, and it found an entry.
  ASSERT_TRUE(header && *header);
  auto parsed = parse_gateway_credential_header(**header);
  ASSERT_TRUE(parsed);
  EXPECT_GE(parsed->parts, 4);

  // A value too large for the store fails and keeps the old one.
  auto too_big = save_prompt_mcp_credential(data.path(), kUrl, Json{{"key", std::string(180000, 'k')}});
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().joined(), "无法保存本地 MCP 凭据: 网关凭据过大，未保存");
  // The refused save must leave the earlier parts and their header intact, or the old sign-in
  // would be lost too.
  EXPECT_EQ(load_prompt_mcp_credential(data.path(), kUrl)["tokens"], tokens);

  ASSERT_TRUE(delete_prompt_mcp_credential(data.path(), kUrl));
  EXPECT_EQ(load_prompt_mcp_credential(data.path(), kUrl), Json::object());
  // Parts are named target, generation and index. The generation comes from the header read before
  // the delete, since the header cannot be asked afterwards. An empty result shows that the parts
  // went with it.
  auto gone = credential_store_read(target + "." + parsed->generation + ".0");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

TEST(RealKeyringPromptTest, TheOlderFileIsMovedOnce) {
  if (!in_private_keyring_session()) GTEST_SKIP() << "needs tests/core/runtime/with_keyring.sh";
  TempDir data;
  test::write_file(data.path() / "prompt-mcp-secrets.json", Json{{kUrl, key_credential("moved")}}.dump());
  EXPECT_EQ(load_prompt_mcp_credential(data.path(), kUrl)["key"], "moved");
  EXPECT_FALSE(fs::exists(data.path() / "prompt-mcp-secrets.json"));
  // A file that shows up again does not replace what the store holds.
  test::write_file(data.path() / "prompt-mcp-secrets.json", Json{{kUrl, key_credential("stale")}}.dump());
  EXPECT_EQ(load_prompt_mcp_credential(data.path(), kUrl)["key"], "moved");
  // The keyring outlives the temporary folder, so the entry is removed by hand.
  ASSERT_TRUE(delete_prompt_mcp_credential(data.path(), kUrl));
}

}  // namespace
}  // namespace tovi
