// The capture tests' window of known pixels (tovi-test-paint-window) run as
// a child on the test display, and the helpers that read its pixels back.
#pragma once

#include <gtest/gtest.h>
#include <png.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "shared/process.h"

namespace tovi::test {

// Colours of the client's quadrants as R, G, B (top left, top right,
// bottom left, bottom right).
struct Rgb {
  uint8_t r, g, b;
};
inline constexpr Rgb kQuadrantColours[4] = {{30, 20, 10}, {200, 100, 50}, {32, 160, 64}, {48, 64, 240}};

inline bool display_available() { return std::getenv("TOVI_DISPLAY_TEST") != nullptr; }

inline std::string display_name() {
  const char* d = std::getenv("DISPLAY");
  return d ? d : "";
}

// The client runs until it is closed; closing (or dropping) it waits until
// the client has withdrawn and destroyed its window and ended, so that the
// window manager is done with it before a later window may get its id.
struct PaintWindow {
  LiveChild child;
  uint32_t window = 0;
  std::string pending;

  PaintWindow() = default;
  PaintWindow(const PaintWindow&) = delete;
  PaintWindow& operator=(const PaintWindow&) = delete;
  ~PaintWindow() { close(); }

  // Asks the client to close its window and waits (up to two minutes) for
  // it to end.
  void close() {
    if (!child.running()) return;
    if (write_to_child(child, "close\n").ok()) {
      while (!read_line().empty()) {
      }
    }
    pending.clear();
    child.stop();
  }

  // A line of the client's output, waiting up to two minutes.
  std::string read_line() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
      const size_t end = pending.find('\n');
      if (end != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        return line;
      }
      if (std::chrono::steady_clock::now() >= deadline) return "";
      pollfd fd{child.child.stdout_read, POLLIN, 0};
      if (poll(&fd, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(child.child.stdout_read, buffer, sizeof buffer);
      if (n <= 0) return "";
      pending.append(buffer, static_cast<size_t>(n));
    }
  }

  // Sends a command and waits until the client has carried it out.
  void command(const std::string& line) {
    if (line == "close") return close();
    ASSERT_TRUE(write_to_child(child, line + "\n").ok()) << line;
    ASSERT_EQ(read_line(), "ok") << line;
  }
};

// Starts the client with a window of width × height at (x, y), without
// waiting for it to show.
inline void start_paint_window(PaintWindow& out, int width, int height, int x, int y) {
  Command command;
  command.program = TOVI_TEST_PAINT_WINDOW;
  command.args = {std::to_string(width), std::to_string(height), std::to_string(x), std::to_string(y)};
  command.inherit_stderr = true;
  Result<LiveChild> started = start_live_child(command);
  ASSERT_TRUE(started.ok()) << started.error().joined();
  out.child = std::move(started).value();
}

// Starts the client and waits until its window is shown at its size.
inline void open_paint_window(PaintWindow& out, int width, int height, int x, int y) {
  ASSERT_NO_FATAL_FAILURE(start_paint_window(out, width, height, x, y));
  const std::string id = out.read_line();
  ASSERT_FALSE(id.empty()) << "the paint window did not show";
  out.window = static_cast<uint32_t>(std::stoul(id));
}

// A PNG decoded to RGBA.
struct DecodedPng {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
  const uint8_t* at(uint32_t x, uint32_t y) const { return rgba.data() + (static_cast<size_t>(y) * width + x) * 4; }
};

inline DecodedPng decode_png(const std::vector<uint8_t>& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  DecodedPng out;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return out;
  image.format = PNG_FORMAT_RGBA;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return DecodedPng{};
  }
  out.width = image.width;
  out.height = image.height;
  return out;
}

}  // namespace tovi::test
