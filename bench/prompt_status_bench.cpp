// promptMcpStatus calls per second on the real keyring: the status reads
// the prompt service's credential (several keyring entries) on every call.
// Run inside a private keyring session; prints figures, asserts nothing.
//
//   tests/core/runtime/with_keyring.sh build/bench/prompt_status_bench [seconds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/prompts/prompt_credentials.h"
#include "core/prompts/prompt_endpoints.h"
#include "core/prompts/prompt_sync_state.h"
#include "core/runtime/credential_parts.h"
#include "tests/support/test_support.h"

using namespace tovi;
using Clock = std::chrono::steady_clock;

namespace {

// Calls per second of the status over `seconds`, and the last answer.
double calls_per_second(AppState& app, double seconds, Json& answer) {
  const auto start = Clock::now();
  long calls = 0;
  double elapsed = 0;
  do {
    auto status = prompt_mcp_status(app);
    if (!status) {
      std::fprintf(stderr, "promptMcpStatus failed: %s\n", status.error().joined().c_str());
      std::exit(1);
    }
    answer = std::move(status).value();
    ++calls;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  return calls / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  test::TempDir dir;
  AppState app = test::open_test_library(dir.path());
  Json answer;
  std::printf("no credential:      %8.0f calls/s\n", calls_per_second(app, seconds, answer));
  // The figures below come from this process's own writes, which it keeps.
  const std::string url = default_prompt_service_url();
  if (auto saved = save_prompt_mcp_credential(app.data_dir, url, Json{{"key", "bench-key"}}); !saved) {
    std::fprintf(stderr, "cannot save: %s\n", saved.error().joined().c_str());
    return 1;
  }
  double rate = calls_per_second(app, seconds, answer);
  std::printf("key (one part):     %8.0f calls/s (hasCredential %s)\n", rate, answer["hasCredential"].dump().c_str());
  const Json tokens = {{"access", std::string(5000, 'a')}, {"refresh", std::string(1000, 'r')}, {"exp", 1}};
  if (auto saved = save_prompt_mcp_credential(app.data_dir, url, Json{{"tokens", tokens}}); !saved) return 1;
  rate = calls_per_second(app, seconds, answer);
  std::printf("tokens (5 parts):   %8.0f calls/s (hasCredential %s)\n", rate, answer["hasCredential"].dump().c_str());
  // What each call would cost without the kept value: one keyring round
  // trip per entry.
  const std::string target = prompt_mcp_credential_target(app.data_dir, url);
  const auto start = Clock::now();
  long reads = 0;
  double elapsed = 0;
  do {
    if (!read_gateway_credential_parts(target)) return 1;
    ++reads;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  std::printf("keyring reads of the 5 parts: %8.0f reads/s\n", reads / elapsed);
  (void)delete_prompt_mcp_credential(app.data_dir, url);
  return 0;
}
