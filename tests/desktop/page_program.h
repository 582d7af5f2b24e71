// A ToviDesign program folder whose "ui" folder holds a test's own page:
// the page's helpers call methods (call) and report what they saw (report,
// the method "report", answered and logged by the fake core).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/desktop/fake_core_fixture.h"

namespace tovi::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What every test page shares: call() answers through window.toviReply,
// report() goes to the core as the method "report".
inline constexpr char kPageHelpers[] = R"JS(
var seq = 0, waiting = {};
window.toviReply = function (id, err, res) { var w = waiting[id]; if (w) { delete waiting[id]; w([err, res]); } };
function call(m, a) { var id = ++seq; return new Promise(function (r) { waiting[id] = r;
  window.ipc.postMessage(JSON.stringify({id: id, method: m, args: a || []})); }); }
function report() { window.ipc.postMessage(JSON.stringify({id: 0, method: 'report',
  args: Array.prototype.slice.call(arguments)})); }
function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
var token = Math.random().toString(36).slice(2);
var role = new URLSearchParams(location.search).get('role') || 'main';
)JS";

// The fake core's script: pages' reports are logged and answered; with a
// real core, everything else goes to it.
// `requests` adds rules of its own.
inline Json page_core_script(bool real_core, const Json& requests = Json::object()) {
  Json script;
  if (real_core) {
    script = Json{{"requests", {{"report", {{"result", nullptr}}}}}, {"real", TOVI_CORE_EXE}};
  } else {
    script =
        Json{{"requests", {{"version", {{"result", {{"version", "fake"}}}}}, {"report", {{"result", nullptr}}}}},
             {"diagnostics",
              {{"diagnosticsDesktopBegin", {{"stdout", "{}"}}}, {"diagnosticsDesktopFinish", {{"stdout", "{}"}}}}}};
  }
  for (const auto& [name, rule] : requests.items()) script["requests"][name] = rule;
  return script;
}

// ToviDesign in a program folder with the fake core and these pages.
struct PageProgram {
  test::FakeCoreProgram core;
  fs::path program = core.program_dir / "ToviDesign";

  explicit PageProgram(const std::string& page_script, bool real_core = false, const Json& requests = Json::object())
      : core(page_core_script(real_core, requests)) {
    fs::copy_file(TOVI_DESKTOP_EXE, program);
    fs::create_directories(core.program_dir / "ui");
    test::write_file(core.program_dir / "ui" / "helpers.js", kPageHelpers);
    test::write_file(core.program_dir / "ui" / "index.html",
                     "<!doctype html><html><body><script src=\"helpers.js\"></script><script>\n" + page_script +
                         "\n</script></body></html>");
  }

  // The arguments of every "report" the pages posted, in order.
  std::vector<Json> reports() const {
    std::vector<Json> out;
    for (const auto& event : core.events_of("service")) {
      auto line = Json::parse(event["line"].get<std::string>(), nullptr, false);
      if (line.is_object() && line.value("method", "") == "report") out.push_back(line["args"]);
    }
    return out;
  }
  std::optional<Json> report(const std::string& name) const {
    for (auto& r : reports())
      if (!r.empty() && r[0] == name) return r;
    return std::nullopt;
  }
  std::optional<Json> wait_report(const std::string& name) const {
    std::optional<Json> found;
    eventually([&] { return (found = report(name)).has_value(); }, 120s);
    return found;
  }
};

}  // namespace tovi::test
