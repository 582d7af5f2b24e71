// A small real library for the tests of the library methods: media files
// made by ffmpeg with fixed modification times, added with addPaths through
// a running tovi-core, and helpers that read list answers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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

// One folder of media, newest first by modification time:
//   海报_V1.png (64x48), 海报_V2.png (64x48), 海报_final.png (48x64) - one version group
//   square.png (40x40, prompt "赛博朋克霓虹雨夜 neon city" beside it)
//   clip.mp4 (64x48, 1 s), tone.wav, ref.jpg (96x64, a prompt full of search syntax)
// and a second folder holding other.png, the oldest. Answers name -> id.
inline std::map<std::string, int64_t> add_sample_media(LibraryService& lib, const fs::path& root) {
  const fs::path media = root / "media";
  const fs::path other = root / "other";
  struct File {
    std::string name;
    bool ok;
    int age;
  };
  const File files[] = {
      {"海报_V1.png", make_png(media / "海报_V1.png", "red", "64x48"), 100},
      {"海报_V2.png", make_png(media / "海报_V2.png", "blue", "64x48"), 90},
      {"海报_final.png", make_png(media / "海报_final.png", "green", "48x64"), 80},
      {"square.png", make_png(media / "square.png", "white", "40x40"), 70},
      {"clip.mp4", make_mp4(media / "clip.mp4"), 60},
      {"tone.wav", make_wav(media / "tone.wav"), 50},
      {"ref.jpg", make_jpeg(media / "ref.jpg"), 40},
  };
  for (const File& f : files) {
    EXPECT_TRUE(f.ok) << f.name;
    set_mtime(media / f.name, f.age);
  }
  EXPECT_TRUE(make_png(other / "other.png", "yellow", "30x20"));
  set_mtime(other / "other.png", 5);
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
