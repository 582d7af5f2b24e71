/*
 * Turns compiled-in settings, or test values from the environment, into the one target that
 * reports may go to. The configuration text only asks for a target; the allowed DSN and host set
 * the limit. The text must say production and repeat the allowed DSN exactly before that DSN is
 * split and its host and project are checked. The target key hashes DSN, environment and
 * attachment setting, so a change to one of them gives another key. Settings are read again for
 * each load, while the digest of the running executable is computed once.
 */
#include "core/feedback/feedback_config.h"

#include <cstdlib>

#include "shared/hash.h"
#include "shared/json.h"

// A build without a feedback service sends nothing.
#ifndef TOVI_FEEDBACK_HOST
#define TOVI_FEEDBACK_HOST ""
#endif
#ifndef TOVI_FEEDBACK_DSN
#define TOVI_FEEDBACK_DSN ""
#endif

namespace tovi {
namespace {

constexpr std::string_view kScheme = "https://";

// The release's settings. Tests point them at a local service through
// TOVI_TEST_FEEDBACK_CONFIG, TOVI_TEST_FEEDBACK_DSN and
// TOVI_TEST_FEEDBACK_HOST, read here and nowhere else.
struct FeedbackSettings {
  std::string config_text;
  std::string allowed_dsn;
  std::string host;
};

// A variable set to the empty string counts as unset, so the built-in value applies.
std::string setting(const char* test_variable, const char* built_in) {
  const char* value = std::getenv(test_variable);
  return value && *value ? value : built_in;
}

FeedbackSettings feedback_settings() {
  return {setting("TOVI_TEST_FEEDBACK_CONFIG",
                  "{\"dsn\":\"" TOVI_FEEDBACK_DSN "\",\"environment\":\"production\",\"attachments\":true}"),
          setting("TOVI_TEST_FEEDBACK_DSN", TOVI_FEEDBACK_DSN), setting("TOVI_TEST_FEEDBACK_HOST", TOVI_FEEDBACK_HOST)};
}

// No service at all: an empty host, or a placeholder under the reserved
// .invalid domain, which can never be reached.
bool is_placeholder_host(std::string_view host) {
  if (host.empty()) return true;
  // One trailing dot, the root of a fully qualified name, is dropped first: "x.INVALID." is then
  // compared as "x.INVALID".
  if (host.back() == '.') host.remove_suffix(1);
  constexpr std::string_view kReserved = "invalid";
  if (host.size() < kReserved.size()) return false;
  const std::string_view last = host.substr(host.size() - kReserved.size());
  // The reserved word must be a whole label: "x.invalid" is a placeholder, "notinvalid" is not.
  if (host.size() > kReserved.size() && host[host.size() - kReserved.size() - 1] != '.') return false;
  // Setting bit 0x20 folds ASCII capitals, so the comparison ignores case.
  for (size_t i = 0; i < last.size(); ++i)
    if ((last[i] | 0x20) != kReserved[i]) return false;
  return true;
}

bool is_project_number(std::string_view text) {
  // A leading zero is refused, so a project number has just one spelling: "42" passes, "042" does
  // not.
  if (text.empty() || text.size() > 12 || text[0] == '0') return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string target_key(const std::string& dsn, const std::string& environment, bool attachments) {
  // The NUL bytes keep neighbouring fields apart; without them "ab" then "c" would hash like "a"
  // then "bc". Outbox entries store this key and are matched against it, so a change of layout
  // cuts off the entries already waiting.
  std::string bytes = "v2";
  bytes += '\0';
  bytes += dsn;
  bytes += '\0';
  bytes += environment;
  bytes += '\0';
  bytes += attachments ? "true" : "false";
  return sha256_hex(bytes);
}

Result<FeedbackTarget> parse_dsn(const FeedbackSettings& settings, bool attachments) {
  const std::string& dsn = settings.allowed_dsn;
  const std::string_view rest = std::string_view(dsn).substr(dsn.rfind(kScheme, 0) == 0 ? kScheme.size() : dsn.size());
  const size_t at = rest.find('@');
  if (at == std::string_view::npos) return UserError("反馈项目地址无效");
  const std::string_view key = rest.substr(0, at);
  const std::string_view after = rest.substr(at + 1);
  const size_t slash = after.find('/');
  if (slash == std::string_view::npos) return UserError("反馈项目编号无效");
  const std::string_view host = after.substr(0, slash);
  const std::string_view project = after.substr(slash + 1);
  // The host must match to the letter. A further path segment stays in the project text, where its
  // slash fails the digit check.
  if (host != settings.host || !is_project_number(project)) return UserError("反馈服务或项目不在此应用的发行配置中");
  if (key.size() != 32) return UserError("反馈配置只能使用项目的公开写入标识");

  FeedbackTarget target;
  target.dsn = dsn;
  target.host = std::string(host);
  target.project = std::string(project);
  target.envelope_url = "https://" + target.host + "/api/" + target.project + "/envelope/";
  target.public_key = std::string(key);
  target.label = "https://" + target.host + "（项目 " + target.project + "）";
  target.environment = "production";
  target.attachments = attachments;
  target.target_key = target_key(dsn, target.environment, attachments);
  return target;
}

}  // namespace

Result<FeedbackTarget> parse_feedback_dsn(bool attachments) { return parse_dsn(feedback_settings(), attachments); }

std::optional<FeedbackTarget> load_feedback_config() {
  const FeedbackSettings settings = feedback_settings();
  if (is_placeholder_host(settings.host)) return std::nullopt;
  auto config = parse_json(settings.config_text);
  if (!config || !config->is_object()) return std::nullopt;
  const Json& environment = json_member(*config, "environment");
  if (!environment.is_string() || environment.get_ref<const std::string&>() != "production") return std::nullopt;
  const Json& dsn = json_member(*config, "dsn");
  if (!dsn.is_string() || dsn.get_ref<const std::string&>() != settings.allowed_dsn) return std::nullopt;
  const Json& attachments = json_member(*config, "attachments");
  // A missing or non-boolean value means no attachments. The flag also enters the target key.
  auto target = parse_dsn(settings, attachments.is_boolean() && attachments.get<bool>());
  if (!target) return std::nullopt;
  return std::move(target).value();
}

const std::optional<std::string>& core_build_digest() {
  // A function-local static: concurrent first callers wait for the one
  // computation and then share it for the life of the process.
  static const std::optional<std::string> digest = []() -> std::optional<std::string> {
    // Linux resolves this link to the executable the process is running. A failed read is kept
    // too: later calls get the same empty result without another try.
    auto sha = sha256_file("/proc/self/exe");
    if (!sha) return std::nullopt;
    return sha->substr(0, 16);
  }();
  return digest;
}

}  // namespace tovi
