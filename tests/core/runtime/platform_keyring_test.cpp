// The credential store: its size and text checks over an in-memory backend,
// and the real keyring inside a private session (with_keyring.sh).
#include "core/runtime/platform_keyring.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <map>

#include "shared/platform_desktop.h"
#include "shared/platform_texts.h"
#include "shared/text.h"
#include "tests/support/memory_credentials.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::in_private_keyring_session;
using test::MemoryStore;
using test::ScopedEnv;
using test::TempDir;

// ---------------------------------------------------------------------------
// Credentials over an in-memory backend

class CredentialStoreTest : public ::testing::Test {
 protected:
  // The address of a fixture member is handed over, so `store` has to stay alive for as long as
  // the override is in place.
  void SetUp() override { set_credential_store_for_testing(&store.backend); }
  // gtest calls this before it destroys the fixture, so the override is withdrawn while the
  // backend still exists.
  void TearDown() override { set_credential_store_for_testing(nullptr); }
  MemoryStore store;
};

// The limits are inclusive: 1 and 2400 bytes pass, 0 and 2401 are refused. A read has two layers:
// the outer result tells whether the lookup worked, the inner optional whether there was an entry.
TEST_F(CredentialStoreTest, SizeLimits) {
  struct Case {
    size_t size;
    bool ok;
  };
  for (const auto& c : {Case{1, true}, Case{2400, true}, Case{2401, false}, Case{0, false}}) {
    // A target for each size keeps the cases apart. The read after the refused 2401 bytes cannot
    // find the value that the 2400 case stored.
    const std::string target = "tovi/size-" + std::to_string(c.size);
    auto written = credential_store_write(target, std::string(c.size, 's'));
    ASSERT_EQ(written.ok(), c.ok) << c.size;
    auto read = credential_store_read(target);
    ASSERT_TRUE(read);
    if (c.ok) {
      EXPECT_EQ(**read, std::string(c.size, 's'));
    } else {
      EXPECT_EQ(written.error().message, "凭据大小无效");
      EXPECT_FALSE(read->has_value()) << "nothing is written on refusal";
    }
  }
}

// Absence is not an error: the read succeeds with an empty optional, and deleting a missing entry
// succeeds too.
TEST_F(CredentialStoreTest, NeverWrittenTargetReadsNoneAndDeletes) {
  auto read = credential_store_read("tovi/never");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->has_value());
  EXPECT_TRUE(credential_store_delete("tovi/never"));
}

TEST_F(CredentialStoreTest, ReplaceAndDelete) {
  ASSERT_TRUE(credential_store_write("tovi/a", "first"));
  ASSERT_TRUE(credential_store_write("tovi/a", "第二个"));
  EXPECT_EQ(**credential_store_read("tovi/a"), "第二个");
  ASSERT_TRUE(credential_store_delete("tovi/a"));
  EXPECT_FALSE(credential_store_read("tovi/a")->has_value());
}

TEST_F(CredentialStoreTest, StoredBytesThatAreNoTextOrWrongSize) {
  // 0xFF and 0xFE never occur in UTF-8, yet this write succeeds because its four bytes are within
  // the size limits. The text check therefore belongs to the read.
  ASSERT_TRUE(credential_store_write("tovi/bin", "ok\xFF\xFE"));
  auto bad_text = credential_store_read("tovi/bin");
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().message, "系统凭据格式无效");
  EXPECT_EQ(bad_text.error().causes.size(), 1u);

  // These go straight into the backend's map, since credential_store_write refuses 0 and 2401
  // bytes. They show that the read checks the size for itself.
  store.entries["tovi/empty"] = "";
  store.entries["tovi/long"] = std::string(2401, 'l');
  for (const char* target : {"tovi/empty", "tovi/long"}) {
    auto bad = credential_store_read(target);
    ASSERT_FALSE(bad) << target;
    EXPECT_EQ(bad.error().message, kCredentialFormatInvalid);
  }
}

TEST_F(CredentialStoreTest, BackendFailuresCarryTheirCause) {
  store.fail = "backend down";
  auto read = credential_store_read("tovi/x");
  auto write = credential_store_write("tovi/x", "s");
  auto remove = credential_store_delete("tovi/x");
  ASSERT_FALSE(read);
  ASSERT_FALSE(write);
  ASSERT_FALSE(remove);
  // joined() puts the message for the operation first and the backend's own text after ": ", so
  // both reach the log or the user.
  EXPECT_EQ(read.error().joined(), std::string(kCredentialReadFailed) + ": backend down");
  EXPECT_EQ(write.error().joined(), std::string(kCredentialSaveFailed) + ": backend down");
  EXPECT_EQ(remove.error().joined(), std::string(kCredentialDeleteFailed) + ": backend down");
}

// ---------------------------------------------------------------------------
// Credentials in a real keyring. tests/core/runtime/with_keyring.sh runs
// these inside a private D-Bus session with gnome-keyring and sets
// TOVI_REAL_KEYRING_TEST; without it they never touch the user's keyring.

std::string unique_target(const std::string& what) {
  // Eight random bytes give 16 hex digits, so targets from different tests or runs do not meet in
  // one keyring. EXPECT is used because gtest's ASSERT macros need a function returning void.
  unsigned char nonce[8];
  EXPECT_TRUE(random_bytes(nonce, sizeof nonce));
  return "tovi-test/" + what + "/" + hex_lower(std::string_view(reinterpret_cast<char*>(nonce), sizeof nonce));
}

TEST(RealKeyringTest, WriteReadReplaceDelete) {
  if (!in_private_keyring_session()) GTEST_SKIP() << "needs tests/core/runtime/with_keyring.sh";
  const std::string target = unique_target("cycle");
  auto none = credential_store_read(target);
  ASSERT_TRUE(none) << none.error().joined();
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(credential_store_delete(target));

  const std::string full(2400, 'k');
  auto written = credential_store_write(target, full);
  ASSERT_TRUE(written) << written.error().joined();
  auto read = credential_store_read(target);
  ASSERT_TRUE(read) << read.error().joined();
  EXPECT_EQ(**read, full);

  ASSERT_TRUE(credential_store_write(target, "令牌-2"));
  EXPECT_EQ(**credential_store_read(target), "令牌-2");

  auto too_big = credential_store_write(target, std::string(2401, 'k'));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message, "凭据大小无效");
  // A refused write must leave the old value alone, so the size has to be checked before the
  // stored item is touched.
  EXPECT_EQ(**credential_store_read(target), "令牌-2");

  ASSERT_TRUE(credential_store_delete(target));
  EXPECT_FALSE(credential_store_read(target)->has_value());
  EXPECT_TRUE(credential_store_delete(target));
}

TEST(RealKeyringTest, ItemCarriesLabelUserAndOneEntryPerTarget) {
  if (!in_private_keyring_session()) GTEST_SKIP() << "needs tests/core/runtime/with_keyring.sh";
  const std::string target = unique_target("item");
  ASSERT_TRUE(credential_store_write(target, "one"));
  ASSERT_TRUE(credential_store_write(target, "two"));

  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  // g_hash_table_new sets no destroy functions, so the table only borrows both strings. `target`
  // has to outlive it.
  g_hash_table_insert(attrs, const_cast<char*>("target"), const_cast<char*>(target.c_str()));
  GError* error = nullptr;
  // SECRET_SEARCH_ALL matters: without it libsecret returns just the first match, and the count of
  // one below would prove nothing about the second write replacing the first.
  GList* items = secret_service_search_sync(nullptr, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attrs);
  // The streamed part is evaluated only when the assertion fails, so a null `error` is not
  // dereferenced on success.
  ASSERT_EQ(error, nullptr) << error->message;
  ASSERT_EQ(g_list_length(items), 1u);
  auto* item = static_cast<SecretItem*>(items->data);
  gchar* label = secret_item_get_label(item);
  EXPECT_STREQ(label, ("ToviDesign: " + target).c_str());
  g_free(label);
  GHashTable* got = secret_item_get_attributes(item);
  EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(got, "user")), "ToviDesign");
  // libsecret adds this attribute itself from the schema's name; it is not one of the caller's own
  // attributes.
  EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(got, "xdg:schema")), "app.tovidesign.Credential");
  g_hash_table_unref(got);
  // Frees the list and drops the reference held on each item. The label and the attribute table
  // are released separately above.
  g_list_free_full(items, g_object_unref);
  EXPECT_TRUE(credential_store_delete(target));
}

TEST(RealKeyringTest, InvalidTextIsStoredButRefusedOnRead) {
  if (!in_private_keyring_session()) GTEST_SKIP() << "needs tests/core/runtime/with_keyring.sh";
  const std::string target = unique_target("bytes");
  // The explicit length of 3 keeps the bytes after the embedded NUL; built from a plain C string,
  // the value would be just "a", which is valid text.
  ASSERT_TRUE(credential_store_write(target, std::string("a\0\xFF", 3)));
  auto read = credential_store_read(target);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "系统凭据格式无效");
  EXPECT_TRUE(credential_store_delete(target));
}

// Without any Secret Service the store fails clearly and stores nothing elsewhere.
TEST(NoKeyringTest, UnreachableServiceIsAClearError) {
  if (in_private_keyring_session()) GTEST_SKIP() << "a keyring is reachable in this session";
  TempDir dir;
  // The socket path lies in a new temporary folder where nothing listens, so connecting fails.
  // HOME and XDG_DATA_HOME point into the same folder, so a fallback file written there would show
  // up in the final emptiness check.
  const std::string address = "unix:path=" + (dir / "no-bus").string();
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address.c_str());
  ScopedEnv home("HOME", dir.path().c_str());
  ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());

  auto written = credential_store_write("tovi/no-service", "secret");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, kCredentialSaveFailed);
  ASSERT_FALSE(written.error().causes.empty());
  // The message names the failed operation; the first cause tells why it failed.
  EXPECT_EQ(written.error().causes[0], kSecretServiceUnavailable);

  auto read = credential_store_read("tovi/no-service");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, kCredentialReadFailed);
  auto removed = credential_store_delete("tovi/no-service");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message, kCredentialDeleteFailed);
  // No file anywhere took the secret instead.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace tovi
