// Fixtures of the ingest and import queue tests (and the ingest benchmark):
// small real media files made by ffmpeg at test time, and a poll for a
// condition the service reaches in the background. The running service
// itself is tests/support/library_service.h.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/app_state.h"
#include "core/runtime/db.h"
#include "core/runtime/json_rows.h"
#include "core/service/router.h"
#include "shared/json.h"
#include "tests/support/test_support.h"

namespace tovi::test {

namespace fs = std::filesystem;

// Runs ffmpeg over a lavfi source into `out`; true on success.
inline bool ffmpeg_make(const fs::path& out, const std::string& source, const std::vector<std::string>& extra = {}) {
  fs::create_directories(out.parent_path());
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", source};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(out.string());
  const auto r = run_process(argv);
  return r.exit_code == 0;
}

inline bool make_png(const fs::path& out, const std::string& colour = "red", const std::string& size = "64x48") {
  return ffmpeg_make(out, "color=c=" + colour + ":s=" + size, {"-frames:v", "1"});
}
inline bool make_jpeg(const fs::path& out) { return ffmpeg_make(out, "testsrc=s=96x64", {"-frames:v", "1"}); }
// One second of 10 fps video without sound.
inline bool make_mp4(const fs::path& out) {
  return ffmpeg_make(out, "testsrc=s=64x48:d=1:r=10", {"-pix_fmt", "yuv420p", "-an"});
}
inline bool make_wav(const fs::path& out) { return ffmpeg_make(out, "sine=d=0.5"); }

}  // namespace tovi::test
