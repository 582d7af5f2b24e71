// Peak memory of reading large flat JSON documents, against each input's
// size: a request line on a real tovi-core's standard input, 32 bodies read
// at once (the HTTP API's live places), and a large reply of a remote
// service. Each in-process case runs in a child of its own, so that its
// peak is its own. Prints figures; asserts nothing.
//
//   build/bench/json_memory_bench [MiB of the request line, default 63]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "shared/json.h"
#include "tests/support/test_support.h"

using namespace tovi;
using namespace tovi::test;

namespace {

// `bytes` of `item` repeated inside `open` ... `close`, separators included.
std::string flat(const std::string& open, const std::string& item, const std::string& close, size_t bytes) {
  std::string text = open;
  text.reserve(bytes + close.size());
  while (text.size() + item.size() + close.size() < bytes) text += item;
  text.pop_back();
  return text + close;
}

struct Figure {
  double seconds = 0;
  size_t peak_kib = 0;
  std::string answer;
};

// Runs `body` in a child process; its peak resident memory and time.
template <typename Body>
Figure in_child(Body body) {
  int out[2];
  if (pipe(out) != 0) bench::fail("pipe", "failed");
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    const std::string answer = body();
    (void)!write(out[1], answer.data(), answer.size());
    _exit(0);
  }
  close(out[1]);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  return {bench::seconds_since(start), static_cast<size_t>(usage.ru_maxrss), answer};
}

void print(const char* label, size_t input_bytes, const Figure& figure) {
  const double input_mib = static_cast<double>(input_bytes) / (1 << 20);
  const double peak_mib = static_cast<double>(figure.peak_kib) / 1024;
  std::printf("%-44s input %8.1f MiB  peak %8.1f MiB  (%.2fx)  %6.2f s  %s\n", label, input_mib, peak_mib,
              peak_mib / input_mib, figure.seconds, figure.answer.substr(0, 60).c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t line_mib = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 63;

  // The request line: a real service reading it from its standard input.
  {
    TempDir dir;
    if (run_core(dir.path(), {"--call", "version"}).exit_code != 0) bench::fail("library", "not created");
    const std::string line = flat(R"({"id":1,"method":"version","args":[)", "{},", "]}", line_mib << 20);
    const Figure figure = in_child([&] {
      const ProcessResult r = run_core(dir.path(), {}, line + "\n");
      // The child's own peak is small; the service's is what counts.
      rusage children{};
      getrusage(RUSAGE_CHILDREN, &children);
      return std::to_string(children.ru_maxrss) + " " + r.out;
    });
    Figure core = figure;
    core.peak_kib = std::strtoul(figure.answer.c_str(), nullptr, 10);
    core.answer = figure.answer.substr(figure.answer.find(' ') + 1);
    while (!core.answer.empty() && core.answer.back() == '\n') core.answer.pop_back();
    print("request line of {} on tovi-core's stdin", line.size(), core);
  }

  // 32 bodies of 4 MiB read at once, as 32 live places of the HTTP API do.
  {
    constexpr int kBodies = 32;
    const std::string body =
        flat(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":[)", "{},", "]}", size_t{4} << 20);
    const Figure figure = in_child([&] {
      std::vector<std::thread> readers;
      std::vector<int> parsed(kBodies, 0);
      for (int i = 0; i < kBodies; ++i) readers.emplace_back([&, i] { parsed[i] = parse_json(body).ok(); });
      for (auto& t : readers) t.join();
      int ok = 0;
      for (int p : parsed) ok += p;
      return std::to_string(ok) + " of " + std::to_string(kBodies) + " parsed";
    });
    print("32 concurrent 4 MiB bodies of {}", body.size() * kBodies, figure);
  }

  // A remote service's large reply, read whole (before the callers' own
  // caps on reply size, which refuse it sooner).
  {
    const std::string reply = flat(R"({"issuer":"x","extra":[)", R"({"a":1},)", "]}", size_t{59} << 20);
    const Figure figure = in_child([&] {
      auto parsed = parse_json(reply);
      return parsed.ok() ? std::string("parsed") : parsed.error().message;
    });
    print("59 MiB reply of small objects", reply.size(), figure);
  }

  // For scale: a document of the same size whose values are cheap.
  {
    const std::string ids = flat("[", "1234567,", "]", size_t{59} << 20);
    const Figure figure = in_child([&] {
      auto parsed = parse_json(ids);
      return parsed.ok() ? std::string("parsed") : parsed.error().message;
    });
    print("59 MiB array of seven-digit numbers", ids.size(), figure);
  }
  return 0;
}
