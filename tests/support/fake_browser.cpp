/*
 * Sets up a temporary XDG configuration whose default browser is a shell script, and talks to that
 * script through files in one folder. act() leaves a mode and a linger time there, which the
 * script reads when it starts. The script appends its address to opened.log and stores each answer
 * as a numbered file in pages/. The wait functions poll these files, so the test needs no other
 * channel to the browser process.
 */
#include "tests/support/fake_browser.h"

#include <sstream>
#include <thread>

namespace tovi::test {

namespace fs = std::filesystem;

namespace {

// The program reads its act on every start, so a test may change it between
// sign-ins. Pages are written whole and then renamed, so a reader never sees
// half of one.
constexpr const char* kProgram = R"SH(#!/bin/sh
set -u
dir=$(dirname "$0")
url=$1
printf '%s\n' "$url" >> "$dir/opened.log"
act=follow linger=0
[ -f "$dir/act" ] && read -r act linger < "$dir/act"
visit() {
  n=$(ls "$dir/pages" | wc -l)
  /usr/bin/curl -s --max-time 60 "$@" > "$dir/page.$$.tmp" 2>/dev/null
  mv "$dir/page.$$.tmp" "$dir/pages/$(printf %05d "$n")"
}
callback() { /usr/bin/curl -s --max-time 60 -o /dev/null -w '%{redirect_url}' "$url"; }
case "$act" in
  follow) visit -L --max-redirs 10 "$url" ;;
  never) ;;
  wrong-state)
    target=$(callback)
    visit "$(printf '%s' "$target" | sed 's/\([?&]state=\)[^&#]*/\1not-the-state/')"
    visit "$target" ;;
  no-code)
    target=$(callback)
    visit "$(printf '%s' "$target" | sed 's/\([?&]\)code=[^&#]*&\{0,1\}/\1/')" ;;
  favicon)
    target=$(callback)
    visit "$(printf '%s' "$target" | sed 's#^\([a-z]*://[^/?#]*\).*#\1#')/favicon.ico"
    visit "$target" ;;
esac
[ "$linger" -gt 0 ] && sleep "$linger"
exit 0
)SH";

// A log that does not exist yet counts as zero lines, because the script creates it on its first
// start.
size_t count_lines(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return 0;
  std::istringstream in(read_file(file));
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// The condition is tested before the clock, so one that already holds succeeds even with a limit
// of zero. The steady clock keeps changes of the system time from moving the deadline.
bool wait_for(std::chrono::milliseconds limit, const auto& done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

FakeBrowser make_fake_browser(const fs::path& dir) {
  fs::create_directories(dir / "pages");
  fs::create_directories(dir / "data" / "applications");
  fs::create_directories(dir / "config");
  const fs::path program = dir / "browser";
  write_file(program, kProgram);
  // The desktop entry starts this file directly, so it needs the execute permission.
  fs::permissions(program, fs::perms::owner_all);
  // The %u passes one address as the argument the script reads as $1.
  write_file(dir / "data" / "applications" / "tovi-test-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Tovi test browser\nNoDisplay=true\n"
             "Exec=" +
                 program.string() + " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  // This list refers to the desktop entry by file name, so the two names must stay the same.
  write_file(dir / "config" / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=tovi-test-browser.desktop\n"
             "x-scheme-handler/https=tovi-test-browser.desktop\n");
  FakeBrowser browser{dir};
  browser.act(BrowserAct::Follow);
  return browser;
}

// Both search lists point at a folder that make_fake_browser does not create, which keeps the
// system's own browsers from being found.
EnvChanges FakeBrowser::env() const {
  return {{"XDG_DATA_HOME", (dir / "data").string()},
          {"XDG_DATA_DIRS", (dir / "none").string()},
          {"XDG_CONFIG_HOME", (dir / "config").string()},
          {"XDG_CONFIG_DIRS", (dir / "none").string()}};
}

// Each name must match a case label in the script; one without a label would log the address and
// visit nothing.
void FakeBrowser::act(BrowserAct act, int linger_seconds) const {
  const char* name = "follow";
  switch (act) {
    case BrowserAct::Follow:
      name = "follow";
      break;
    case BrowserAct::Never:
      name = "never";
      break;
    case BrowserAct::WrongStateFirst:
      name = "wrong-state";
      break;
    case BrowserAct::NoCode:
      name = "no-code";
      break;
    case BrowserAct::FaviconFirst:
      name = "favicon";
      break;
  }
  // Renaming within one folder replaces the old file in one step, so a script starting meanwhile
  // reads either the old act or the new one, not a half-written line.
  write_file(dir / "act.tmp", std::string(name) + " " + std::to_string(linger_seconds) + "\n");
  fs::rename(dir / "act.tmp", dir / "act");
}

std::vector<std::string> FakeBrowser::opened() const {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(dir / "opened.log", ec)) return out;
  std::istringstream in(read_file(dir / "opened.log"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool FakeBrowser::wait_opened(size_t count, std::chrono::milliseconds limit) const {
  return wait_for(limit, [&] { return count_lines(dir / "opened.log") >= count; });
}

std::vector<std::string> FakeBrowser::pages() const {
  std::vector<std::string> out;
  for (const auto& name : names_in(dir / "pages")) out.push_back(read_file(dir / "pages" / name));
  return out;
}

// The script downloads to a temporary file outside pages/, so a page still being fetched is not
// counted.
bool FakeBrowser::wait_pages(size_t count, std::chrono::milliseconds limit) const {
  return wait_for(limit, [&] { return names_in(dir / "pages").size() >= count; });
}

}  // namespace tovi::test
