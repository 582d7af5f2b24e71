// A stand-in tovi-core for the desktop program's tests, placed as
// native/bin/tovi-core of a temporary program folder. It answers request
// lines and one-shot `--diagnostics` runs from a script, hands anything
// the script does not name to a real tovi-core, and logs everything it is
// given, one JSON object a line.
//
// Environment:
//   TOVI_FAKE_CORE_SCRIPT  a JSON file:
//     {"requests": {"<method>": rule},      rule: {"result": v} | {"error": v}
//                                             | {"lines": ["text with $ID", ...]}
//                                             | {"silent": true}
//                                             and optionally "delayMs", "exit",
//                                             "waitForFile" (answers once that
//                                             path exists); with "forward": true
//                                             the real core answers once the
//                                             wait is over
//                                    or a list of rules: the nth call of the
//                                    method takes the nth, the last repeats
//      "diagnostics": {"<operation>": {"stdout": t, "stderr": t, "exit": n, "sleepMs": n}},
//      "real": "/path/to/tovi-core"}
//   TOVI_FAKE_CORE_LOG     the log file (appended)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/files.h"
#include "shared/json.h"
#include "shared/process.h"

namespace {

using tovi::Json;

std::mutex g_out_mutex;

void log_event(Json event) {
  const char* path = std::getenv("TOVI_FAKE_CORE_LOG");
  if (!path) return;
  event["pid"] = static_cast<int64_t>(getpid());
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)tovi::write_all(fd, tovi::to_compact(event) + "\n");
  close(fd);
}

Json load_script() {
  const char* path = std::getenv("TOVI_FAKE_CORE_SCRIPT");
  if (!path) return Json::object();
  std::string text;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Json::object();
  (void)tovi::read_all_capped(fd, size_t{1} << 24, text);
  close(fd);
  auto value = tovi::parse_json(text);
  return value && value->is_object() ? *value : Json::object();
}

std::string real_core(const Json& script) {
  auto it = script.find("real");
  return it != script.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Json* rule_for(const Json& script, const char* table, const std::string& name) {
  auto t = script.find(table);
  if (t == script.end() || !t->is_object()) return nullptr;
  auto r = t->find(name);
  if (r == t->end()) return nullptr;
  if (!r->is_array() || r->empty()) return &*r;
  static std::map<std::string, size_t> calls;
  const size_t n = calls[name]++;
  return &(*r)[std::min(n, r->size() - 1)];
}

void write_out(const std::string& text) {
  std::lock_guard lock(g_out_mutex);
  (void)tovi::write_all(STDOUT_FILENO, text);
}

std::string replace_id(std::string text, const std::string& id) {
  for (size_t at = text.find("$ID"); at != std::string::npos; at = text.find("$ID", at + id.size()))
    text.replace(at, 3, id);
  return text;
}

void answer(const Json& rule, const Json& id) {
  if (rule.contains("delayMs")) std::this_thread::sleep_for(std::chrono::milliseconds(rule["delayMs"].get<int>()));
  if (rule.contains("waitForFile")) {
    const std::string path = rule["waitForFile"].get<std::string>();
    while (::access(path.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string out;
  if (rule.contains("lines")) {
    for (const auto& line : rule["lines"]) out += replace_id(line.get<std::string>(), id.dump()) + "\n";
  } else if (rule.contains("error")) {
    out = tovi::to_compact(Json{{"id", id}, {"error", rule["error"]}}) + "\n";
  } else if (!rule.value("silent", false)) {
    out = tovi::to_compact(Json{{"id", id}, {"result", rule.value("result", Json())}}) + "\n";
  }
  if (!out.empty()) write_out(out);
  // Straight out: our output went by write(2), and flushing stdio here
  // would wait for the reader's lock on standard input.
  if (rule.contains("exit")) _exit(rule["exit"].get<int>());
}

// A real service that answers what the script does not: its replies go
// straight to our standard output.
struct RealService {
  tovi::SpawnedChild child;
  std::thread relay;
};

void relay_lines(int from) {
  char buf[8192];
  for (;;) {
    const ssize_t n = read(from, buf, sizeof buf);
    if (n <= 0) break;
    write_out(std::string(buf, static_cast<size_t>(n)));
  }
  close(from);
}

int serve(const Json& script) {
  std::optional<RealService> real;
  std::mutex real_mutex;
  std::vector<std::thread> answers;
  // Hands a line to the real service, started on first use.
  const auto forward = [&](const std::string& line) {
    std::lock_guard lock(real_mutex);
    if (!real) {
      tovi::Command command;
      command.program = real_core(script);
      command.inherit_stderr = true;
      command.address_space_limit = 0;
      auto child = tovi::spawn_child(command);
      if (!child) return false;
      real.emplace();
      real->child = *child;
      real->relay = std::thread(relay_lines, child->stdout_read);
    }
    (void)tovi::write_all(real->child.stdin_write, line + "\n");
    return true;
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    log_event(Json{{"mode", "service"}, {"line", line}});
    auto request = tovi::parse_json(line);
    const Json id = request && request->is_object() ? request->value("id", Json()) : Json();
    const std::string method = request && request->is_object() ? request->value("method", "") : "";
    const Json* rule = rule_for(script, "requests", method);
    if (rule && rule->value("forward", false) && !real_core(script).empty()) {
      answers.emplace_back([&forward, rule = *rule, line] {
        if (rule.contains("delayMs"))
          std::this_thread::sleep_for(std::chrono::milliseconds(rule["delayMs"].get<int>()));
        if (rule.contains("waitForFile")) {
          const std::string path = rule["waitForFile"].get<std::string>();
          while (::access(path.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        forward(line);
      });
      continue;
    }
    if (rule) {
      answers.emplace_back(answer, *rule, id);
      continue;
    }
    if (real_core(script).empty()) {
      write_out(tovi::to_compact(Json{{"id", id}, {"error", "fake core: no rule for " + method}}) + "\n");
      continue;
    }
    if (!forward(line)) return 1;
  }
  log_event(Json{{"mode", "end"}});
  for (auto& t : answers) t.join();
  if (real) {
    close(real->child.stdin_write);
    real->relay.join();
    tovi::child_waiter_thread(tovi::WorkerChild{real->child.pid, {}});
  }
  return 0;
}

int diagnostics(const Json& script, const std::vector<std::string>& args) {
  std::string input;
  (void)tovi::read_all_capped(STDIN_FILENO, size_t{1} << 26, input);
  const std::string operation = args.size() > 1 ? args[1] : "";
  log_event(Json{{"mode", "diagnostics"},
                 {"argv", args},
                 {"stdin", input},
                 {"diagnosticsDir", std::getenv("TOVI_DIAGNOSTICS_DIR") ? std::getenv("TOVI_DIAGNOSTICS_DIR") : ""}});
  if (const Json* rule = rule_for(script, "diagnostics", operation)) {
    if (rule->contains("sleepMs"))
      std::this_thread::sleep_for(std::chrono::milliseconds((*rule)["sleepMs"].get<int>()));
    (void)tovi::write_all(STDOUT_FILENO, rule->value("stdout", ""));
    (void)tovi::write_all(STDERR_FILENO, rule->value("stderr", ""));
    return rule->value("exit", 0);
  }
  const std::string real_path = real_core(script);
  if (real_path.empty()) {
    std::fprintf(stderr, "fake core: no rule for %s\n", operation.c_str());
    return 1;
  }
  tovi::Command command;
  command.program = real_path;
  command.args = args;
  command.stdin_bytes = input;
  command.capture_stderr = true;
  command.address_space_limit = 0;
  auto run = tovi::run_child(command, std::chrono::minutes(5), size_t{1} << 26);
  if (!run) return 1;
  if (run->out && *run->out) (void)tovi::write_all(STDOUT_FILENO, **run->out);
  if (run->err && *run->err) (void)tovi::write_all(STDERR_FILENO, **run->err);
  return run->exit_code < 0 ? 1 : run->exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  tovi::init_process_platform();
  const Json script = load_script();
  std::vector<std::string> args(argv + 1, argv + argc);
  log_event(Json{
      {"mode", "start"},
      {"argv", args},
      {"env",
       {{"TOVI_RESOURCES", std::getenv("TOVI_RESOURCES") ? std::getenv("TOVI_RESOURCES") : ""},
        {"TOVI_DATA_DIR", std::getenv("TOVI_DATA_DIR") ? std::getenv("TOVI_DATA_DIR") : ""},
        {"TOVI_DIAGNOSTICS_DIR", std::getenv("TOVI_DIAGNOSTICS_DIR") ? std::getenv("TOVI_DIAGNOSTICS_DIR") : ""}}}});
  if (args.empty()) return serve(script);
  if (args[0] == "--diagnostics") return diagnostics(script, args);
  const std::string real_path = real_core(script);
  if (real_path.empty()) return 1;
  execv(real_path.c_str(), argv);
  return 1;
}
