// A library whose installation holds the real tovi-vision with its ONNX
// Runtime and the shipped model manifest, the small generated models of
// tests/support/onnx_models.py with their pins, and pictures written and
// read as raw RGBA through Debian's ffmpeg. The model tests of the toolbox
// share it.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shared/hash.h"
#include "tests/core/library/ingest_fixtures.h"
#include "tests/support/onnx_models.h"

namespace tovi::test {

const fs::path kBuildBin = fs::path(TOVI_BINARY_DIR) / "native" / "bin";

// <resources>/native/bin with tovi-vision and its runtime, and
// <resources>/vision-models as the build ships them.
inline void install_vision_resources(const fs::path& resources) {
  const fs::path bin = resources / "native" / "bin";
  fs::create_directories(bin);
  for (const char* name : {"tovi-vision", "libonnxruntime.so.1"})
    fs::copy_file(kBuildBin / name, bin / name, fs::copy_options::overwrite_existing);
  fs::copy(fs::path(TOVI_BINARY_DIR) / "vision-models", resources / "vision-models",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// The pin of a file as TOVI_TEST_MODEL_PINS takes it.
inline Json pin_of(const fs::path& file) {
  return Json{{"bytes", fs::file_size(file)}, {"sha256", sha256_file(file).value()}};
}

// Writes a width × height RGBA picture as PNG.
inline void write_picture(const fs::path& png, int width, int height, const std::string& rgba) {
  const fs::path raw = png.string() + ".rgba";
  write_file(raw, rgba);
  const ProcessResult r = run_process({"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pixel_format", "rgba",
                                       "-video_size", std::to_string(width) + "x" + std::to_string(height), "-i",
                                       raw.string(), "-frames:v", "1", png.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  fs::remove(raw);
}

// The first frame of an image as raw bytes of `format` (rgba, gray).
inline std::string read_picture(const fs::path& image, const std::string& format = "rgba") {
  const ProcessResult r = run_process(
      {"ffmpeg", "-v", "error", "-i", image.string(), "-frames:v", "1", "-pix_fmt", format, "-f", "rawvideo", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// A solid picture of one RGBA colour.
inline std::string solid(int width, int height, std::array<uint8_t, 4> colour) {
  std::string rgba;
  rgba.reserve(static_cast<size_t>(width) * height * 4);
  for (int i = 0; i < width * height; ++i)
    for (uint8_t c : colour) rgba.push_back(static_cast<char>(c));
  return rgba;
}

inline void paint(std::string& rgba, int width, int x0, int y0, int x1, int y1, std::array<uint8_t, 4> colour) {
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      for (int c = 0; c < 4; ++c) rgba[4 * (static_cast<size_t>(y) * width + x) + c] = static_cast<char>(colour[c]);
}

inline std::array<uint8_t, 4> pixel_at(const std::string& rgba, int width, int x, int y) {
  const size_t at = 4 * (static_cast<size_t>(y) * width + x);
  return {static_cast<uint8_t>(rgba[at]), static_cast<uint8_t>(rgba[at + 1]), static_cast<uint8_t>(rgba[at + 2]),
          static_cast<uint8_t>(rgba[at + 3])};
}

// The generated models every vision test uses, written once per program.
inline const fs::path& vision_models() {
  static TempDir* folder = [] {
    auto* made = new TempDir;
    EXPECT_EQ(write_onnx_models(made->path(), {"cutout_sharp", "erase_colour", "cutout_wrong_name", "cutout"}), "");
    return made;
  }();
  return folder->path();
}
inline fs::path vision_model(const std::string& name) { return vision_models() / (name + ".onnx"); }

}  // namespace tovi::test
