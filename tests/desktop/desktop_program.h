// The real ToviDesign started by a test on the private display of
// tests/desktop/with_display.sh: its process, its standard error in a
// file, and the windows the window manager lists.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/desktop/fake_core_fixture.h"

extern char** environ;

namespace tovi::test {

// A running ToviDesign with its standard error in a file of `scratch`.
struct DesktopRun {
  pid_t pid = -1;
  std::filesystem::path err_file;
  int exit_code = -2;
  int signal = 0;

  DesktopRun(const std::filesystem::path& program, const std::filesystem::path& scratch, const std::string& data_dir,
             std::vector<std::string> args = {}) {
    err_file = scratch / ("stderr-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).substr(0, 14) != "TOVI_DATA_DIR=") env.emplace_back(*e);
    // An empty folder starts an installed run, which has no TOVI_DATA_DIR.
    if (!data_dir.empty()) env.push_back("TOVI_DATA_DIR=" + data_dir);
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp, envp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, argp.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~DesktopRun() {
    if (pid > 0 && exit_code == -2) {
      kill(pid, SIGKILL);
      wait_exit(std::chrono::seconds(10));
    }
  }

  bool wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    return eventually(
        [&] {
          int status = 0;
          if (waitpid(pid, &status, WNOHANG) != pid) return false;
          exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
          return true;
        },
        limit);
  }
  std::string err() const { return read_file(err_file); }
};

// The titles of the windows the window manager lists, by window id.
inline std::vector<std::pair<std::string, std::string>> listed_windows() {
  std::vector<std::pair<std::string, std::string>> out;
  auto listed = run_process({"wmctrl", "-l"});
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    // "<id> <desktop> <host> <title>"
    std::istringstream fields(line);
    std::string window, desktop, host, rest;
    fields >> window >> desktop >> host;
    std::getline(fields >> std::ws, rest);
    out.emplace_back(window, rest);
  }
  return out;
}

// The id of the window titled `title`, once the window manager lists it
// (only then does it take the requests of wmctrl and xdotool).
inline std::string wait_for_window(const std::string& title) {
  std::string id;
  eventually(
      [&] {
        for (const auto& [window, name] : listed_windows()) {
          if (name != title) continue;
          id = window;
          return true;
        }
        return false;
      },
      std::chrono::seconds(120));
  return id;
}

// The screen position of a window, as xdotool reports it.
inline std::pair<int, int> window_position(const std::string& window) {
  const std::string out = run_process({"xdotool", "getwindowgeometry", window}).out;
  const auto at = out.find("Position: ");
  if (at == std::string::npos) return {-1, -1};
  std::istringstream fields(out.substr(at + 10));
  int x = -1, y = -1;
  char comma = 0;
  fields >> x >> comma >> y;
  return {x, y};
}

// Waits until a window that the window manager was just asked to place
// has left `before` and stands still, so that what the test does next
// happens where it means (a busy machine places windows late).
inline void settle_window(const std::string& window, std::pair<int, int> before) {
  eventually([&] { return window_position(window) != before; }, std::chrono::seconds(30));
  std::pair<int, int> seen = window_position(window);
  eventually(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto now = window_position(window);
        const bool still = now == seen;
        seen = now;
        return still;
      },
      std::chrono::seconds(30));
}

// A 4-second 320 × 240 clip of noise made by ffmpeg in `codec`: "vp8",
// "vp9" or "av1" (a WebM), or "h264" (an MP4 with its index at the end,
// ffmpeg's default, which a player must fetch by a range before it can
// play). A key frame every second keeps seeks short.
inline std::filesystem::path make_noise_clip(const std::filesystem::path& out, const std::string& codec) {
  std::vector<std::string> argv{"ffmpeg", "-loglevel", "error", "-y",
                                "-f",     "lavfi",     "-i",    "nullsrc=s=320x240:d=4:r=25,geq=random(1)*255:128:128",
                                "-g",     "25"};
  std::vector<std::string> args;
  if (codec == "vp8") {
    args = {"-c:v", "libvpx",   "-deadline", "realtime", "-cpu-used", "16",       "-b:v",
            "40M",  "-minrate", "40M",       "-maxrate", "40M",       "-bufsize", "40M"};
  } else if (codec == "vp9") {
    args = {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-threads", "2", "-b:v", "4M"};
  } else if (codec == "av1") {
    args = {"-c:v", "libsvtav1", "-preset", "12", "-b:v", "4M"};
  } else {
    args = {"-c:v", "libx264", "-preset",  "ultrafast", "-pix_fmt", "yuv420p",
            "-b:v", "20M",     "-maxrate", "20M",       "-bufsize", "20M"};
  }
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(out.string());
  auto made = run_process(argv);
  EXPECT_EQ(made.exit_code, 0) << made.err;
  return out;
}
// VP8 for ".webm", else H.264.
inline std::filesystem::path make_noise_clip(const std::filesystem::path& out) {
  return make_noise_clip(out, out.extension() == ".webm" ? "vp8" : "h264");
}

}  // namespace tovi::test
