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

}  // namespace tovi::test
