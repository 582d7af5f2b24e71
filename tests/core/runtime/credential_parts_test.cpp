// Values spread over credential-store entries under a generation header,
// over the in-memory store.
#include "core/runtime/credential_parts.h"

#include <gtest/gtest.h>

#include "shared/base64.h"
#include "tests/support/memory_credentials.h"

namespace tovi {
namespace {

// A JSON string whose Base64 text is `encoded` bytes long (a multiple of 4):
// the compact text is the quotes plus k letters.
Json value_encoding_to(size_t encoded) {
  // Base64 turns 3 bytes into 4 characters, so 1800 characters need 1350 bytes of JSON: two quotes
  // and 1348 letters. The byte count is a multiple of 3, so no padding appears. An argument of 0
  // would wrap around in the subtraction below.
  const size_t compact = encoded / 4 * 3;
  return Json(std::string(compact - 2, 'v'));
}

class CredentialParts : public ::testing::Test {
 protected:
  test::ScopedMemoryStore scoped;
  // Refers into scoped, which therefore has to be declared first.
  test::MemoryStore& store = scoped.store;
  const std::string target = "ToviDesign.Test.target";

  // The write picks the generation itself, so tests learn it by parsing the stored header. at()
  // throws if the target has no entry.
  GatewayCredentialHeader header() {
    auto parsed = parse_gateway_credential_header(store.entries.at(target));
    EXPECT_TRUE(parsed);
    return *parsed;
  }
};

TEST_F(CredentialParts, PartCountsFollowTheEncodedSize) {
  struct Case {
    size_t encoded;
    int64_t parts;
    size_t last_part;
  };
  // A part holds up to 1800 characters: 1804 spills 4 into a second part, and 230400 is exactly
  // 128 full parts.
  for (const Case& c : {Case{4, 1, 4}, Case{1800, 1, 1800}, Case{1804, 2, 4}, Case{230400, 128, 1800}}) {
    const Json value = value_encoding_to(c.encoded);
    ASSERT_EQ(base64_encode(to_compact(value)).size(), c.encoded);
    auto written = write_gateway_credential_parts(target, value);
    ASSERT_TRUE(written) << written.error().joined();
    const GatewayCredentialHeader h = header();
    EXPECT_EQ(h.parts, c.parts) << c.encoded;
    // The extra entry is the header. Each round overwrites the value of the round before, so parts
    // left from an earlier generation would raise the count.
    EXPECT_EQ(store.entries.size(), static_cast<size_t>(c.parts) + 1) << "old generations are removed";
    EXPECT_EQ(store.entries.at(gateway_credential_part_name(target, h.generation, h.parts - 1)).size(), c.last_part);
    auto read = read_gateway_credential_parts(target);
    ASSERT_TRUE(read) << read.error().joined();
    EXPECT_EQ(**read, value);
  }
}

TEST_F(CredentialParts, TooLargeIsRefusedAndChangesNothing) {
  ASSERT_TRUE(write_gateway_credential_parts(target, Json{{"key", "old"}}));
  const auto before = store.entries;
  // One Base64 group of 4 characters beyond 128 * 1800, which would need a 129th part.
  auto written = write_gateway_credential_parts(target, value_encoding_to(230404));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "网关凭据过大，未保存");
  EXPECT_EQ(store.entries, before);
}

TEST_F(CredentialParts, HeaderAndNamesFollowTheirRules) {
  ASSERT_TRUE(write_gateway_credential_parts(target, Json{{"key", "k"}}));
  const std::string text = store.entries.at(target);
  EXPECT_TRUE(text.starts_with("{\"generation\":\"")) << text;
  const GatewayCredentialHeader h = header();
  EXPECT_EQ(h.parts, 1);
  EXPECT_TRUE(store.entries.contains(target + "." + h.generation + ".0"));
  // Two writes in a row never share a generation.
  ASSERT_TRUE(write_gateway_credential_parts(target, Json{{"key", "k2"}}));
  EXPECT_NE(header().generation, h.generation);
}

TEST_F(CredentialParts, HeadersThatBreakARuleAreRefused) {
  const std::string long_generation(81, '1');
  // Parts must be an integer from 1 to 128, so 2.0 and "2" fail by type. The generation must be
  // present, 1 to 80 characters long and free of characters such as the underscore.
  for (const std::string& text :
       {std::string(R"({"generation":"g","parts":0})"), std::string(R"({"generation":"g","parts":129})"),
        std::string(R"({"generation":"g","parts":2.0})"), std::string(R"({"generation":"g","parts":"2"})"),
        std::string(R"({"generation":"a_b","parts":1})"), std::string(R"({"generation":"","parts":1})"),
        "{\"generation\":\"" + long_generation + "\",\"parts\":1}", std::string(R"({"parts":1})"),
        std::string(R"([1])")}) {
    auto parsed = parse_gateway_credential_header(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message, "系统网关凭据格式无效") << text;
  }
  // Both limits at once, 80 characters and 128 parts, are still accepted.
  EXPECT_TRUE(parse_gateway_credential_header("{\"generation\":\"" + std::string(80, 'Z') + "\",\"parts\":128}"));
  auto not_json = parse_gateway_credential_header("{generation");
  ASSERT_FALSE(not_json);
  EXPECT_NE(not_json.error().message, "系统网关凭据格式无效");
}

TEST_F(CredentialParts, MissingOrOversizedPartsAreReported) {
  // The header promises two parts, but only number 0 is stored.
  store.entries[target] = R"({"generation":"g1","parts":2})";
  store.entries[target + ".g1.0"] = base64_encode("{\"a\":1}");
  auto missing = read_gateway_credential_parts(target);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "系统网关凭据不完整");

  store.entries[target] = R"({"generation":"g1","parts":128})";
  // Each part is one character over 1800, 230528 in total against the 230400 that a write accepts.
  for (int i = 0; i < 128; ++i) store.entries[target + ".g1." + std::to_string(i)] = std::string(1801, 'A');
  auto oversized = read_gateway_credential_parts(target);
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error().message, "系统网关凭据过大");

  // A target without a header is no error: the read succeeds and holds no value.
  EXPECT_FALSE(*read_gateway_credential_parts("ToviDesign.Test.none"));
}

TEST_F(CredentialParts, AFailedWriteKeepsTheOldValueAndLeavesNoNewParts) {
  const Json old_value = value_encoding_to(4000);  // three parts
  ASSERT_TRUE(write_gateway_credential_parts(target, old_value));
  const auto before = store.entries;
  // 5000 characters make three parts, and the header is the fourth write. Allowing 0, 1 or 3
  // writes thus fails the first part, the second part or the header. Since the header goes last,
  // the old one keeps pointing at the old parts until the new ones are complete.
  for (size_t succeeding : {0u, 1u, 3u}) {  // a part fails, a later part fails, the header fails
    store.writes = 0;
    store.writes_before_failure = succeeding;
    auto written = write_gateway_credential_parts(target, value_encoding_to(5000));
    ASSERT_FALSE(written) << succeeding;
    EXPECT_EQ(written.error().causes.front(), "keyring refused the write");
    EXPECT_EQ(store.entries, before) << succeeding;
    EXPECT_EQ(**read_gateway_credential_parts(target), old_value);
  }
}

TEST_F(CredentialParts, WritingOverAnUnreadableHeaderFailsAndTouchesNothing) {
  store.entries[target] = "not json";
  // The write needs the old header to find the parts it replaces, so it stops at one it can't
  // parse.
  auto written = write_gateway_credential_parts(target, Json{{"key", "k"}});
  ASSERT_FALSE(written);
  EXPECT_EQ(store.entries.size(), 1u);
  EXPECT_EQ(store.entries.at(target), "not json");
}

TEST_F(CredentialParts, DeleteRemovesHeaderAndParts) {
  ASSERT_TRUE(write_gateway_credential_parts(target, value_encoding_to(4000)));
  store.entries["other"] = "kept";
  ASSERT_TRUE(delete_gateway_credential_parts(target));
  EXPECT_EQ(store.entries.size(), 1u);
  // Deleting a target that is already gone succeeds, so a delete can be repeated.
  EXPECT_TRUE(delete_gateway_credential_parts(target));
  store.entries[target] = "{";
  // Part names are built from the header's generation, so with an unreadable header the delete
  // fails and keeps the entry.
  EXPECT_FALSE(delete_gateway_credential_parts(target));
  EXPECT_TRUE(store.entries.contains(target));
}

}  // namespace
}  // namespace tovi
