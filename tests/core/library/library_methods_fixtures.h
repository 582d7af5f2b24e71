// A small real library for the tests of the library methods: media files
// made by ffmpeg with fixed modification times, added with addPaths through
// a running tovi-core, and helpers that read list answers.
#pragma once

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/core/library/ingest_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi::test {

// Sets a file's modification time to `seconds` after 2024-01-01.
inline void set_mtime(const fs::path& path, int seconds) {
  using namespace std::chrono;
  const auto when = sys_days(year{2024} / 1 / 1) + std::chrono::seconds(seconds);
  fs::last_write_time(path, fs::file_time_type::clock::from_sys(when));
}

// The names of a list answer's items, in order.
inline std::vector<std::string> item_names(const Json& answer) {
  std::vector<std::string> names;
  for (const Json& item : answer.value("items", Json::array())) names.push_back(item.value("n", std::string()));
  return names;
}

// A file of the sample library: its folder and name, the ffmpeg source and
// options that make it, and its modification time (seconds after
// 2024-01-01).
struct SampleFile {
  std::string folder;
  std::string name;
  std::string source;
  std::vector<std::string> options;
  int age;
};

inline const std::vector<SampleFile>& sample_files() {
  static const std::vector<std::string> picture = {"-frames:v", "1"};
  static const std::vector<SampleFile> files = {
      {"media", "海报_V1.png", "color=c=red:s=64x48", picture, 100},
      {"media", "海报_V2.png", "color=c=blue:s=64x48", picture, 90},
      {"media", "海报_final.png", "color=c=green:s=48x64", picture, 80},
      {"media", "square.png", "color=c=white:s=40x40", picture, 70},
      {"media", "clip.mp4", "testsrc=s=64x48:d=1:r=10", {"-pix_fmt", "yuv420p", "-an"}, 60},
      {"media", "tone.wav", "sine=d=0.5", {}, 50},
      {"media", "ref.jpg", "testsrc=s=96x64", picture, 40},
      {"other", "other.png", "color=c=yellow:s=30x20", picture, 5},
  };
  return files;
}

// The folder of the sample files, made by ffmpeg once for the build folder
// and only read afterwards: each case, a process of its own under ctest,
// copies the same bytes instead of running ffmpeg eight times again. Its
// name carries a hash of the recipes, so a changed recipe makes a new
// folder. Cases that start together each make the files in a scratch
// folder of their own; the first to rename it into place wins and the
// others remove their own. Empty when ffmpeg failed.
inline fs::path made_sample_folder() {
  std::string recipes;
  for (const SampleFile& f : sample_files()) {
    recipes += f.folder + "/" + f.name + "|" + f.source;
    for (const std::string& option : f.options) recipes += "|" + option;
    recipes += "\n";
  }
  const fs::path parent = fs::path(TOVI_BINARY_DIR) / "tests";
  const fs::path folder = parent / ("sample-media-" + std::to_string(std::hash<std::string>()(recipes)));
  if (fs::is_directory(folder)) return folder;
  std::string scratch = (parent / "sample-media-making-XXXXXX").string();
  if (!mkdtemp(scratch.data())) return {};
  bool made = true;
  for (const SampleFile& f : sample_files())
    made = made && ffmpeg_make(fs::path(scratch) / f.folder / f.name, f.source, f.options);
  if (made && ::rename(scratch.c_str(), folder.c_str()) == 0) return folder;
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return made && fs::is_directory(folder) ? folder : fs::path();
}

// One folder of media, newest first by modification time:
//   海报_V1.png (64x48), 海报_V2.png (64x48), 海报_final.png (48x64) - one version group
//   square.png (40x40, prompt "赛博朋克霓虹雨夜 neon city" beside it)
//   clip.mp4 (64x48, 1 s), tone.wav, ref.jpg (96x64, a prompt full of search syntax)
// and a second folder holding other.png, the oldest. Answers name -> id.
inline std::map<std::string, int64_t> add_sample_media(LibraryService& lib, const fs::path& root) {
  const fs::path media = root / "media";
  const fs::path other = root / "other";
  fs::create_directories(media);
  fs::create_directories(other);
  const fs::path made = made_sample_folder();
  if (made.empty()) {
    ADD_FAILURE() << "ffmpeg could not make the sample files";
    return {};
  }
  for (const SampleFile& f : sample_files()) {
    fs::copy_file(made / f.folder / f.name, root / f.folder / f.name);
    set_mtime(root / f.folder / f.name, f.age);
  }
  write_file(media / "square.txt", "赛博朋克霓虹雨夜 neon city");
  write_file(media / "ref.txt", "a cat (sitting) \"quoted\" AND NOT near* ^col:value -minus");

  lib.result("addPaths", Json::array({Json::array({media.string()}), Json::object()}));
  lib.result("addPaths", Json::array({Json::array({other.string()}), Json::object()}));
  std::map<std::string, int64_t> ids;
  for (const Json& row : lib.rows("SELECT id,name FROM assets")) ids[row["name"]] = row["id"];
  EXPECT_EQ(ids.size(), 8u);
  return ids;
}

}  // namespace tovi::test
