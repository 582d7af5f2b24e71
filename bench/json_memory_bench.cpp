// Peak memory of reading large flat JSON documents, against each input's
// size, at every door: request lines on a real tovi-core's standard input
// (one at a time, and 62 sent together so that they queue), `--mcp` lines
// on a real tovi-core, bodies read as the HTTP API reads them (one, and 32
// at once against the door's shared floor, the bodies themselves held as
// the live places hold them), and a large reply of a remote service. Each
// case runs in a child of its own, so that its peak is its own; for a
// tovi-core case the peak is the service's. Prints figures; asserts
// nothing.
//
//   build/bench/json_memory_bench [MiB of the large request lines, default 63]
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

// `head`, then `item` repeated to `bytes`, its last separator dropped, then `close`.
std::string flat(const std::string& head, const std::string& item, const std::string& close, size_t bytes) {
  std::string text = head;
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

// A run of tovi-core with `input` on its standard input: the service's own
// peak (the child that starts it is small).
Figure core_run(const std::filesystem::path& data, const std::vector<std::string>& args, const std::string& input) {
  const Figure figure = in_child([&] {
    const ProcessResult r = run_core(data, args, input);
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    return std::to_string(children.ru_maxrss) + " " + r.out;
  });
  Figure core = figure;
  core.peak_kib = std::strtoul(figure.answer.c_str(), nullptr, 10);
  core.answer = figure.answer.substr(figure.answer.find(' ') + 1);
  return core;
}

// The answer's first line, shortened; with several lines, how many.
std::string summary(const std::string& answer) {
  size_t lines = 0;
  for (char c : answer) lines += c == '\n';
  std::string first = answer.substr(0, answer.find('\n')).substr(0, 56);
  if (lines > 1) first += " (+" + std::to_string(lines - 1) + " lines)";
  return first;
}

// The peak of the same process reading nothing large: what a case costs
// is its peak beyond this.
size_t g_idle_kib = 0;

void print(const std::string& label, size_t input_bytes, const Figure& figure) {
  const double input_mib = static_cast<double>(input_bytes) / (1 << 20);
  const double peak_mib = static_cast<double>(figure.peak_kib) / 1024;
  const double beyond_mib = static_cast<double>(figure.peak_kib - std::min(figure.peak_kib, g_idle_kib)) / 1024;
  std::printf("%-44s input %6.1f MiB  peak %7.1f MiB  beyond idle %7.1f MiB (%5.2fx)  %6.2f s  %s\n", label.c_str(),
              input_mib, peak_mib, beyond_mib, beyond_mib / input_mib, figure.seconds, summary(figure.answer).c_str());
  std::fflush(stdout);
}

struct Shape {
  const char* name;
  const char* item;
};
// Flat arrays from the cheapest values per byte to the costliest.
constexpr Shape kShapes[] = {
    {"strings of 8", R"("abcdefgh",)"}, {"seven-digit numbers", "1234567,"}, {"pairs", "[1,2],"}, {"ones", "1,"},
    {"empty objects", "{},"},
};

}  // namespace

int main(int argc, char** argv) {
  const size_t line_mib = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 63;
  TempDir dir;
  if (run_core(dir.path(), {"--call", "version"}).exit_code != 0) bench::fail("library", "not created");
  const size_t small = size_t{39} << 20;  // 3.9 MiB, as tenths
  const size_t small_bytes = small / 10;

  // Request lines, one at a time: a real service reading them from its
  // standard input.
  g_idle_kib = core_run(dir.path(), {},
                        R"({"id":1,"method":"version"})"
                        "\n")
                   .peak_kib;
  std::printf("idle tovi-core: peak %.1f MiB\n", static_cast<double>(g_idle_kib) / 1024);
  for (const size_t bytes : {line_mib << 20, small_bytes}) {
    for (const Shape& shape : kShapes) {
      const std::string line = flat(R"({"id":1,"method":"version","args":[)", shape.item, "]}", bytes);
      print(std::string("request line, ") + shape.name, line.size(), core_run(dir.path(), {}, line + "\n"));
    }
  }

  // 62 request lines of 3.9 MiB sent together: they queue behind each other.
  for (const char* item : {"1,", "1234567,"}) {
    std::string input;
    for (int i = 0; i < 62; ++i)
      input +=
          flat(R"({"id":)" + std::to_string(i) + R"(,"method":"version","args":[)", item, "]}", small_bytes) + "\n";
    print(std::string("62 queued request lines of ") + item, input.size(), core_run(dir.path(), {}, input));
  }

  // `--mcp` lines, one at a time.
  g_idle_kib = core_run(dir.path(), {"--mcp"},
                        R"({"id":1,"method":"ping"})"
                        "\n")
                   .peak_kib;
  std::printf("idle tovi-core --mcp: peak %.1f MiB\n", static_cast<double>(g_idle_kib) / 1024);
  for (const Shape& shape : kShapes) {
    const std::string line =
        flat(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":[)", shape.item, "]}}", small_bytes);
    print(std::string("--mcp line, ") + shape.name, line.size(), core_run(dir.path(), {"--mcp"}, line + "\n"));
  }

  // Bodies as the HTTP API reads them: against one floor for the door.
  g_idle_kib = in_child([] { return std::string(); }).peak_kib;
  std::printf("idle bench child: peak %.1f MiB\n", static_cast<double>(g_idle_kib) / 1024);
  for (const int bodies : {1, 32}) {
    for (const Shape& shape : kShapes) {
      const std::string text =
          flat(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":[)", shape.item, "]}}", small_bytes);
      const Figure figure = in_child([&] {
        JsonFloor floor;
        // Each live place holds its body while it reads it.
        std::vector<std::string> held(bodies, text);
        std::vector<std::thread> readers;
        std::vector<int> parsed(bodies, 0);
        for (int i = 0; i < bodies; ++i)
          readers.emplace_back([&, i] {
            auto reading = read_json_at(held[i], JsonDoor{floor, std::chrono::seconds(30)});
            parsed[i] = reading.ok();
            // As the server does: the document is freed, then its share given back.
            if (reading) Json().swap(reading->value);
          });
        for (auto& t : readers) t.join();
        int ok = 0;
        for (int p : parsed) ok += p;
        return std::to_string(ok) + " of " + std::to_string(bodies) + " read";
      });
      print(std::to_string(bodies) + (bodies == 1 ? " body, " : " bodies at once, ") + shape.name, text.size() * bodies,
            figure);
    }
  }

  // A remote service's large reply, read whole (before the callers' own
  // caps on reply size, which refuse it sooner), and for scale a document
  // of the same size whose values are cheap.
  for (const auto& [label, text] :
       {std::pair{"59 MiB reply of small objects",
                  flat(R"({"issuer":"x","extra":[)", R"({"a":1},)", "]}", size_t{59} << 20)},
        std::pair{"59 MiB array of seven-digit numbers", flat("[", "1234567,", "]", size_t{59} << 20)}}) {
    const Figure figure = in_child([&] {
      auto parsed = parse_json(text);
      return parsed.ok() ? std::string("parsed") : parsed.error().message;
    });
    print(label, text.size(), figure);
  }
  return 0;
}
