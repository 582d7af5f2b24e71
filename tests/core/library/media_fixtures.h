// Media files made at test time by the system's ffmpeg, and stand-in
// ffmpeg/ffprobe programs (shell scripts) placed in a resources folder for
// the failure paths: timeouts, output caps, exit codes.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace tovi::test {

// Runs the real ffmpeg with `args` (inputs and options) writing `out`.
inline std::filesystem::path make_media(const std::filesystem::path& out, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("file:" + out.string());
  const ProcessResult r = run_process(argv);
  EXPECT_EQ(r.exit_code, 0) << "ffmpeg could not make " << out << ": " << r.err;
  return out;
}

// A still image of one colour, or of the test pattern when `colour` is empty.
inline std::filesystem::path make_image(const std::filesystem::path& out, int width, int height,
                                        const std::string& colour = "", std::vector<std::string> codec = {}) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::string source = colour.empty() ? "testsrc=s=" + size : "color=c=" + colour + ":s=" + size;
  std::vector<std::string> args{"-f", "lavfi", "-i", source, "-frames:v", "1"};
  args.insert(args.end(), codec.begin(), codec.end());
  return make_media(out, args);
}

// Puts an executable script at <resources>/native/bin/<name>.
inline std::filesystem::path install_fake_tool(const std::filesystem::path& resources, const std::string& name,
                                               const std::string& body) {
  const auto bin = resources / "native" / "bin";
  std::filesystem::create_directories(bin);
  const auto path = bin / name;
  write_file(path, "#!/bin/sh\n" + body + "\n");
  chmod(path.c_str(), 0755);
  return path;
}

// The script line that saves the arguments, one a line, beside the script.
inline std::string record_args_line(const std::string& name) {
  return "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/" + name + ".args\"";
}

inline std::vector<std::string> recorded_args(const std::filesystem::path& resources, const std::string& name) {
  std::vector<std::string> lines;
  std::string text = read_file(resources / "native" / "bin" / (name + ".args"));
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

// Puts an EXIF block holding only `orientation` (1 to 8) right after the
// start marker of the JPEG at `path`, as a camera writes it.
inline void add_exif_orientation(const std::filesystem::path& path, int orientation) {
  const std::string jpeg = read_file(path);
  ASSERT_GE(jpeg.size(), 2u);
  // "Exif", two zero bytes, then a little-endian TIFF structure: header,
  // one directory of one entry (0x0112, SHORT, count 1) and no next one.
  std::string block("Exif\0\0II\x2A\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 24);
  block += static_cast<char>(orientation);
  block.append(7, '\0');
  const size_t length = block.size() + 2;
  const std::string segment =
      std::string("\xFF\xE1", 2) + static_cast<char>(length >> 8) + static_cast<char>(length & 0xFF) + block;
  write_file(path, jpeg.substr(0, 2) + segment + jpeg.substr(2));
}

}  // namespace tovi::test
