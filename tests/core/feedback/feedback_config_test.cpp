// The feedback target from the release settings: which configurations give
// a target, what the target holds, and why a DSN is refused.
#include "core/feedback/feedback_config.h"

#include <gtest/gtest.h>

#include "shared/hash.h"
#include "tests/core/feedback/feedback_fixtures.h"

namespace tovi::test {
namespace {

// Sets the release configuration, the allowed DSN and the service host through environment
// variables, then checks which combinations give a feedback target and what it holds. A Settings
// object must stay alive across the load or parse call it is meant for, which is why the loops
// build one per case. Most tests go through load_feedback_config, which gives no reason when there
// is no target; the reasons are read from parse_feedback_dsn. The last tests start the core
// without these settings and check the digest of the running program.
struct Settings {
  ScopedEnv config;
  ScopedEnv dsn;
  ScopedEnv host;
  Settings(const std::string& config_text, const std::string& allowed_dsn, const std::string& service_host)
      : config("TOVI_TEST_FEEDBACK_CONFIG", config_text.c_str()),
        dsn("TOVI_TEST_FEEDBACK_DSN", allowed_dsn.c_str()),
        host("TOVI_TEST_FEEDBACK_HOST", service_host.c_str()) {}
};

const std::string kHost = "reports.example.test";
// Built from the host above, which must stay defined first: globals in one file are initialized in
// the order they are written.
const std::string kDsn = std::string("https://") + kPublicKey + "@" + kHost + "/2";

// Null attachments leave the key out of the JSON altogether, which is how a case asks for a
// missing flag.
std::string config_text(const Json& attachments, const std::string& environment = "production",
                        const std::string& dsn = kDsn) {
  Json config = {{"dsn", dsn}, {"environment", environment}};
  if (!attachments.is_null()) config["attachments"] = attachments;
  return config.dump();
}

// The key is the SHA-256 of "v2", the DSN, the environment and the flag, joined by zero bytes so
// that two fields cannot run into each other. The zero bytes are added as single characters,
// because appending a C string would stop at them. It fits only the default DSN and "production".
std::string expected_key(bool attachments) {
  std::string bytes = "v2";
  bytes += '\0';
  bytes += kDsn;
  bytes += '\0';
  bytes += "production";
  bytes += '\0';
  bytes += attachments ? "true" : "false";
  return sha256_hex(bytes);
}

TEST(FeedbackConfig, TargetOfTheAllowlistedDsn) {
  Settings settings(config_text(true), kDsn, kHost);
  const auto target = load_feedback_config();
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->dsn, kDsn);
  EXPECT_EQ(target->project, "2");
  // The address takes the host and the project from the DSN and leaves the public key out.
  EXPECT_EQ(target->envelope_url, "https://reports.example.test/api/2/envelope/");
  EXPECT_EQ(target->public_key, kPublicKey);
  EXPECT_EQ(target->label, "https://reports.example.test（项目 2）");
  EXPECT_EQ(target->environment, "production");
  EXPECT_TRUE(target->attachments);
  EXPECT_EQ(target->target_key, expected_key(true));
}

TEST(FeedbackConfig, AttachmentsFlagOnlyFromABoolean) {
  // Only a JSON true switches attachments on. A missing flag, the string "true" and the number 1
  // still give a target, but one without attachments.
  const struct {
    Json attachments;
    bool expected;
  } cases[] = {{true, true}, {false, false}, {Json(), false}, {"true", false}, {1, false}};
  for (const auto& c : cases) {
    Settings settings(config_text(c.attachments), kDsn, kHost);
    const auto target = load_feedback_config();
    ASSERT_TRUE(target.has_value()) << c.attachments;
    EXPECT_EQ(target->attachments, c.expected) << c.attachments;
    EXPECT_EQ(target->target_key, expected_key(c.expected)) << c.attachments;
  }
  // If both keys were equal, the checks above could not tell whether the flag is part of the key.
  EXPECT_NE(expected_key(true), expected_key(false));
}

TEST(FeedbackConfig, NoTargetForAnyOtherConfiguration) {
  std::string upper = kDsn;
  upper[10] = 'E';  // a letter of the key in capitals
  // The DSN has to match the allowed one exactly, so one capital letter or a slash at the end is
  // enough to lose the target. The last case has no environment, which is not taken as production.
  const std::string cases[] = {
      "not json",
      "[]",
      config_text(true, "staging"),
      config_text(true, "Production"),
      config_text(true, "production", upper),
      config_text(true, "production", kDsn + "/"),
      R"({"dsn":")" + kDsn + R"(","attachments":true})",
  };
  for (const auto& text : cases) {
    // The allowed DSN and the host stay right in every case, so the configuration text alone is
    // the cause of the refusal.
    Settings settings(text, kDsn, kHost);
    EXPECT_FALSE(load_feedback_config().has_value()) << text;
  }
}

TEST(FeedbackConfig, RefusedDsnsSayWhy) {
  const std::string key = kPublicKey;
  const struct {
    std::string dsn;
    std::string message;
  } cases[] = {
      {"https://" + kHost + "/2", "反馈项目地址无效"},
      {"https://" + key + "@" + kHost, "反馈项目编号无效"},
      {"https://" + key + "@other.example.test/2", "反馈服务或项目不在此应用的发行配置中"},
      {"https://" + key + "@" + kHost + "/02", "反馈服务或项目不在此应用的发行配置中"},
      {"https://" + key + "@" + kHost + "/1234567890123", "反馈服务或项目不在此应用的发行配置中"},
      {"https://" + key + "@" + kHost + "/2x", "反馈服务或项目不在此应用的发行配置中"},
      {"https://" + key.substr(1) + "@" + kHost + "/2", "反馈配置只能使用项目的公开写入标识"},
      {"https://" + key + ":secret@" + kHost + "/2", "反馈配置只能使用项目的公开写入标识"},
  };
  for (const auto& c : cases) {
    // The same DSN is both configured and allowed, so a mismatch between the two cannot be what
    // refuses it.
    Settings settings(config_text(true, "production", c.dsn), c.dsn, kHost);
    auto target = parse_feedback_dsn(true);
    ASSERT_FALSE(target.ok()) << c.dsn;
    EXPECT_EQ(target.error().message, c.message) << c.dsn;
    EXPECT_FALSE(load_feedback_config().has_value()) << c.dsn;
  }
  // The project number here has twelve digits, one fewer than the long one refused above.
  Settings twelve(config_text(true), std::string("https://") + key + "@" + kHost + "/123456789012", kHost);
  EXPECT_TRUE(parse_feedback_dsn(false).ok());
}

// A host whose last label is "invalid" gives no target, whatever its case and even with a dot at
// the end. "invalid.example.test" and "reportsinvalid" pass, since the word is not their whole
// last label.
TEST(FeedbackConfig, AnEmptyOrPlaceholderHostIsNoTarget) {
  const struct {
    std::string host;
    bool target;
  } cases[] = {
      {"feedback.tovidesign.invalid", false},
      {"REPORTS.Example.INVALID", false},
      {"invalid", false},
      {"reports.invalid.", false},
      {"invalid.example.test", true},
      {"reportsinvalid", true},
  };
  for (const auto& c : cases) {
    // The DSN is built from the case's own host, so the two agree and only the name of the host
    // decides.
    const std::string dsn = std::string("https://") + kPublicKey + "@" + c.host + "/2";
    Settings settings(config_text(true, "production", dsn), dsn, c.host);
    EXPECT_EQ(load_feedback_config().has_value(), c.target) << c.host;
  }
}

// The program as built, with no test settings: no service is named, so
// nothing is offered or queued.
TEST(FeedbackConfig, TheDefaultBuildHasNoTarget) {
  TempDir dir;
  // The variables are removed for the child process, so settings in the environment of the test
  // run cannot give it a target.
  const EnvChanges plain = {
      {"TOVI_TEST_FEEDBACK_CONFIG", kUnset}, {"TOVI_TEST_FEEDBACK_DSN", kUnset}, {"TOVI_TEST_FEEDBACK_HOST", kUnset}};
  const ProcessResult status = run_core(dir.path(), {"--call", "feedbackStatus", "[]"}, "", plain);
  ASSERT_EQ(status.exit_code, 0) << status.err;
  const auto answer = parse_json(status.out);
  ASSERT_TRUE(answer.ok()) << status.out;
  EXPECT_EQ((*answer)["available"], false) << status.out;
  EXPECT_TRUE((*answer)["target"].is_null()) << status.out;

  // Asking for the status succeeds without a target, but preparing a report must fail, with the
  // reason on the error stream.
  const ProcessResult prepared = run_core(dir.path(), {"--call", "feedbackPrepare", R"(["draft",{}])"}, "", plain);
  EXPECT_NE(prepared.exit_code, 0);
  EXPECT_NE(prepared.err.find("此版本未配置在线提报，可保存本机诊断包"), std::string::npos) << prepared.err;
}

TEST(FeedbackConfig, BuildDigestIsThisProgramsFile) {
  const auto& digest = core_build_digest();
  ASSERT_TRUE(digest.has_value());
  // The digest is the first 16 hex digits of the SHA-256 of the running executable, which in this
  // test is the test program itself.
  EXPECT_EQ(*digest, sha256_file("/proc/self/exe").value().substr(0, 16));
  // Comparing addresses shows that both calls return the same stored object.
  EXPECT_EQ(&core_build_digest(), &digest);
}

}  // namespace
}  // namespace tovi::test
