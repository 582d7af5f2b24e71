#include "core/accounts/auth_requests.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "core/net/curl_request.h"
#include "core/net/service_url.h"
#include "shared/process.h"
#include "shared/text.h"

namespace tovi {
namespace {

// curl's own limits bound every request; the runner's deadline trails them
// so that curl reports its limits itself.
constexpr int kConnectSeconds = 10;
constexpr int kMaxSeconds = 30;
constexpr auto kRunnerDeadline = std::chrono::seconds(kMaxSeconds + 15);

const AccountOutcome kOffline{AccountFailure::kOffline, {}};
const AccountOutcome kInvalidResponse{AccountFailure::kInvalidResponse, {}};
const AccountOutcome kCancelled{AccountFailure::kCancelled, {}};

// The request as curl configuration lines; none when the bearer token
// holds a line break (an escaped one would still end the header early).
std::optional<CurlConfig> identity_curl_config(const IdentityRequest& request) {
  CurlConfig config;
  config.set("url", request.url);
  if (request.form) {
    config.set("header", "Content-Type: application/x-www-form-urlencoded");
    config.set("data", form_urlencode(*request.form));
  }
  if (request.bearer) {
    if (request.bearer->find_first_of("\r\n") != std::string::npos) return std::nullopt;
    config.set("header", "Authorization: Bearer " + *request.bearer);
  }
  return config;
}

// curl's output: one JSON document (or nothing), a line feed, the status
// that --write-out appended.
AccountResult<IdentityReply> read_identity_output(std::string_view output) {
  if (output.size() > kIdentityBodyLimit || !is_valid_utf8(output)) return kInvalidResponse;
  const size_t line_end = output.rfind('\n');
  if (line_end == std::string_view::npos) return kInvalidResponse;
  const std::string_view status_text = output.substr(line_end + 1);
  unsigned status = 0;
  const auto [end, ec] = std::from_chars(status_text.data(), status_text.data() + status_text.size(), status);
  if (status_text.empty() || ec != std::errc() || end != status_text.data() + status_text.size() || status > 65535)
    return kInvalidResponse;
  IdentityReply reply;
  reply.status = static_cast<uint16_t>(status);
  const std::string_view body = trim_ascii_space(output.substr(0, line_end));
  if (body.empty()) return reply;
  auto parsed = parse_network_json(body);
  if (!parsed) return kInvalidResponse;
  reply.body = std::move(parsed).value();
  return reply;
}

bool is_service_error_code(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > 80) return false;
  for (const char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

}  // namespace

std::vector<std::string> form_urlencode_pairs(const FormPairs& pairs) {
  std::vector<std::string> encoded;
  encoded.reserve(pairs.size());
  for (const auto& [key, value] : pairs) encoded.push_back(percent_encode(key) + "=" + percent_encode(value));
  return encoded;
}

std::string form_urlencode(const FormPairs& pairs) {
  std::string body;
  for (const std::string& pair : form_urlencode_pairs(pairs)) {
    if (!body.empty()) body += '&';
    body += pair;
  }
  return body;
}

CancelCheck account_cancel_check(AccountTask& task, uint64_t generation) {
  return [&task, generation] { return account_task_stale(task, generation); };
}

AccountResult<IdentityReply> auth_http_request(const IdentityRequest& request, const CancelCheck& cancelled) {
  if (cancelled && cancelled()) return kCancelled;
  auto config = identity_curl_config(request);
  if (!config) return kInvalidResponse;
  config->flag("silent").flag("show-error").flag("globoff").set("proto", "=https");
  config->set("connect-timeout", kConnectSeconds).set("max-time", kMaxSeconds);
  config->set("max-filesize", static_cast<long long>(kIdentityBodyLimit)).set("write-out", "\n%{http_code}");
  // The address, the form and the token travel on standard input, where no
  // process listing shows them.
  auto made = curl_command(curl_resources(), *config);
  if (!made) return kOffline;
  Command command = std::move(made).value();
  // The runner polls this while curl runs and kills curl when it answers
  // true, so a cancelled sign-in never waits for the network.
  command.stop = cancelled;
  // The pipe reader keeps one byte past its cap.
  auto run = run_child(command, kRunnerDeadline, kIdentityOutputLimit - 1);
  if (!run) return kOffline;
  if (run->stopped) return kCancelled;
  if (run->timed_out || run->wait_error || run->exit_code != 0) return kOffline;
  if (!run->out || !*run->out) return kInvalidResponse;
  return read_identity_output(run->out->value());
}

AccountResult<Json> identity_request(AccountTask& task, uint64_t generation, const AccountConfig& config,
                                     std::string_view path, const std::optional<FormPairs>& form,
                                     const std::optional<std::string>& bearer) {
  const IdentityRequest request{config.endpoint + std::string(path), form, bearer};
  auto reply = task.transport(request, account_cancel_check(task, generation));
  if (auto* failed = std::get_if<AccountOutcome>(&reply)) return *failed;
  IdentityReply& answer = std::get<IdentityReply>(reply);
  const Json* error = find_member(answer.body, "error");
  if (answer.status >= 200 && answer.status <= 299 && !error) return std::move(answer.body);
  return AccountOutcome::service_error(error && is_service_error_code(*error) ? error->get<std::string>()
                                                                              : "authorization_error");
}

}  // namespace tovi
